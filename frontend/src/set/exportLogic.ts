// The export screen's rules: the default set name, the starting folder and
// card, the ways into djay Pro and Rekordbox, the reading of the engine's
// reply, the refusal texts, and the export history kept in local storage.

import { isHarmonicallyUsable } from './harmonic';
import type { SetEntry } from './workingSet';
import type { StorageLike } from './setConfig';

export type ExportFormat = 'serato' | 'djay' | 'djay-playlist' | 'rekordbox' | 'rekordbox-playlist' | 'virtualdj' | 'm3u8';
export type CardId = 'djay' | 'rekordbox' | 'serato' | 'virtualdj' | 'm3u8';

export interface Card {
  id: CardId;
  name: string;
  subtitle: string;
  description: string;
  tag: string;
  colour: string;
  logo: string | null;
}

export const CARDS: Card[] = [
  { id: 'djay', name: 'djay Pro', subtitle: 'Listas · Apps externas', description: 'Lista propia de djay Pro o crate compatible en Apps externas → Serato', tag: 'lista · .crate', colour: '#E0E0E0', logo: '/brands/djay.svg' },
  { id: 'rekordbox', name: 'Rekordbox', subtitle: 'Lista · M3U8', description: 'Lista en tu colección de Rekordbox o playlist M3U8 para importar, sin tocar beatgrids ni cues', tag: 'lista · .m3u8', colour: '#CE93D8', logo: '/brands/rekordbox.svg' },
  { id: 'serato', name: 'Serato DJ Pro', subtitle: 'Pro / Lite', description: 'Crate nativo — reinicia Serato para verlo en tu librería', tag: '.crate', colour: '#4FC3D0', logo: '/brands/serato.svg' },
  { id: 'virtualdj', name: 'VirtualDJ', subtitle: 'Lista nativa', description: 'Lista nativa — aparece en Mis listas de VirtualDJ', tag: '.vdjfolder', colour: '#FF6B6B', logo: '/brands/virtualdj.svg' },
  { id: 'm3u8', name: 'Universal', subtitle: 'Traktor · VLC · otros', description: 'Formato M3U8 estándar — funciona con cualquier reproductor', tag: '.m3u8', colour: '#F5C842', logo: null },
];

export interface Way {
  id: 'playlist' | 'crate' | 'file';
  format: ExportFormat;
  label: string;
  help: string;
  tag: string;
}

export const WAYS: Partial<Record<CardId, Way[]>> = {
  djay: [
    { id: 'playlist', format: 'djay-playlist', label: 'Lista de djay Pro', help: 'Cierra djay Pro antes de exportar: Zelto guarda una copia de seguridad y añade la lista a tu biblioteca.', tag: 'lista' },
    { id: 'crate', format: 'djay', label: 'Crate (Apps externas → Serato)', help: 'Crate compatible — ábrelo en djay Pro desde Apps externas → Serato', tag: '.crate' },
  ],
  rekordbox: [
    { id: 'playlist', format: 'rekordbox-playlist', label: 'Lista de Rekordbox', help: 'Cierra Rekordbox antes de exportar: Zelto guarda una copia de seguridad y añade la lista a tu colección. Solo entran los temas que ya están en Rekordbox.', tag: 'lista' },
    { id: 'file', format: 'rekordbox', label: 'Archivo .m3u8 (importar)', help: 'Lo importas tú en Rekordbox, que añade y analiza los temas que falten.', tag: '.m3u8' },
  ],
};

export const LIBRARY_FORMATS: ExportFormat[] = ['djay-playlist', 'rekordbox-playlist'];
/** Formats the engine writes into the DJ program's own folders: they get the library folder. */
export const PROGRAM_FOLDER_FORMATS: ExportFormat[] = ['serato', 'djay', 'djay-playlist', 'rekordbox-playlist'];
export const takesChosenFolder = (f: ExportFormat): boolean => f === 'rekordbox' || f === 'm3u8' || f === 'virtualdj';
export const showsFolderStep = (f: ExportFormat): boolean => f === 'rekordbox' || f === 'm3u8';

const MODE_SHORT: Record<string, string> = { warmup: 'Warmup', full: 'Full', peak: 'Peak', closing: 'Closing', libre: 'Libre' };

