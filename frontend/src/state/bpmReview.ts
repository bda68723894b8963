// BPM corrections: kept per file in local storage, applied to the analysed
// tracks while the track they were made for is unchanged, under any name of
// the file, and the beat grid regenerated for a corrected BPM.
import type { Track } from '../app/types';
import { fileOf } from '../set/sameFile';
import { acceptCategorical } from './categorical';
import { readItem, writeItem } from './storage';

export const KEY_BPM_CORRECTIONS = 'zelto_bpm_corrections_v1';
export const MIN_BPM = 20;
export const MAX_BPM = 300;
export const MAX_FIRST_BEAT_S = 900;
export const MAX_GRID_BEATS = 10_000;

export type GridMode = 'fixed' | 'flexible';

export interface CorrectionEntry {
  path: string;
  signature: string;
  bpm: number;
  firstBeat?: number;
  gridMode?: GridMode;
  confirmed?: true;
  /** The file the track's path led to, so that its other names find the entry. */
  fileId?: string;
}

export interface BpmRequest {
  path: string;
  bpm: number | null;
  confirm?: true;
  firstBeat?: number;
  gridMode?: GridMode;
}

export interface Beat {
  time: number;
  beat_in_bar?: number | null;
  strength?: number;
}

export interface TempoSection {
  start: number;
  end: number;
  bpm: number;
  confidence?: number;
}

