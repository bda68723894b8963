// The data rules of one analysis run: the prepared summary as the front end
// accepts it, the consent questions and object, the handling of the engine's
// progress events, review tracks and the local catalogue statistics.
import type { FailedFile, LogItem, Progress, Track } from '../app/types';
import { BRANDS, ERROR_CODES, PROGRAM_NAMES, brandOf, isVersion, type Brand } from './connectors';
import { acceptCategorical } from './categorical';

export const CONTRACT_INVALID = 'prepared_contract_invalid';
export const CONSENT_SCHEMA = 'zelto.analysis-consent@1';

export type Field = 'bpm' | 'key' | 'energy';
export const FIELDS: Field[] = ['bpm', 'key', 'energy'];
export type FieldCounts = Record<Field, number>;

export interface SummaryBlock {
  brand: Brand;
  state: 'empty' | 'not_found' | 'error';
  code: string | null;
  fields: Array<'bpm' | 'key'>;
}

export interface PreparedSummary {
  schema: 'zelto.prepared-summary@1';
  session_id: string;
  expires_at_unix_ms: number;
  total: number;
  connectors: Array<Record<string, unknown> & { brand: Brand }>;
  connector_blocks: SummaryBlock[];
  holes: FieldCounts;
  audio_holes_if_fallback_approved: FieldCounts;
  cache_field_hits: FieldCounts;
  requires_consent: boolean;
  /** The paths asked for (a playlist's tracks) that the analysis cannot take, with why. */
  skipped_paths: SkippedPath[];
}

export interface SkippedPath {
  path: string;
  reason: string;
}

/** Why a track asked for is not analysed, as the desktop program tells it. */
export const SKIPPED_REASONS: Record<string, string> = {
  missing: 'No hay ningún archivo en esa ruta',
  not_a_file: 'Esa ruta no es un archivo (es una carpeta u otra cosa)',
  not_audio: 'No es un formato de audio que Zelto Key analice',
  unreadable: 'No se pudo leer el archivo',
  not_absolute: 'No es una ruta absoluta',
};

