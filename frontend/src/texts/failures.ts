// What the user reads for failures and values: the Spanish failure text of a
// failed analysis, set generation or export, the class of an error code, the
// label of a value's source, a track's display name and the key colours.

import { shownText } from './shown';

export type FailureKind = 'analysis' | 'build' | 'export';
type FailureClass =
  | 'out_of_memory'
  | 'disk_full'
  | 'permission_denied'
  | 'not_found'
  | 'engine_crashed'
  | 'spawn_failed'
  | 'timeout'
  | 'session_stale'
  | 'model_changed'
  | 'generic';

const CODE_CLASS: Record<string, Exclude<FailureClass, 'generic'>> = {
  out_of_memory: 'out_of_memory',
  disk_full: 'disk_full',
  permission_denied: 'permission_denied',
  not_found: 'not_found',
  engine_crashed: 'engine_crashed',
  spawn_failed: 'spawn_failed',
  timeout: 'timeout',
  analysis_inactivity_timeout: 'timeout',
  analysis_tracks_timeout: 'timeout',
  analysis_prepare_inactivity_timeout: 'timeout',
  holes_preview_inactivity_timeout: 'timeout',
  analysis_task_failed: 'engine_crashed',
  analysis_failed: 'engine_crashed',
  analysis_prepare_failed: 'engine_crashed',
  prepared_session_stale: 'session_stale',
  analysis_session_stale: 'session_stale',
  prepared_contract_invalid: 'session_stale',
  preview_expired: 'session_stale',
  zelto_categorical_model_changed: 'model_changed',
};

const DUMP_CLASSES: Array<[FailureClass, string[]]> = [
  ['out_of_memory', ['memoryerror', 'unable to allocate', 'cannot allocate memory', 'out of memory', 'paging file is too small', 'winerror 1455', '[errno 12]']],
  ['disk_full', ['no space left on device', '[errno 28]', 'winerror 112', 'enospc', 'not enough space on the disk']],
  ['permission_denied', ['permissionerror', 'permission denied', 'access is denied', 'acceso denegado', '[winerror 5]', '[errno 13]']],
  ['not_found', ['filenotfounderror', 'no such file or directory', 'cannot find the path', 'cannot find the file', '[winerror 2]', '[winerror 3]', '[errno 2]']],
];

const CLOSE_OTHERS = 'Cierra otros programas (Serato, navegador…) y prueba de nuevo.';