export interface Rhythm {
  duration: number;
  beats: Beat[];
  tempo_map: TempoSection[];
  grid_mode?: string;
  meter?: number | string | null;
  meter_confidence?: number;
  confidence?: number;
  source?: string;
  complete?: boolean;
  waveform?: number[];
  [k: string]: unknown;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const round = (v: number, d: number) => Math.round(v * 10 ** d) / 10 ** d;

export function isValidBpm(v: unknown): v is number {
  return finite(v) && v >= MIN_BPM && v <= MAX_BPM;
}

/** Backslashes to "/", lower-cased for drive letters and network shares. */
export function normalizePathKey(path: string): string {
  const p = path.replace(/\\/g, '/');
  return /^[A-Za-z]:\//.test(p) || p.startsWith('//') ? p.toLowerCase() : p;
}

export function trackSignature(t: Track): string {
  const id = isObj(t.identity) ? t.identity : null;
  const parts: unknown[] = [
    finite(t.bpm) ? t.bpm : null,
    typeof t.bpm_source === 'string' ? t.bpm_source : '',
    t.bpm_ver ?? null,
    id && finite(id.size_bytes) ? id.size_bytes : null,
    id && finite(id.mtime_ns) ? id.mtime_ns : null,
  ];
  if (isObj(t.categorical)) {
    const engine = isObj(t.categorical.engine) ? t.categorical.engine : {};
    const model = isObj(engine.model) ? engine.model : {};
    parts.push(model.model_sha256 ?? null, model.manifest_sha256 ?? null, engine.runtime_revision ?? null);
  }
  return JSON.stringify(parts);
}

interface Review {
  originalBpm: number | null;
  originalSource: string;
}

const reviewOf = (t: Track) => (isObj(t.bpm_review) ? (t.bpm_review as unknown as Review) : null);

export function originalSource(t: Track): string {
  const r = reviewOf(t);
  const s = r ? r.originalSource : typeof t.bpm_source === 'string' ? t.bpm_source : '';
  return (s ?? '').replace(/^cache[-_]/, '');
}

export function originalBpm(t: Track): unknown {
  const r = reviewOf(t);
  return r ? r.originalBpm : t.bpm;
}

export function isEditable(t: Track, bpmSourceSetting: string): boolean {
  if (bpmSourceSetting !== 'audio') return false;
  const src = originalSource(t);
  return src === 'audio' || src.startsWith('audio_') || src.startsWith('zelto') || (src === 'error' && !isValidBpm(originalBpm(t)));
}

export function isCorrected(t: Track): boolean {
  return reviewOf(t) !== null || t.bpm_confirmed === true;
}

export function needsReview(t: Track): boolean {
  if (isCorrected(t)) return false;
  if (!isValidBpm(t.bpm)) return true;
  const alt = t.bpm_alt;
  return isValidBpm(alt) && (Math.abs(alt - 2 * t.bpm) <= 1 || Math.abs(alt - t.bpm / 2) <= 1);
}

export function isConfirmable(t: Track): boolean {
  return needsReview(t) && isValidBpm(t.bpm);
}

// ---- Storage ---------------------------------------------------------------------

export interface CorrectionStore {
  entries: Map<string, CorrectionEntry>;
  sessionOnly: boolean;
}

function readEntry(v: unknown): CorrectionEntry | null {
  if (!isObj(v) || typeof v.path !== 'string' || v.path.trim() === '' || typeof v.signature !== 'string' || !isValidBpm(v.bpm)) return null;
  if (v.firstBeat !== undefined && !(finite(v.firstBeat) && v.firstBeat >= 0 && v.firstBeat <= MAX_FIRST_BEAT_S)) return null;
  if (v.gridMode !== undefined && v.gridMode !== 'fixed' && v.gridMode !== 'flexible') return null;
  if (v.confirmed !== undefined && v.confirmed !== true) return null;
  const e: CorrectionEntry = { path: v.path, signature: v.signature, bpm: v.bpm };
  if (v.firstBeat !== undefined) e.firstBeat = v.firstBeat as number;
  if (v.gridMode !== undefined) e.gridMode = v.gridMode as GridMode;
  if (v.confirmed) e.confirmed = true;
  // Only a help to find the entry under another name: a bad one is left out.
  if (typeof v.fileId === 'string' && v.fileId !== '') e.fileId = v.fileId;
  return e;
}

export function loadCorrections(read: (k: string) => string | null = readItem): CorrectionStore {
  let raw: string | null;
  try {
    raw = read(KEY_BPM_CORRECTIONS);
  } catch {
    return { entries: new Map(), sessionOnly: true };
  }
  const entries = new Map<string, CorrectionEntry>();
  if (raw === null) return { entries, sessionOnly: false };
  try {
    const v = JSON.parse(raw) as unknown;
    if (!isObj(v) || v.version !== 1 || !Array.isArray(v.entries)) return { entries, sessionOnly: false };
    for (const item of v.entries) {
      const e = readEntry(item);
      if (e) entries.set(normalizePathKey(e.path), e);
    }
  } catch {
    /* unreadable JSON: no corrections */
  }
  return { entries, sessionOnly: false };
}

export function saveCorrections(store: CorrectionStore, write: (k: string, v: string) => boolean = writeItem): CorrectionStore {
  const ok = write(KEY_BPM_CORRECTIONS, JSON.stringify({ version: 1, entries: [...store.entries.values()] }));
  return ok ? store : { ...store, sessionOnly: true };
}

// ---- Rhythm regeneration -----------------------------------------------------------

function meterOf(r: Rhythm): number | null {
  const m = typeof r.meter === 'string' ? parseInt(r.meter, 10) : r.meter;
  return finite(m) && m > 0 ? m : null;
}

/** The rhythm for a new BPM, or null when it cannot be drawn. */
export function regenerateRhythm(r: Rhythm, oldBpm: number, newBpm: number, firstBeat?: number, gridMode?: GridMode): Rhythm | null {
  const ratio = newBpm / oldBpm;
  if (!Number.isFinite(ratio) || ratio <= 0 || !Array.isArray(r.beats) || r.beats.length === 0) return null;
  const doubling = Math.abs(ratio - 2) < 0.001;
  const halving = Math.abs(ratio - 0.5) < 0.001;
  const keeping = ratio === 1;
  const own: GridMode = r.grid_mode === 'flexible' ? 'flexible' : 'fixed';
  const mode: GridMode = gridMode ?? (doubling || halving || keeping ? own : 'fixed');
  const duration = r.duration;
  const first = r.beats[0].time;
  let times: number[] = [];
  let sections: TempoSection[] = [];
  let anchorIndex = 0;

  if (mode === 'fixed') {
    const period = 60 / newBpm;
    let t = firstBeat === undefined ? first : firstBeat - Math.floor(firstBeat / period) * period;
    while (t < duration && times.length < MAX_GRID_BEATS) {
      if (t >= 0) times.push(t);
      t += period;
    }
    if (times.length >= 2) sections = [{ start: times[0], end: times[times.length - 1], bpm: newBpm, confidence: 0 }];
  } else {
    let anchor = first;
    if (firstBeat !== undefined) {
      let best = 0;
      r.beats.forEach((b, i) => {
        if (Math.abs(b.time - firstBeat) < Math.abs(r.beats[best].time - firstBeat)) best = i;
      });
      anchorIndex = best;
      anchor = r.beats[best].time;
    }
    const shift = firstBeat === undefined ? 0 : firstBeat - anchor;
    const src = r.beats.map((b) => b.time);
    const double = ratio > 1.999 && ratio < 2.001;
    const half = ratio > 0.499 && ratio < 0.501;
    let scaled: number[];
    if (double) {
      scaled = [];
      src.forEach((t, i) => {
        scaled.push(t);
        if (i + 1 < src.length) scaled.push((t + src[i + 1]) / 2);
      });
    } else if (half) {
      scaled = src.filter((_, i) => i % 2 === anchorIndex % 2);
    } else {
      scaled = src.map((t) => anchor + (t - anchor) / ratio);
    }
    times = scaled.map((t) => t + shift).filter((t) => t >= 0 && t < duration);
    for (const s of r.tempo_map ?? []) {
      const start = double || half ? s.start : anchor + (s.start - anchor) / ratio;
      const end = double || half ? s.end : anchor + (s.end - anchor) / ratio;
      const a = Math.min(duration, Math.max(0, start + shift));
      const b = Math.min(duration, Math.max(0, end + shift));
      if (b <= a) continue;
      const bpm = round(s.bpm * ratio, 2);
      if (!isValidBpm(bpm)) return null;
      sections.push({ start: a, end: b, bpm, confidence: 0 });
    }
  }
  if (times.length < 8 || sections.length === 0) return null;

  const meter = meterOf(r);
  let numbers: Array<number | null>;
  if (!meter) numbers = times.map(() => null);
  else if (firstBeat !== undefined) {
    let nearest = 0;
    times.forEach((t, i) => {
      if (Math.abs(t - firstBeat) < Math.abs(times[nearest] - firstBeat)) nearest = i;
    });
    numbers = times.map((_, i) => ((((i - nearest) % meter) + meter) % meter) + 1);
  } else {
    const start = finite(r.beats[0].beat_in_bar) ? (r.beats[0].beat_in_bar as number) : 1;
    numbers = times.map((_, i) => ((start - 1 + i) % meter) + 1);
  }
  return {
    ...r,
    source: 'manual',
    confidence: 0,
    meter_confidence: 0,
    grid_mode: mode,
    beats: times.map((t, i) => ({ time: round(t, 4), beat_in_bar: numbers[i], strength: 0 })),
    tempo_map: sections,
  };
}

// ---- Applying and changing -----------------------------------------------------------

/**
 * Whether an entry still applies to the track: its signature is the
 * track's. Where the entry or the track does not name the file's size and
 * modification time (an entry kept from a build whose tracks did not, a
 * track that came by a road that does not), the rest of the signature must
 * hold, so that no correction is lost for want of them.
 */
function signatureHolds(e: CorrectionEntry, t: Track): boolean {
  const own = trackSignature(t);
  if (e.signature === own) return true;
  let kept: unknown;
  try {
    kept = JSON.parse(e.signature);
  } catch {
    return false;
  }
  const now = JSON.parse(own) as unknown[];
  if (!Array.isArray(kept) || kept.length !== now.length) return false;
  const named = (parts: unknown[]) => parts[3] !== null || parts[4] !== null;
  if (named(kept) && named(now)) return false;
  const rest = (parts: unknown[]) => JSON.stringify([...parts.slice(0, 3), ...parts.slice(5)]);
  return rest(kept) === rest(now);
}

/** The file each path leads to (normalised path → file), as the page knows it. */
export type FilesOfPaths = ReadonlyMap<string, string>;

const NO_FILES: FilesOfPaths = new Map();

// The file of a track's path: the one its record names, else the one known for its path.
const fileOfTrack = (t: Track, files: FilesOfPaths) => fileOf(t) ?? files.get(normalizePathKey(t.path));
const fileOfEntry = (key: string, e: CorrectionEntry, files: FilesOfPaths) => e.fileId ?? files.get(key);

/**
 * The key of a track's entry: the one made under its own path, else the one
 * made under another path of the same file, so that a correction is the
 * file's whatever name a set or a list gives it.
 */
function entryKeyOf(entries: ReadonlyMap<string, CorrectionEntry>, files: FilesOfPaths): (t: Track) => string | undefined {
  const byFile = new Map<string, string>();
  for (const [key, e] of entries) {
    const file = fileOfEntry(key, e, files);
    if (file !== undefined && !byFile.has(file)) byFile.set(file, key);
  }
  return (t) => {
    const own = normalizePathKey(t.path);
    if (entries.has(own)) return own;
    const file = fileOfTrack(t, files);
    return file === undefined ? undefined : byFile.get(file);
  };
}

export function applyCorrections(tracks: Track[], store: CorrectionStore, bpmSourceSetting: string, files: FilesOfPaths = NO_FILES): Track[] {
  if (bpmSourceSetting !== 'audio') return tracks;
  const keyOf = entryKeyOf(store.entries, files);
  return tracks.map((t) => {
    if (!t.path || !isEditable(t, bpmSourceSetting)) return t;
    const key = keyOf(t);
    const e = key === undefined ? undefined : store.entries.get(key);
    if (!e || !signatureHolds(e, t) || !isValidBpm(e.bpm)) return t;
    if (e.confirmed) return e.bpm === t.bpm ? { ...t, bpm_confirmed: true } : t;
    const out: Track = {
      ...t,
      bpm: e.bpm,
      bpm_source: 'manual',
      bpm_review: { originalBpm: finite(t.bpm) ? t.bpm : null, originalSource: typeof t.bpm_source === 'string' ? t.bpm_source : '' },
    };
    delete out.bpm_conf;
    if (isObj(t.fields)) out.fields = { ...t.fields, bpm: { state: 'resolved', value: e.bpm, source: 'manual', origin: { kind: 'manual' } } };
    if (isObj(t.rhythm) && isValidBpm(t.bpm)) {
      const r = regenerateRhythm(t.rhythm as unknown as Rhythm, t.bpm, e.bpm, e.firstBeat, e.gridMode);
      if (r) {
        out.rhythm = r;
        out.first_beat = r.beats[0].time;
      } else {
        delete out.rhythm;
        delete out.first_beat;
      }
    }
    if (Array.isArray(t.remaining_holes)) out.remaining_holes = (t.remaining_holes as unknown[]).filter((h) => h !== 'bpm');
    return out;
  });
}

/**
 * Applies change requests to the entries; analysed tracks are the
 * uncorrected ones. A file has one entry: a change made under one of its
 * names replaces (or a restore removes) the entry made under another.
 */
export function changeEntries(
  store: CorrectionStore,
  requests: BpmRequest[],
  analysed: Track[],
  bpmSourceSetting: string,
  files: FilesOfPaths = NO_FILES,
): { store: CorrectionStore; applied: number } {
  const byPath = new Map(analysed.filter((t) => t.path).map((t) => [normalizePathKey(t.path), t]));
  const entries = new Map(store.entries);
  let applied = 0;
  for (const r of requests) {
    const key = normalizePathKey(r.path);
    const t = byPath.get(key);
    if (!t || !isEditable(t, bpmSourceSetting)) continue;
    if (r.bpm !== null && !isValidBpm(r.bpm)) continue;
    const rhythm = isObj(t.rhythm) ? (t.rhythm as unknown as Rhythm) : null;
    if (r.firstBeat !== undefined && !(finite(r.firstBeat) && r.firstBeat >= 0 && rhythm && r.firstBeat < rhythm.duration)) continue;
    if (r.gridMode !== undefined && !rhythm) continue;
    const signature = trackSignature(t);
    const fileId = fileOfTrack(t, files);
    const prevKey = entryKeyOf(entries, files)(t);
    const prev = prevKey === undefined ? undefined : entries.get(prevKey);
    const dropFile = () => {
      for (const [k, e] of [...entries]) if (k === key || (fileId !== undefined && fileOfEntry(k, e, files) === fileId)) entries.delete(k);
    };
    const put = (e: CorrectionEntry) => {
      dropFile();
      entries.set(key, fileId === undefined ? e : { ...e, fileId });
    };
    applied++;
    if (r.bpm === null) {
      dropFile();
      continue;
    }
    if (r.confirm) {
      if (r.bpm === t.bpm) put({ path: t.path, signature, bpm: r.bpm, confirmed: true });
      continue;
    }
    const valid = prev && signatureHolds(prev, t) ? prev : undefined;
    const firstBeat = r.firstBeat ?? valid?.firstBeat;
    const gridMode = r.gridMode ?? valid?.gridMode;
    if (r.bpm === t.bpm && firstBeat === undefined && gridMode === undefined) {
      dropFile();
      continue;
    }
    const e: CorrectionEntry = { path: t.path, signature, bpm: r.bpm };
    if (firstBeat !== undefined) e.firstBeat = firstBeat;
    if (gridMode !== undefined) e.gridMode = gridMode;
    put(e);
  }
  return { store: { ...store, entries }, applied };
}

/** A typed BPM: digits, an optional point or comma and one or two decimals, 20 to 300. */
export function parseManualBpm(text: string): number | null {
  const t = text.trim().replace(',', '.');
  if (!/^\d+(\.\d{1,2})?$/.test(t)) return null;
  const v = Number(t);
  return isValidBpm(v) ? v : null;
}

export const halfOf = (bpm: number) => round(bpm * 0.5, 2);
export const doubleOf = (bpm: number) => round(bpm * 2, 2);

export function hasAcceptedCategorical(t: Track): boolean {
  return acceptCategorical(t.categorical) !== null;
}