export interface AnalysisConsent {
  schema: typeof CONSENT_SCHEMA;
  session_id: string;
  connector_fallbacks: Partial<Record<Brand, boolean>>;
  audio_fill: Record<Field, boolean>;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const count = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 0;
const SESSION_ID = /^[0-9a-f]{32}$/;

export function isSessionId(v: unknown): v is string {
  return typeof v === 'string' && SESSION_ID.test(v);
}

function fail(): never {
  throw CONTRACT_INVALID;
}

function counts(v: unknown): FieldCounts {
  if (!isObj(v) || !count(v.bpm) || !count(v.key) || !count(v.energy)) fail();
  return { bpm: v.bpm as number, key: v.key as number, energy: v.energy as number };
}

const STATUS_STATES = ['checking', 'ready', 'empty', 'not_found', 'error'];

function checkConnector(v: unknown): Record<string, unknown> & { brand: Brand } {
  if (!isObj(v) || v.schema !== 'zelto.connector-status@1') fail();
  const brand = typeof v.brand === 'string' && (BRANDS as readonly string[]).includes(v.brand) ? (v.brand as Brand) : fail();
  if (typeof v.state !== 'string' || !STATUS_STATES.includes(v.state)) fail();
  if (v.code !== null && !(ERROR_CODES as readonly unknown[]).includes(v.code)) fail();
  if (v.message !== null && typeof v.message !== 'string') fail();
  const c = v.capabilities;
  if (!isObj(c) || typeof c.bpm !== 'boolean' || typeof c.key !== 'boolean' || typeof c.bpm_alt !== 'boolean' || c.energy !== false) fail();
  if (v.store !== null && !(isObj(v.store) && typeof v.store.label === 'string')) fail();
  if (v.track_count !== null && !count(v.track_count)) fail();
  if (typeof v.retryable !== 'boolean') fail();
  if (!Array.isArray(v.warnings) || !v.warnings.every((w) => typeof w === 'string')) fail();
  if (v.software_version !== undefined && v.software_version !== null && !isVersion(v.software_version)) fail();
  return { ...v, brand };
}

function checkBlock(v: unknown): SummaryBlock {
  if (!isObj(v)) fail();
  const brand = typeof v.brand === 'string' && (BRANDS as readonly string[]).includes(v.brand) ? (v.brand as Brand) : fail();
  if (v.state !== 'empty' && v.state !== 'not_found' && v.state !== 'error') fail();
  if (v.code !== null && !(ERROR_CODES as readonly unknown[]).includes(v.code)) fail();
  if (!Array.isArray(v.fields) || !v.fields.every((f) => f === 'bpm' || f === 'key')) fail();
  return { brand, state: v.state, code: v.code as string | null, fields: v.fields as Array<'bpm' | 'key'> };
}

/** Checks a prepared summary (a text is parsed first); fails with "prepared_contract_invalid". */
export function validateSummary(raw: unknown): PreparedSummary {
  let v: unknown = raw;
  if (typeof raw === 'string') {
    try {
      v = JSON.parse(raw);
    } catch {
      fail();
    }
  }
  if (!isObj(v) || v.schema !== 'zelto.prepared-summary@1') fail();
  if (!isSessionId(v.session_id)) fail();
  if (!count(v.expires_at_unix_ms) || !count(v.total)) fail();
  if (!Array.isArray(v.connectors) || !Array.isArray(v.connector_blocks)) fail();
  if (typeof v.requires_consent !== 'boolean') fail();
  return {
    schema: 'zelto.prepared-summary@1',
    session_id: v.session_id,
    expires_at_unix_ms: v.expires_at_unix_ms as number,
    total: v.total as number,
    connectors: v.connectors.map(checkConnector),
    connector_blocks: v.connector_blocks.map(checkBlock),
    holes: counts(v.holes),
    audio_holes_if_fallback_approved: counts(v.audio_holes_if_fallback_approved),
    cache_field_hits: counts(v.cache_field_hits),
    requires_consent: v.requires_consent,
    skipped_paths: skippedPaths(v.skipped_paths),
  };
}

/** The summary's skipped paths; absent (a folder's analysis) gives none. */
function skippedPaths(v: unknown): SkippedPath[] {
  if (v === undefined) return [];
  if (!Array.isArray(v)) fail();
  return v.map((e) => (isObj(e) && typeof e.path === 'string' && typeof e.reason === 'string' ? { path: e.path, reason: e.reason } : fail()));
}

export interface PairedBlock extends SummaryBlock {
  connector: Record<string, unknown>;
}

/** Pairs each block with the connector record of its program. */
export function pairBlocks(summary: PreparedSummary): PairedBlock[] {
  return summary.connector_blocks.map((b) => {
    const connector = summary.connectors.find((c) => c.brand === b.brand);
    if (!connector) fail();
    return { ...b, connector };
  });
}

export interface RequestedSources {
  bpmSource: string;
  keySource: string;
  energySource: string;
}

const sourceOf = (s: RequestedSources, f: Field) => (f === 'bpm' ? s.bpmSource : f === 'key' ? s.keySource : s.energySource);

export interface ConsentQuestion {
  field: Field;
  count: number;
  source: string;
}

export function consentQuestions(summary: PreparedSummary, s: RequestedSources): ConsentQuestion[] {
  return FIELDS.filter((f) => sourceOf(s, f) !== 'audio' && summary.audio_holes_if_fallback_approved[f] > 0).map((f) => ({
    field: f,
    count: summary.audio_holes_if_fallback_approved[f],
    source: sourceOf(s, f),
  }));
}

export function defaultAudioChoices(summary: PreparedSummary, s: RequestedSources): Record<Field, boolean> {
  const any = FIELDS.some((f) => summary.audio_holes_if_fallback_approved[f] > 0);
  return {
    bpm: any && s.bpmSource === 'audio',
    key: any && s.keySource === 'audio',
    energy: any && s.energySource === 'audio',
  };
}

/** Choices shown in the consent popup: the audio fields and every blocked field start on. */
export function popupChoices(defaults: Record<Field, boolean>, s: RequestedSources, blocks: SummaryBlock[]): Record<Field, boolean> {
  const out = { bpm: s.bpmSource === 'audio', key: s.keySource === 'audio', energy: s.energySource === 'audio' };
  for (const b of blocks) for (const f of b.fields) out[f] = true;
  return { bpm: out.bpm || defaults.bpm, key: out.key || defaults.key, energy: out.energy || defaults.energy };
}

export function buildConsent(sessionId: string, blocks: SummaryBlock[], choices: Record<Field, boolean>, approved: ReadonlySet<Brand>): AnalysisConsent {
  const fallbacks: Partial<Record<Brand, boolean>> = {};
  for (const b of blocks) fallbacks[b.brand] = approved.has(b.brand);
  return { schema: CONSENT_SCHEMA, session_id: sessionId, connector_fallbacks: fallbacks, audio_fill: { ...choices } };
}

/** The check made before `execute_prepared_analysis`. */
export function checkConsent(sessionId: unknown, consent: AnalysisConsent): void {
  if (!isSessionId(sessionId) || consent.session_id !== sessionId || consent.schema !== CONSENT_SCHEMA) fail();
}

// ---- Events -------------------------------------------------------------------

const safeCount = (v: unknown) => Number.isSafeInteger(v) && (v as number) >= 0;
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const optText = (o: Record<string, unknown>, k: string) => o[k] === undefined || typeof o[k] === 'string';

export function isValidTrack(v: unknown): v is Track {
  if (!isObj(v) || typeof v.path !== 'string' || v.path === '') return false;
  for (const k of ['title', 'camelot', 'key_source', 'bpm_source']) if (!optText(v, k)) return false;
  for (const k of ['bpm', 'key_confidence']) if (v[k] !== undefined && !finite(v[k])) return false;
  if (v.energy !== undefined && v.energy !== null && !finite(v.energy)) return false;
  if (v.conflict !== undefined && typeof v.conflict !== 'boolean') return false;
  return true;
}

function validVariant(v: unknown): boolean {
  if (!isObj(v) || typeof v.path !== 'string' || v.path === '') return false;
  if (typeof v.title !== 'string' || typeof v.camelot !== 'string' || typeof v.key !== 'string') return false;
  if (!finite(v.bpm) || (v.energy !== null && !finite(v.energy))) return false;
  return typeof v.is_extended === 'boolean' && typeof v.is_chosen === 'boolean';
}

function validGroup(g: unknown): boolean {
  return (
    isObj(g) &&
    Number.isSafeInteger(g.group_id) &&
    typeof g.canonical_title === 'string' &&
    typeof g.chosen_path === 'string' &&
    g.chosen_path !== '' &&
    Array.isArray(g.variants) &&
    g.variants.every(validVariant)
  );
}

/** Whether an event line passes the checks of its kind. */
export function passesEventChecks(e: Record<string, unknown>): boolean {
  switch (e.event) {
    case 'start':
    case 'cached':
    case 'progress':
      return e.total === undefined || safeCount(e.total);
    case 'error':
      return typeof e.file === 'string' && typeof e.message === 'string';
    case 'done':
      return (
        (e.total === undefined || safeCount(e.total)) &&
        (e.analyzed === undefined || safeCount(e.analyzed)) &&
        (e.removed === undefined || safeCount(e.removed)) &&
        (e.tracks === undefined || (Array.isArray(e.tracks) && e.tracks.every(isValidTrack))) &&
        (e.dedup_groups === undefined || (Array.isArray(e.dedup_groups) && e.dedup_groups.every(validGroup)))
      );
    default:
      return true;
  }
}

export function isValidBpm(v: unknown): v is number {
  return finite(v) && v >= 20 && v <= 300;
}

/**
 * Where the tracks the run could not finish but still delivered (for the BPM
 * review) count: as one of the run's failures while the track has no valid
 * BPM (`pending`, by path), as an analysed track once the review gave it one
 * (`completed`, how many). Every count the window shows follows this rule.
 */
export function reviewStanding(tracks: ReadonlyArray<{ path?: unknown; bpm?: unknown }>, failed: FailedFile[]): { pending: Set<string>; completed: number } {
  const failedPaths = new Set(failed.map((f) => f.path).filter((p): p is string => !!p));
  const pending = new Set<string>();
  const completed = new Set<string>();
  for (const t of tracks) {
    const path = typeof t.path === 'string' ? t.path : '';
    if (!path || !failedPaths.has(path) || pending.has(path) || completed.has(path)) continue;
    (isValidBpm(t.bpm) ? completed : pending).add(path);
  }
  return { pending, completed: completed.size };
}

/** The failure an "error" event tells, with its track's path when it carries one. */
function failedFileOf(e: Record<string, unknown>): FailedFile {
  const failedFile: FailedFile = { file: e.file as string, error: e.message as string };
  if (typeof e.reason === 'string' && e.reason !== '') failedFile.reason = e.reason;
  if (isObj(e.track) && typeof e.track.path === 'string' && e.track.path !== '') failedFile.path = e.track.path;
  return failedFile;
}

/** A track the run could not finish that the BPM review can still complete. */
export function qualifiesForReview(track: unknown, reason: unknown): track is Track {
  if (!isObj(track) || typeof track.path !== 'string' || track.path === '') return false;
  if (track.bpm_source !== 'audio' || reason === 'consent_discard') return false;
  if (isValidBpm(track.bpm)) return false;
  const ver = Number(track.bpm_ver);
  if (ver === 20) return true;
  if (Number.isInteger(ver) && ver >= 8 && ver <= 12) return acceptCategorical(track.categorical) !== null;
  return false;
}

const HEARTBEAT_NAMES: Record<string, string> = {
  model: 'Cargando analizador',
  decode: 'Leyendo audio',
  decode_complete: 'Audio leído',
  analyze: 'Detectando ritmo',
  serialize: 'Preparando resultado',
  complete: 'Finalizando pista',
};

export interface DoneResult {
  tracks: Track[];
  removed: number;
  totalFiles: number;
  analyzedCount: number;
  dedupGroups: unknown[];
  /** Why this run's results could not be kept for the next analysis. */
  cacheNotice: string | null;
}

/** Follows the events of one run: counters, progress, log, failures, the first "done". */
export class RunAccumulator {
  cachedSeen = 0;
  analysedSeen = 0;
  failed = 0;
  total: number;
  progress: Progress;
  log: LogItem[] = [];
  failedFiles: FailedFile[] = [];
  reviewTracks: Track[] = [];
  done: DoneResult | null = null;
  private logId = 0;