const TEXTS: Record<FailureClass, Record<FailureKind, string>> = {
  out_of_memory: {
    analysis: `No hay memoria suficiente para analizar. ${CLOSE_OTHERS}`,
    build: `No hay memoria suficiente para generar el set. ${CLOSE_OTHERS}`,
    export: `No hay memoria suficiente para exportar. ${CLOSE_OTHERS}`,
  },
  disk_full: {
    analysis: 'El disco está lleno y no se pudo guardar el análisis. Libera espacio y prueba de nuevo.',
    build: 'El disco está lleno. Libera espacio y prueba de nuevo.',
    export: 'No hay espacio en el disco de destino. Libera espacio o elige otra carpeta.',
  },
  permission_denied: {
    analysis: 'Zelto Key no tiene permiso para leer esa carpeta. Revisa los permisos o elige otra.',
    build: 'Zelto Key no pudo usar su carpeta temporal. Revisa los permisos y prueba de nuevo.',
    export: 'No se pudo escribir en esa carpeta. Elige otra o revisa los permisos.',
  },
  not_found: {
    analysis: 'No se encontró la carpeta o alguno de sus archivos. Revisa que el disco esté conectado y prueba de nuevo.',
    build: 'Faltan archivos del set. Revisa que el disco esté conectado y prueba de nuevo.',
    export: 'No se encontró la carpeta de destino o algún archivo del set. Revisa que el disco esté conectado.',
  },
  engine_crashed: {
    analysis: 'El analizador se cerró de forma inesperada. Lo ya analizado quedó guardado; prueba de nuevo.',
    build: 'El generador se cerró de forma inesperada. Prueba de nuevo.',
    export: 'El exportador se cerró de forma inesperada. Prueba de nuevo.',
  },
  spawn_failed: {
    analysis: 'No se pudo iniciar el analizador. Reinicia Zelto Key y prueba de nuevo.',
    build: 'No se pudo iniciar el generador. Reinicia Zelto Key y prueba de nuevo.',
    export: 'No se pudo iniciar el exportador. Reinicia Zelto Key y prueba de nuevo.',
  },
  timeout: {
    analysis: 'El analizador dejó de responder. Lo ya analizado quedó guardado; prueba de nuevo.',
    build: 'El generador dejó de responder. Prueba de nuevo.',
    export: 'El exportador dejó de responder. Prueba de nuevo.',
  },
  session_stale: {
    analysis: 'La preparación del análisis caducó. Vuelve a analizar la carpeta.',
    build: 'La previsualización caducó. Ajusta un parámetro para actualizarla.',
    export: 'El set cambió mientras exportabas. Prueba de nuevo.',
  },
  model_changed: {
    analysis: 'El modelo de análisis cambió desde que preparaste la carpeta. Vuelve a analizarla.',
    build: 'El análisis cambió. Vuelve a analizar la carpeta.',
    export: 'El set cambió mientras exportabas. Prueba de nuevo.',
  },
  generic: {
    analysis: 'No se pudo analizar la carpeta. Prueba de nuevo.',
    build: 'No se pudo generar el set. Prueba de nuevo.',
    export: 'No se pudo exportar el set. Prueba de nuevo.',
  },
};

function textOf(error: unknown): string {
  if (typeof error === 'string') return error.trim();
  if (error instanceof Error) return error.message.trim();
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    return ((error as { message: string }).message).trim();
  return '';
}

const CODE = /^([a-z][a-z0-9_]*)(?::|$)/;

function codeOf(text: string): string | null {
  const m = CODE.exec(text);
  return m ? m[1] : null;
}

const DUMP = /traceback|\[errno \d+\]|\[winerror \d+\]|\w*(error|exception):|error:/i;

/** The class of the error's code when the code table has it. */
export function mappedClass(error: unknown): string | null {
  const code = codeOf(textOf(error));
  return code && CODE_CLASS[code] ? CODE_CLASS[code] : null;
}

/** What is wrong with one of the program's own folders, from its code. */
const FOLDER_PROBLEMS: Record<string, { what: (folder: string) => string; todo: string }> = {
  other_owner: {
    what: (f) => `la carpeta «${f}» pertenece a otro usuario de este equipo`,
    todo: 'Haz que sea tuya (o bórrala si sobra; puede hacer falta quien administra el equipo)',
  },
  open_to_others: {
    what: (f) => `otros usuarios de este equipo pueden cambiar la carpeta «${f}»`,
    todo:
      'Quítales ese permiso (por ejemplo, con chmod go-w); si está en un disco que no guarda permisos (NTFS, exFAT), ' +
      'usa una carpeta de tu disco principal,',
  },
  link_in_shared_folder: {
    what: (f) => `«${f}» es un enlace dentro de una carpeta que otros usuarios pueden cambiar`,
    todo: 'Quita ese enlace',
  },
  unusable: {
    what: (f) => (f ? `no se pudo crear ni abrir la carpeta «${f}»` : 'no se encontró la carpeta personal'),
    todo: 'Revisa que exista y que tengas permiso para escribir en ella',
  },
};

const FOLDER_CODE = /^app_folder_refused:([a-z_]+):(.*)$/s;

/**
 * The Spanish text for one of the program's own folders that it cannot use
 * ("app_folder_refused:<problem>:<folder>"), or null for any other error.
 * `then` says what follows for the DJ until it is mended.
 */