/** Cleans one part of a set name of characters file systems refuse. */
export function cleanNamePart(text: string, fallback: string): string {
  const cleaned = text
    .replace(/[<>:"/\\|?*\u0000-\u001f]/g, ' ')
    .replace(/\s+/g, ' ')
    .replace(/[.\s]+$/, '')
    .trim();
  return cleaned === '' ? fallback : cleaned;
}

export const lastSegment = (folder: string | null | undefined): string => {
  if (!folder) return '';
  const parts = folder.split(/[\\/]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : '';
};

export function defaultSetName(folderOrPlaylist: string, mode: string): string {
  return `Zelto - ${cleanNamePart(folderOrPlaylist, 'Carpeta')} - ${cleanNamePart(MODE_SHORT[mode] ?? '', 'Set')}`;
}

export interface ExportSettingsLike {
  exportFolder: string | null;
  lastExportFolder: string | null;
  rememberExportFolder: boolean;
  defaultExportFormat: string;
}

export function initialFolder(s: ExportSettingsLike, previousExportFolder: string | null, libraryFolder: string | null): string {
  return s.exportFolder ?? (s.rememberExportFolder ? s.lastExportFolder : null) ?? previousExportFolder ?? libraryFolder ?? '';
}

const TARGET_CARD: Record<string, CardId> = { serato: 'serato', rekordbox: 'rekordbox', djay: 'djay', virtualDj: 'virtualdj' };

/** The card a format setting selects; "matchTarget" follows the analysis destination. */
export function cardForSetting(defaultExportFormat: string, targetSoftware: string): CardId {
  if (defaultExportFormat === 'matchTarget') return TARGET_CARD[targetSoftware] ?? 'm3u8';
  if (defaultExportFormat === 'djay-playlist') return 'djay';
  if (defaultExportFormat === 'rekordbox-playlist') return 'rekordbox';
  return (CARDS.some((c) => c.id === defaultExportFormat) ? defaultExportFormat : 'm3u8') as CardId;
}

export const initialWay = (card: CardId, rekordboxBlocked: boolean): string | null =>
  card === 'djay' ? 'playlist' : card === 'rekordbox' ? (rekordboxBlocked ? 'file' : 'playlist') : null;

export function effectiveWay(card: CardId, chosen: string | null, rekordboxBlocked: boolean): Way | null {
  const ways = WAYS[card];
  if (!ways) return null;
  const blocked = (w: Way) => w.format === 'rekordbox-playlist' && rekordboxBlocked;
  const pick = ways.find((w) => w.id === chosen);
  if (pick && !blocked(pick)) return pick;
  return ways.find((w) => !blocked(w)) ?? null;
}

export function effectiveFormat(card: CardId, chosen: string | null, rekordboxBlocked: boolean): ExportFormat {
  return effectiveWay(card, chosen, rekordboxBlocked)?.format ?? (card as ExportFormat);
}

const SOURCE_PROGRAMS: Record<string, string> = { rekordbox: 'Rekordbox', serato: 'Serato', virtualDj: 'VirtualDJ', djay: 'djay Pro' };
const CARD_PROGRAM: Partial<Record<CardId, string>> = { rekordbox: 'rekordbox', serato: 'serato', virtualdj: 'virtualDj', djay: 'djay' };

/** The warning shown when the BPM and key come from another DJ program than the destination. */
export function sourceMismatchWarning(bpmSource: string, keySource: string, card: CardId): string | null {
  const program = CARD_PROGRAM[card];
  if (!program) return null;
  const sources = [...new Set([bpmSource, keySource])].filter((s) => s in SOURCE_PROGRAMS);
  if (!sources.some((s) => s !== program)) return null;
  const names = sources.map((s) => SOURCE_PROGRAMS[s]).join(' y ');
  const to = SOURCE_PROGRAMS[program];
  return `Tus datos de BPM y tonalidad son de ${names} y vas a exportar a ${to}: en ${to} el BPM y la tonalidad pueden ser distintos, y las canciones que no estén en tu biblioteca de ${to} aparecerán como no encontradas.`;
}

export function exportHint(card: CardId, format: ExportFormat): [string, string] | null {
  if (format === 'rekordbox') return ['Rekordbox:', 'Importa el .m3u8 como playlist. Zelto Key conserva el orden del set; Rekordbox mantiene su propio análisis, beatgrid y cues.'];
  if (card === 'serato') return ['Serato:', 'Cierra Serato antes de exportar. El crate se guarda en tu carpeta de Serato (_Serato_/Subcrates) y aparece al abrir Serato DJ Pro.'];
  if (format === 'djay') return ['djay Pro:', 'El set se guarda como crate compatible en _Serato_/Subcrates del disco de tu música. En djay Pro, activa Serato en Apps externas. Después, haz clic derecho en SR Crates → Actualizar playlists. Se conserva el orden del set sin modificar su análisis, beatgrids ni cues.'];
  if (card === 'virtualdj') return ['VirtualDJ:', 'Cierra VirtualDJ antes de exportar. El set se guarda como lista nativa (.vdjfolder) en la carpeta de VirtualDJ (la del disco de tu música o, si no hay, la de tu usuario) y aparece en Mis listas. Conserva el orden del set; no se modifican el análisis, beatgrids, cues ni tags. La lista referencia tus audios: mantén los archivos en sus rutas originales.'];
  return null;
}

export const EMPTY_OR_INVALID_SET = 'El set está vacío o contiene tracks inválidos. Revísalo antes de exportar.';

/** True when every entry has a path and is harmonically usable. */
export function exportableSet(entries: SetEntry[]): boolean {
  return entries.length > 0 && entries.every((e) => typeof e.path === 'string' && e.path.trim() !== '' && isHarmonicallyUsable(e));
}

export const renumbered = (entries: SetEntry[]): SetEntry[] => entries.map((e, i) => ({ ...e, position: i + 1 }));

// ---- The reply ----

export interface ExportSuccess {
  kind: 'success';
  path: string;
  simulated: boolean;
  reply: Record<string, unknown>;
}

export interface ExportRefusal {
  kind: 'refused';
  text: string;
  code: string | null;
}

export class ExportReplyError extends Error {}

// A code without a text here is shown in the engine's words (a backup that
// failed is said with its cause, a disk that failed a read names the file).
const REFUSALS: Partial<Record<ExportFormat, Record<string, string>>> = {
  'djay-playlist': {
    djay_running: 'Cierra djay Pro y vuelve a exportar.',
    djay_check_failed: 'No se pudo comprobar si djay Pro está abierto. Ciérralo y vuelve a exportar.',
    no_known_tracks: 'Ninguna canción del set está en tu biblioteca de djay Pro. Analízalas primero en djay Pro o exporta como crate.',
    unsupported_schema: 'Esta versión de djay Pro guarda la biblioteca de otra forma; exporta como crate.',
    library_busy: 'Otro programa tiene abierta la biblioteca de djay Pro o la está cambiando, o no se pudo abrir. Cierra djay Pro y cualquier otro programa que la use, y vuelve a intentarlo.',
    verify_failed: 'No se pudo comprobar la lista; tu biblioteca quedó como estaba.',
    invalid_request: 'El nombre del set o sus canciones no son válidos para una lista de djay Pro.',
  },
  'rekordbox-playlist': {
    rekordbox_running: 'Cierra Rekordbox y vuelve a exportar.',
    rekordbox_check_failed: 'No se pudo comprobar si Rekordbox está abierto. Ciérralo y vuelve a exportar.',
    no_known_tracks: 'Ninguna canción del set está en tu colección de Rekordbox. Exporta como archivo .m3u8 para que Rekordbox las añada.',
    unsupported_library: 'Esta biblioteca de Rekordbox no es compatible; exporta como archivo .m3u8.',
    library_busy: 'La biblioteca de Rekordbox está ocupada: otro programa la está cambiando o leyendo en este momento (lo más probable, el proceso en segundo plano de Rekordbox, rekordboxAgent, o una herramienta de sincronización), o no se pudo leer; no se modificó nada. Vuelve a intentarlo cuando ese programa termine, o ciérralo antes.',
    verify_failed: 'No se pudo comprobar la lista; tu biblioteca quedó como estaba.',
    invalid_request: 'El nombre del set o sus canciones no son válidos para una lista de Rekordbox.',
  },
  serato: {
    serato_running: 'Cierra Serato y vuelve a exportar.',
    serato_check_failed: 'No se pudo comprobar si Serato está abierto. Ciérralo y vuelve a exportar.',
  },
  virtualdj: {
    virtualdj_running: 'Cierra VirtualDJ y vuelve a exportar.',
    virtualdj_check_failed: 'No se pudo comprobar si VirtualDJ está abierto. Ciérralo y vuelve a exportar.',
  },
};

// The engine's words when a refusal came after the export finished a save
// that another program left half-done in the library: its text says so and
// names the backup of the library as it was found, where the texts above
// would say that nothing was changed.
const FINISHED_SAVE = 'se terminó el guardado que había quedado a medias';

export function refusalText(format: ExportFormat, code: string | null, error: string): string {
  if (code === null || code === 'restore_failed' || error.includes(FINISHED_SAVE)) return error;
  return REFUSALS[format]?.[code] ?? error;
}

/** Reads the export reply; a malformed reply throws an ExportReplyError with its class text. */
export function readExportReply(text: unknown, format: ExportFormat): ExportSuccess | ExportRefusal {
  let value: unknown = text;
  if (typeof text === 'string') {
    try {
      value = JSON.parse(text.trim());
    } catch {
      throw new ExportReplyError('export_response_parse_error');
    }
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new ExportReplyError('export_response_invalid');
  const reply = value as Record<string, unknown>;
  if ('simulated' in reply && typeof reply.simulated !== 'boolean') throw new ExportReplyError('export_response_invalid');
  if ('error' in reply) {
    if (typeof reply.error !== 'string' || reply.error.trim() === '') throw new ExportReplyError('export_response_invalid');
    const code = typeof reply.code === 'string' ? reply.code : null;
    return { kind: 'refused', text: refusalText(format, code, reply.error), code };
  }
  if ('success' in reply && reply.success !== true) throw new ExportReplyError('export_response_invalid');
  if (typeof reply.path !== 'string' || reply.path.trim() === '') throw new ExportReplyError('export_response_invalid');
  return { kind: 'success', path: reply.path, simulated: reply.simulated === true, reply };
}

export interface LibraryListResult {
  name: string;
  written: number;
  skipped: number;
  backupDir: string | null;
  /** The engine's warnings, such as a list written but not checked afterwards. */
  warnings: string[];
}

const wholeAtLeast0 = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;
const nonBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

export function libraryListResult(reply: Record<string, unknown>, enteredName: string, entries: number): LibraryListResult {
  return {
    name: nonBlank(reply.playlist_name) ? reply.playlist_name : enteredName,
    written: wholeAtLeast0(reply.tracks_exported) ? reply.tracks_exported : entries,
    skipped: wholeAtLeast0(reply.tracks_skipped) ? reply.tracks_skipped : 0,
    backupDir: nonBlank(reply.backup_dir) ? reply.backup_dir : null,
    warnings: Array.isArray(reply.warnings) ? reply.warnings.filter(nonBlank) : [],
  };
}

/** The backup folder named at the end of a restore failure, after the last `": `. */
export function backupFolderOf(text: string): string | null {
  const at = text.lastIndexOf('": ');
  if (at < 0) return null;
  const folder = text.slice(at + 3).trim();
  return folder === '' ? null : folder;
}

export const fileStem = (path: string): string => lastSegment(path).replace(/\.[^.]*$/, '');

// ---- History ----

export const HISTORY_KEY = 'zelto_history';
export const HISTORY_LIMIT = 20;

export interface HistoryEntry {
  name: string;
  format: string;
  tracks: number;
  path: string;
  date: string;
  requestedBy?: string;
  aiJobKey?: string;
}

const MONTHS = ['ene', 'feb', 'mar', 'abr', 'may', 'jun', 'jul', 'ago', 'sep', 'oct', 'nov', 'dic'];
export const spanishDate = (d: Date): string => `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()}`;

export function loadHistory(storage: StorageLike): HistoryEntry[] {
  try {
    const raw = storage.getItem(HISTORY_KEY);
    if (raw === null) return [];
    const list = JSON.parse(raw);
    return Array.isArray(list) ? list.filter((e) => e && typeof e === 'object') : [];
  } catch {
    return [];
  }
}

export function addHistoryEntry(history: HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  if (entry.aiJobKey !== undefined && history.some((h) => h.aiJobKey === entry.aiJobKey)) return history;
  return [entry, ...history].slice(0, HISTORY_LIMIT);
}

export function saveHistory(storage: StorageLike, history: HistoryEntry[]): void {
  try {
    storage.setItem(HISTORY_KEY, JSON.stringify(history));
  } catch {
    // The history is a convenience; a refused write loses only this entry.
  }
}

export function clearHistory(storage: StorageLike): void {
  try {
    storage.removeItem?.(HISTORY_KEY);
  } catch {
    // Nothing to keep consistent beyond the in-memory list.
  }
}

export function historyEntryFor(path: string, format: string, enteredName: string, entries: number, list: LibraryListResult | null, today: Date): HistoryEntry {
  const name = list?.name ?? (fileStem(path) || enteredName);
  return { name, format, tracks: list?.written ?? entries, path, date: spanishDate(today) };
}

export interface SuccessSummary {
  kicker: string;
  title: string;
  line: string;
  kind: string;
  fileLabel: string;
}

const FORMAT_LINE: Record<string, string> = {
  djay: 'djay Pro · Crate compatible',
  virtualdj: 'VirtualDJ · Lista nativa',
  serato: 'Serato DJ Pro · Crate nativo',
  rekordbox: 'Rekordbox · Playlist M3U8',
};

export const successFormatLine = (f: string): string => FORMAT_LINE[f] ?? 'Playlist M3U8 · Traktor, VirtualDJ y otros';
export const successFileLabel = (f: string): string => (f === 'serato' || f === 'djay' ? '.CRATE' : f === 'virtualdj' ? '.VDJFOLDER' : '.M3U8');

export const LIBRARY_PROGRAM: Record<string, { program: string; list: string; destination: string; open: string; skippedOne: string; skippedMany: (n: number) => string }> = {
  'djay-playlist': {
    program: 'djay Pro', list: 'Lista de djay Pro', destination: 'LISTAS', open: 'Abre djay Pro: la lista está en Listas.',
    skippedOne: '1 canción no está en tu biblioteca de djay Pro y no se añadió.',
    skippedMany: (n) => `${n} canciones no están en tu biblioteca de djay Pro y no se añadieron.`,
  },
  'rekordbox-playlist': {
    program: 'Rekordbox', list: 'Lista de Rekordbox', destination: 'PLAYLISTS', open: 'Abre Rekordbox: la lista está en Playlists.',
    skippedOne: '1 canción no está en tu colección de Rekordbox y no se añadió. Exporta como archivo .m3u8 para que Rekordbox la añada.',
    skippedMany: (n) => `${n} canciones no están en tu colección de Rekordbox y no se añadieron. Exporta como archivo .m3u8 para que Rekordbox las añada.`,
  },
};

export function fileGuide(format: string, name: string): { title: string; steps: string[]; note: string } | null {
  if (format === 'rekordbox') {
    return { title: 'Cómo importar en Rekordbox', steps: ['Abre Rekordbox.', 'Importa el archivo .m3u8 como playlist.', 'Zelto Key conserva el orden del set; Rekordbox mantiene su propio análisis.'], note: 'No se escriben tags, beatgrids ni cues.' };
  }
  if (format === 'djay') {
    return {
      title: 'Cómo abrir el set en djay Pro',
      steps: ['Abre djay Pro → Apps externas en la barra lateral.', 'En el menú de tres puntos, activa Serato. Luego, haz clic derecho en SR Crates → Actualizar playlists.', `Busca el crate ${name} y ordena por su posición (#). Si no aparece tras actualizar, reabre djay Pro.`],
      note: 'El archivo está en _Serato_/Subcrates. Tu análisis, beatgrids y cues de djay Pro se conservan.',
    };
  }
  if (format === 'virtualdj') {
    return {
      title: 'Cómo abrir el set en VirtualDJ',
      steps: ['Abre VirtualDJ.', `En la carpeta Mis listas, abre la lista ${name}.`, 'Los temas están en el orden del set.'],
      note: 'La lista está en VirtualDJ/MyLists, en el disco de tu música o en tu carpeta de usuario. Mantén los audios en sus rutas originales. Se conservan el análisis, beatgrids, cues y tags de VirtualDJ.',
    };
  }
  return null;
}

export const HISTORY_FORMAT_NAMES: Record<string, string> = { serato: 'Serato', djay: 'djay', rekordbox: 'Rekordbox', virtualdj: 'VirtualDJ', m3u8: 'M3U8' };
export const historyDescription = (e: HistoryEntry): string =>
  `${HISTORY_FORMAT_NAMES[e.format] ?? e.format} · ${e.tracks} tracks · ${e.date}`;