  constructor(total: number) {
    this.total = total;
    this.progress = normalizeProgress({ current: 0, total, name: 'Iniciando...' });
  }

  get counted(): number {
    return this.cachedSeen + this.analysedSeen + this.failed;
  }

  /** Tracks asked for that never reached the analysis, each named with why. */
  skipped = 0;

  noteSkipped(paths: SkippedPath[]): void {
    for (const p of paths) {
      const file = p.path.split('/').pop() || p.path;
      const why = SKIPPED_REASONS[p.reason] ?? `No se pudo analizar (${p.reason})`;
      this.skipped++;
      this.errorItem(`${file}: ${why}`);
      this.failedFiles.push({ file, error: why, reason: p.reason, path: p.path });
    }
  }

  private setProgress(current: number, total: number, name?: string, phase?: Progress['phase']) {
    const next: Progress = { current, total: total !== 0 ? total : this.progress.total, name: name ?? this.progress.name };
    const ph = phase ?? this.progress.phase;
    if (ph) next.phase = ph;
    this.progress = normalizeProgress(next);
  }

  private trackItem(src: Record<string, unknown>, cached: boolean) {
    this.log.push({
      kind: 'track',
      id: ++this.logId,
      title: typeof src.title === 'string' ? src.title : typeof src.name === 'string' ? src.name : '',
      bpm: finite(src.bpm) ? src.bpm : 0,
      camelot: typeof src.camelot === 'string' ? src.camelot : undefined,
      energy: finite(src.energy) ? src.energy : null,
      key_source: typeof src.key_source === 'string' ? src.key_source : undefined,
      bpm_source: typeof src.bpm_source === 'string' ? src.bpm_source : undefined,
      conflict: src.conflict === true,
      cached,
      key_confidence: finite(src.key_confidence) ? src.key_confidence : undefined,
    });
  }