export function appFolderText(error: unknown, then = ''): string | null {
  const m = FOLDER_CODE.exec(textOf(error));
  if (!m) return null;
  const problem = FOLDER_PROBLEMS[m[1]] ?? FOLDER_PROBLEMS.unusable;
  return (
    `Zelto Key no puede guardar sus datos: ${problem.what(m[2])}, y solo los guarda donde nadie más que tú pueda ` +
    `cambiarlos. ${then}${problem.todo} y vuelve a abrir Zelto Key.`
  );
}

export function failureText(kind: FailureKind, error: unknown): string {
  const folder = appFolderText(error);
  if (folder) return folder;
  const text = textOf(error);
  const code = codeOf(text);
  if (code && CODE_CLASS[code]) return TEXTS[CODE_CLASS[code]][kind];
  if (DUMP.test(text)) {
    const lower = text.toLowerCase();
    const found = DUMP_CLASSES.find(([, needles]) => needles.some((n) => lower.includes(n)));
    return TEXTS[found ? found[0] : 'engine_crashed'][kind];
  }
  if (text === '' || text === code || text === `${code}:`) return TEXTS.generic[kind];
  return kind === 'export' ? `No se pudo exportar: ${text}` : text;
}

export function valueSourceLabel(source: unknown): string {
  const s = typeof source === 'string' ? source.toLowerCase() : '';
  if (s === 'manual') return 'Corregido por ti';
  if (s.startsWith('serato')) return 'Serato';
  if (s.startsWith('rekordbox')) return 'Rekordbox';
  if (s.startsWith('virtualdj')) return 'VirtualDJ';
  if (s.startsWith('djay')) return 'djay Pro';
  if (s.startsWith('mixedinkey')) return 'Mixed In Key';
  if (s.startsWith('zelto') || s.startsWith('audio')) return 'Audio Zelto';
  if (s.includes('filename')) return 'Nombre del archivo';
  if (s === 'tag' || s.startsWith('tag_') || s.startsWith('tag-') || s.startsWith('geob') || s === 'comment')
    return 'Etiquetas del archivo';
  return 'Sin fuente identificada';
}

export function trackDisplayName(path: unknown): string {
  if (typeof path !== 'string' || path === '') return 'Sin nombre';
  const parts = path.split(/[/\\]/);
  const last = (parts[parts.length - 1] ?? '').trim();
  const stem = last.replace(/\.[A-Za-z0-9]{2,5}$/, '');
  return shownText(stem || last) || 'Sin nombre';
}

export const KEY_COLOURS: Record<string, string> = {
  '1A': '#93EFDE', '1B': '#21E4C6', '2A': '#9FF0B8', '2B': '#4FE87E',
  '3A': '#CCF09E', '3B': '#A4EA4E', '4A': '#F4E394', '4B': '#EFD046',
  '5A': '#FCD49E', '5B': '#FBAE4C', '6A': '#FCA8A8', '6B': '#FB6E6E',
  '7A': '#FCADC8', '7B': '#FB7BA8', '8A': '#F0A4DC', '8B': '#E966C4',
  '9A': '#D4B4F2', '9B': '#B27FE8', '10A': '#BCBCF6', '10B': '#8C8CF0',
  '11A': '#A4D6F8', '11B': '#58B8F2', '12A': '#9EF0CC', '12B': '#43E8A4',
};
export const ACCENT = '#00E676';

export function keyColour(code: unknown): string {
  return (typeof code === 'string' && KEY_COLOURS[code.toUpperCase()]) || ACCENT;
}

export function keyTextColour(code: unknown): string {
  const c = typeof code === 'string' ? KEY_COLOURS[code.toUpperCase()] : undefined;
  if (!c) return '#04130B';
  const ch = [1, 3, 5].map((i) => Math.round(parseInt(c.slice(i, i + 2), 16) * 0.26));
  return `#${ch.map((v) => v.toString(16).padStart(2, '0').toUpperCase()).join('')}`;
}
