// Jobs that AI clients started through the program: the record as the page
// accepts it, the texts that describe it, what its result opens, and the
// checks on what a failed job needs to be repeated.

import { presetLabel, SET_MODES, type SetConfig, type SetMode } from '../set/setConfig';
import { durationText } from '../set/setViewLogic';

export type JobKind = 'analysis' | 'set' | 'export';
export type JobState = 'working' | 'done' | 'failed';

export interface RecentTrack {
  title: string;
  camelot: string | null;
  bpm: number | null;
}

export interface AiJob {
  id: number;
  kind: JobKind;
  state: JobState;
  who: string;
  done: number;
  total: number;
  percent: number | null;
  label: string | null;
  folder: string | null;
  currentTrack: string | null;
  mode: string | null;
  format: string | null;
  error: string | null;
  resultPath: string | null;
  recent: RecentTrack[];
  tracks: number | null;
  hasResult: boolean;
  canRetry: boolean;
  startedAt: number;
  finishedAt: number | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);
const finiteAtLeast0 = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

/** The job record, or null when the payload is no job. */
export function normaliseAiJob(raw: unknown): AiJob | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (!Number.isSafeInteger(r.id)) return null;
  if (r.kind !== 'analysis' && r.kind !== 'set' && r.kind !== 'export') return null;
  if (r.state !== 'working' && r.state !== 'done' && r.state !== 'failed') return null;
  const recent = (Array.isArray(r.recent) ? r.recent : [])
    .filter((t) => t && typeof t === 'object' && text((t as RecentTrack).title) !== null)
    .slice(0, 3)
    .map((t) => ({
      title: (t as RecentTrack).title,
      camelot: typeof (t as RecentTrack).camelot === 'string' ? (t as RecentTrack).camelot : null,
      bpm: finiteAtLeast0((t as RecentTrack).bpm),
    }));
  const started = r.startedAt;
  return {
    id: r.id as number,
    kind: r.kind,
    state: r.state,
    who: text(r.who) ?? 'Una IA',
    done: Math.floor(finiteAtLeast0(r.done) ?? 0),
    total: Math.floor(finiteAtLeast0(r.total) ?? 0),
    percent: finiteAtLeast0(r.percent),
    label: text(r.label),
    folder: text(r.folder),
    currentTrack: text(r.currentTrack),
    mode: text(r.mode),
    format: text(r.format),
    error: text(r.error),
    resultPath: text(r.resultPath),
    recent,
    tracks: finiteAtLeast0(r.tracks),
    hasResult: r.hasResult === true,
    canRetry: r.canRetry === true,
    startedAt: typeof started === 'number' && Number.isInteger(started) && started >= 0 ? started : 0,
    finishedAt: typeof r.finishedAt === 'number' && Number.isFinite(r.finishedAt) ? r.finishedAt : null,
  };
}

const PROGRAMS: Record<string, string> = { serato: 'Serato', djay: 'djay Pro', rekordbox: 'Rekordbox', virtualdj: 'VirtualDJ', m3u8: 'M3U8', m3u: 'M3U8' };
export const programName = (format: string | null): string => (format === null ? 'tu programa' : PROGRAMS[format] ?? format);
const quoted = (label: string | null): string | null => (label === null ? null : `«${label}»`);

export function jobTitle(j: AiJob): string {
  if (j.kind === 'analysis') return j.label ? `Analizando «${j.label}»` : 'Analizando la playlist';
  if (j.kind === 'set') return j.label ? `Creando el set «${j.label}»` : 'Creando el set';
  return `Exportando el set a ${programName(j.format)}`;
}

export function jobStateLine(j: AiJob): string {
  const q = quoted(j.label);
  if (j.state === 'working') {
    if (j.kind === 'analysis') return j.total > 0 ? `${Math.min(j.done, j.total)} de ${j.total} canciones` : 'Preparando el análisis…';
    if (j.kind === 'set') return presetLabel(j.mode) ?? 'Ordenando por tonalidad y energía…';
    return j.tracks !== null ? `${j.tracks} tracks ordenados` : 'Escribiendo la lista…';
  }
  if (j.state === 'done') {
    if (j.kind === 'analysis') return `${j.who} terminó de analizar ${q ?? 'la playlist'}${j.tracks !== null ? ` · ${j.tracks} canciones` : ''}`;
    if (j.kind === 'set') return `${j.who} creó ${q ?? 'el set'}${j.tracks !== null ? ` · ${j.tracks} tracks · ${durationText(j.tracks)}` : ''}`;
    return `${q ?? 'El set'} ya está en ${programName(j.format)}`;
  }
  const error = j.error ?? 'Algo falló.';
  if (j.kind === 'analysis') return j.total > 0 ? `El análisis se paró en ${j.done} de ${j.total}. ${error}` : `No se pudo analizar. ${error}`;
  if (j.kind === 'set') return `No se pudo crear el set: ${error}`;
  return `No se pudo exportar ${q ?? 'el set'} a ${programName(j.format)}: ${error}`;
}

export const jobAnnouncement = (j: AiJob): string => (j.state === 'working' ? `${jobTitle(j)}, pedido por ${j.who}` : jobStateLine(j));

export type OpenTarget = 'configure' | 'set' | 'folder' | null;