  private errorItem(text: string) {
    this.log.push({ kind: 'error', id: ++this.logId, text });
  }

  /** Handles one payload (text or object); returns whether it was used. */
  handle(payload: unknown): boolean {
    let e: unknown = payload;
    if (typeof payload === 'string') {
      try {
        e = JSON.parse(payload);
      } catch {
        return false;
      }
    }
    if (!isObj(e) || typeof e.ai_job === 'number' || !passesEventChecks(e)) return false;
    const title = typeof e.name === 'string' ? e.name : typeof e.title === 'string' ? e.title : undefined;
    const source = isObj(e.track) ? { ...e.track, ...e } : e;
    const trackTitle = isObj(e.track) && typeof e.track.title === 'string' ? e.track.title : title;
    switch (e.event) {
      case 'start':
        if (e.total !== undefined) this.total = e.total as number;
        this.setProgress(this.counted, this.total);
        return true;
      case 'cached':
      case 'progress': {
        // A finished track whose every value the analysis cache served comes
        // as a "progress" line marked `from_cache` on the prepared road.
        const cached = e.event === 'cached' || e.from_cache === true;
        if (cached) this.cachedSeen++;
        else this.analysedSeen++;
        const name = cached ? `⚡ ${trackTitle ?? ''}` : trackTitle ?? this.progress.name;
        this.setProgress(finite(e.current) ? e.current : this.counted, (e.total as number) ?? 0, name);
        this.trackItem({ ...source, title: trackTitle }, cached);
        return true;
      }
      case 'error': {
        this.failed++;
        const file = e.file as string;
        this.setProgress(finite(e.current) ? e.current : this.counted, safeCount(e.total) ? (e.total as number) : 0, file || 'Error de análisis');
        this.errorItem(`${file}: ${e.message as string}`);
        this.failedFiles.push(failedFileOf(e));
        if (qualifiesForReview(e.track, e.reason)) this.reviewTracks.push(e.track as Track);
        return true;
      }
      case 'done': {
        if (this.done) return false;
        const tracks = ((e.tracks as Track[] | undefined) ?? []).slice();
        const paths = new Set(tracks.map((t) => t.path));
        for (const r of this.reviewTracks) if (!paths.has(r.path)) tracks.push(r);
        const analyzed = safeCount(e.analyzed) ? (e.analyzed as number) : tracks.length;
        this.setProgress(analyzed + this.failed, safeCount(e.total) && e.total !== 0 ? (e.total as number) : this.total);
        this.done = {
          tracks,
          removed: (e.removed as number | undefined) ?? 0,
          totalFiles: (e.total as number | undefined) ?? this.total,
          analyzedCount: analyzed,
          dedupGroups: (e.dedup_groups as unknown[] | undefined) ?? [],
          cacheNotice: typeof e.cache_notice === 'string' && e.cache_notice ? e.cache_notice : null,
        };
        return true;
      }
      case 'phase_a_progress':
        this.setProgress(
          finite(e.current) ? e.current : 0,
          finite(e.total) ? e.total : 0,
          typeof e.file === 'string' && e.file ? `Leyendo metadata · ${e.file}` : 'Leyendo metadata…',
          'metadata',
        );
        return true;
      case 'heartbeat':
        this.setProgress(this.counted, 0, HEARTBEAT_NAMES[e.stage as string] ?? 'Analizando audio…', 'analyze');
        return true;
      default:
        if (e.error !== undefined) {
          this.errorItem(`CLI error: ${typeof e.error === 'string' ? e.error : JSON.stringify(e.error)}`);
          return true;
        }
        return false;
    }
  }

  /** Reads the command's reply lines when no "done" came through events. */
  handleReply(reply: unknown): void {
    if (this.done) return;
    const text = typeof reply === 'string' ? reply : JSON.stringify(reply ?? '');
    for (const line of text.split(/\r?\n/)) {
      if (!line.trim()) continue;
      let e: unknown;
      try {
        e = JSON.parse(line);
      } catch {
        continue;
      }
      if (!isObj(e) || typeof e.ai_job === 'number' || !passesEventChecks(e)) continue;
      if (e.event === 'error') {
        const track = e.track;
        if (qualifiesForReview(track, e.reason) && !this.reviewTracks.some((t) => t.path === track.path)) {
          this.reviewTracks.push(track);
          // Its failure is listed too, as the events would have listed it.
          if (!this.failedFiles.some((f) => f.path === track.path)) this.failedFiles.push(failedFileOf(e));
        }
      } else if (e.event === 'done' && !this.done) {
        this.handle(e);
      }
    }
    this.failed = Math.max(this.failed, this.reviewTracks.length);
  }
}

/** Whole-number progress: bad totals count as 0; current within the total. */
export function normalizeProgress(p: Progress): Progress {
  const total = Number.isFinite(p.total) && p.total > 0 ? Math.floor(p.total) : 0;
  let current = Number.isFinite(p.current) && p.current > 0 ? Math.floor(p.current) : 0;
  if (total > 0 && current > total) current = total;
  const out: Progress = { current, total, name: p.name };
  if (p.phase) out.phase = p.phase;
  return out;
}

/** Danceability from `compute_danceability`: kept only from 1 to 10. */
export function applyDanceability(tracks: Track[], reply: unknown): Track[] {
  let map: unknown = reply;
  if (typeof reply === 'string') map = JSON.parse(reply);
  if (!isObj(map)) return tracks;
  return tracks.map((t) => {
    const v = (map as Record<string, unknown>)[t.path];
    return finite(v) && v >= 1 && v <= 10 ? { ...t, danceability: v } : t;
  });
}

export interface CatalogInsight {
  total_tracks: number;
  camelot_distribution: Record<string, number>;
  energy_mean?: number | null;
  density?: string;
  [k: string]: unknown;
}

/**
 * The tracks the engine's catalogue statistics can read: a number for `bpm`
 * and `energy` and a `camelot` member, as its contract requires (it refuses
 * the whole list otherwise). A track the run left without a BPM or an
 * energy, kept for the BPM review, stays out of the statistics rather than
 * entering them with a made-up value.
 */
export function catalogTracks(tracks: Track[]): Track[] {
  return tracks.filter(
    (t) => finite(t.bpm) && finite(t.energy) && t.camelot !== undefined && (t.title === undefined || typeof t.title === 'string'),
  );
}

export function localCatalogInsight(tracks: Track[]): CatalogInsight {
  const dist: Record<string, number> = {};
  const energies: number[] = [];
  for (const t of tracks) {
    const code = typeof t.camelot === 'string' && t.camelot ? t.camelot : '?';
    dist[code] = (dist[code] ?? 0) + 1;
    if (finite(t.energy)) energies.push(t.energy);
  }
  const n = tracks.length;
  return {
    total_tracks: n,
    camelot_distribution: dist,
    energy_mean: energies.length ? energies.reduce((a, b) => a + b, 0) / energies.length : null,
    density: n >= 60 ? 'high' : n >= 20 ? 'medium' : 'low',
  };
}

export function acceptCatalogInsight(reply: unknown): CatalogInsight | null {
  let v: unknown = reply;
  if (typeof reply === 'string') {
    try {
      v = JSON.parse(reply);
    } catch {
      return null;
    }
  }
  return isObj(v) && typeof v.total_tracks === 'number' && v.camelot_distribution !== undefined ? (v as CatalogInsight) : null;
}

// ---- Texts --------------------------------------------------------------------

export const FIELD_NAMES: Record<Field, string> = { bpm: 'BPM', key: 'Key', energy: 'Energía' };

/** Names joined by ", " with `last` before the final one. */
export function joinNames(names: string[], last: string): string {
  if (names.length <= 1) return names.join('');
  return `${names.slice(0, -1).join(', ')}${last}${names[names.length - 1]}`;
}

export function programNames(brands: Brand[]): string[] {
  return brands.map((b) => PROGRAM_NAMES[brandOf(b) ?? b]);
}

export function afterRunToast(reviewCount: number, failedCount: number): string | null {
  if (failedCount <= 0) return null;
  if (reviewCount > 0)
    return `${reviewCount} pista${reviewCount === 1 ? ' tiene' : 's tienen'} el BPM pendiente. Puedes revisarlo en Configuración.`;
  return `${failedCount} archivo${failedCount === 1 ? '' : 's'} no se pudieron analizar. Revisa la pestaña Log para ver cuáles.`;
}