export function openTarget(j: AiJob): OpenTarget {
  if (j.state !== 'done') return null;
  if (j.kind === 'analysis' && j.hasResult) return 'configure';
  if (j.kind === 'set' && j.hasResult) return 'set';
  if (j.kind === 'export' && j.resultPath !== null) return 'folder';
  return null;
}

export const OPEN_LABELS: Record<Exclude<OpenTarget, null>, string> = { configure: 'Ir a Configuración', set: 'Abrir el set', folder: 'Abrir carpeta' };

export const isRetryable = (j: AiJob): boolean => j.state === 'failed' && j.kind !== 'export' && j.canRetry;

/** Text of the collapsed notice. */
export function collapsedText(j: AiJob): string {
  if (j.state === 'done') return `${j.who} terminó`;
  if (j.state === 'failed') {
    return `${j.who} · ${j.kind === 'analysis' ? 'no se pudo analizar' : j.kind === 'set' ? 'no se pudo crear el set' : 'no se pudo exportar'}`;
  }
  if (j.kind === 'analysis') return j.percent !== null ? `${j.who} · ${Math.round(j.percent)} %` : `${j.who} · Analizando`;
  return j.kind === 'set' ? `${j.who} · Creando el set` : `${j.who} · Exportando`;
}

const FIVE_MINUTES = 5 * 60 * 1000;

export function startsCollapsed(j: AiJob, windowWidth: number, now: number, choice: 'collapsed' | 'expanded' | null): boolean {
  if (choice === 'collapsed') return true;
  if (choice === 'expanded') return false;
  return windowWidth < 900 || (j.finishedAt !== null && now - j.finishedAt >= FIVE_MINUTES);
}

export const jobAge = (j: AiJob, now: number): string => {
  const minutes = Math.floor((now - j.startedAt) / 60000);
  return minutes < 1 ? 'ahora' : `hace ${minutes} min`;
};

/** The longest common parent folder of the paths, joined with the first path's separator. */
export function commonParentFolder(paths: string[]): string | null {
  if (paths.length === 0) return null;
  const sep = paths[0].includes('\\') && !paths[0].includes('/') ? '\\' : '/';
  const split = paths.map((p) => p.split(/[\\/]/).slice(0, -1));
  let common = split[0];
  for (const parts of split.slice(1)) {
    let i = 0;
    while (i < common.length && i < parts.length && common[i] === parts[i]) i++;
    common = common.slice(0, i);
  }
  const joined = common.join(sep);
  if (joined === '' && common.length > 0) return sep; // both under the root
  return joined === '' ? null : joined;
}

const SOURCES = ['serato', 'rekordbox', 'virtualDj', 'djay', 'mixedInKey', 'audio'];
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export type RetryPlan =
  | { kind: 'analysis'; folder: string; recursive: boolean; trustTags: boolean; bpmSource: string; keySource: string; energySource: string }
  | { kind: 'set'; folder: string; tracks: Record<string, unknown>[]; mode: SetMode; config: SetConfig };

/** What a failed job needs to be repeated, or null when the reply cannot serve. */
export function readRetry(raw: unknown): RetryPlan | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const folder = typeof r.folder === 'string' && r.folder.trim() !== '' ? r.folder : null;
  if (folder === null) return null;
  if (r.kind === 'analysis') {
    const sources = [r.bpmSource, r.keySource, r.energySource];
    if (!sources.every((s) => typeof s === 'string' && SOURCES.includes(s))) return null;
    return { kind: 'analysis', folder, recursive: r.recursive === true, trustTags: r.trustTags === true,
      bpmSource: r.bpmSource as string, keySource: r.keySource as string, energySource: r.energySource as string };
  }
  if (r.kind === 'set') {
    if (!Array.isArray(r.tracks) || r.tracks.length === 0 || !r.tracks.every((t) => t && typeof t === 'object' && !Array.isArray(t))) return null;
    if (!SET_MODES.includes(r.mode as SetMode)) return null;
    const c = r.config as Record<string, unknown> | null;
    if (!c || typeof c !== 'object') return null;
    const ok = finite(c.zoneLimit) && ['strict', 'normal', 'flexible'].includes(c.bpmTolerance as string) &&
      ['soft', 'moderate', 'drastic'].includes(c.modulationType as string) && finite(c.maxEnergyDrop) &&
      typeof c.excludeOutliers === 'boolean' && typeof c.useCrowdPsychology === 'boolean' &&
      ['energy', 'energy_dance', 'dance'].includes(c.orderSignal as string);
    if (!ok) return null;
    return { kind: 'set', folder, tracks: r.tracks as Record<string, unknown>[], mode: r.mode as SetMode, config: c as unknown as SetConfig };
  }
  return null;
}

/** The history entry of a finished AI export, or null when the job gives none. */
export function aiExportHistory(j: AiJob, date: string): { name: string; format: string; tracks: number; path: string; date: string; requestedBy: string; aiJobKey: string } | null {
  if (j.kind !== 'export' || j.state !== 'done' || j.resultPath === null) return null;
  const stem = j.resultPath.split(/[\\/]/).pop()?.replace(/\.[^.]*$/, '') ?? '';
  return {
    name: j.label ?? (stem || 'Zelto Key set'),
    format: j.format ?? '',
    tracks: j.tracks ?? 0,
    path: j.resultPath,
    date,
    requestedBy: j.who,
    aiJobKey: `${j.startedAt}-${j.id}`,
  };
}
