// Which paths are one file, and the record each path's file has. A file
// reached by several paths (a link and its target, hard links) is one track:
// each delivered track names the file its path leads to (`file_id`), and so
// does each variant of the duplicate grouping, so that what the DJ corrects
// for the file reaches every one of its paths, whatever name a set or a list
// gives it: the set's entries and left-out tracks, and every duplicate
// variant that is shown.

import type { TrackLike } from './harmonic';

/** Paths compared with "/" separators; drive-letter and network paths ignore case. */
export function comparablePath(path: string): string {
  const p = path.replace(/\\/g, '/');
  return /^[A-Za-z]:\//.test(p) || p.startsWith('//') ? p.toLowerCase() : p;
}

/**
 * The file a record names for its path (`file_id`), when it names one, with
 * the file's size and modification time when the record has them: a file
 * removed and another made in its place (which may be given the same
 * `file_id`) is another file.
 */
export function fileOf(record: unknown): string | undefined {
  if (!record || typeof record !== 'object') return undefined;
  const { file_id: file, size, mtime } = record as { file_id?: unknown; size?: unknown; mtime?: unknown };
  if (typeof file !== 'string' || file === '') return undefined;
  const number = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
  return `${file}|${number(size)}|${number(mtime)}`;
}

/**
 * The file each path leads to, as the records (the delivered tracks) and the
 * variants of the duplicate groups name it.
 */
export function filesOfPaths(groups: unknown, records: readonly unknown[] = []): Map<string, string> {
  const out = new Map<string, string>();
  const add = (r: unknown) => {
    const path = r && typeof r === 'object' ? (r as { path?: unknown }).path : undefined;
    const file = fileOf(r);
    if (typeof path === 'string' && path !== '' && file !== undefined) out.set(comparablePath(path), file);
  };
  for (const g of Array.isArray(groups) ? groups : []) {
    const variants = g && typeof g === 'object' ? (g as { variants?: unknown }).variants : undefined;
    for (const v of Array.isArray(variants) ? variants : []) add(v);
  }
  for (const r of records) add(r);
  return out;
}

/** A path's record among `records`: the one of that path, else one of another path of the same file. */
export type RecordOf<T> = (path: unknown) => T | undefined;

export function recordsByFile<T extends TrackLike>(records: readonly T[], files: ReadonlyMap<string, string>): RecordOf<T> {
  const byPath = new Map<string, T>();
  const byFile = new Map<string, T>();
  for (const r of records) {
    if (typeof r.path !== 'string' || r.path === '') continue;
    const key = comparablePath(r.path);
    if (!byPath.has(key)) byPath.set(key, r);
    const file = files.get(key);
    if (file !== undefined && !byFile.has(file)) byFile.set(file, r);
  }
  return (path) => {
    if (typeof path !== 'string' || path === '') return undefined;
    const key = comparablePath(path);
    const own = byPath.get(key);
    if (own) return own;
    const file = files.get(key);
    return file === undefined ? undefined : byFile.get(file);
  };
}

/** The fields a record takes from its file's corrected track (the BPM review's). */
export const FOLLOWED = ['bpm', 'bpm_source', 'bpm_review', 'bpm_conf', 'rhythm', 'first_beat', 'fields', 'remaining_holes'] as const;

/** Equal as JSON values: members in any order, an undefined member counts as absent. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((v, i) => sameJson(v, b[i]));
  }
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  const keys = Object.keys(ra).filter((k) => ra[k] !== undefined);
  if (keys.length !== Object.keys(rb).filter((k) => rb[k] !== undefined).length) return false;
  return keys.every((k) => sameJson(ra[k], rb[k]));
}

// Records already found to hold the followed fields of a corrected record,
// so that a set checked on every edit compares each pair once.
const holds = new WeakMap<object, object>();

/**
 * The record with the followed fields of `corrected` (those it lacks
 * removed), or the record itself when none of them differs.
 */
export function takeCorrected<T extends TrackLike>(record: T, corrected: TrackLike): T {
  if (holds.get(record) === corrected) return record;
  const rec = record as Record<string, unknown>;
  if (FOLLOWED.every((k) => sameJson(rec[k], corrected[k]))) {
    holds.set(record, corrected);
    return record;
  }
  const next: Record<string, unknown> = { ...rec };
  for (const k of FOLLOWED) {
    if (corrected[k] === undefined) delete next[k];
    else next[k] = corrected[k];
  }
  holds.set(next, corrected);
  return next as T;
}

/**
 * The corrected analysed tracks (a `bpm_review` and a BPM within 20..300),
 * found by any path of their file.
 */
export function reviewedRecords(analysed: readonly TrackLike[], groups: unknown = []): RecordOf<TrackLike> {
  const reviewed = analysed.filter(
    (t) => t.bpm_review !== undefined && t.bpm_review !== null && typeof t.bpm === 'number' && t.bpm >= 20 && t.bpm <= 300,
  );
  return recordsByFile(reviewed, filesOfPaths(groups, analysed));
}

/** The record as its file was corrected, or the record itself. */
export function withReview<T extends TrackLike>(t: T, reviewed: RecordOf<TrackLike>): T {
  const c = reviewed(t.path);
  return c ? takeCorrected(t, c) : t;
}

/**
 * The duplicate groups with every variant of a corrected file showing the
 * correction, whichever of the file's paths it is (a hard link listed as a
 * duplicate of its corrected target). What lists duplicates (the results,
 * the tracks outside the set) reads them through this; the same list comes
 * back when no variant changes.
 */
export function correctedGroups(groups: unknown, analysed: readonly TrackLike[]): unknown[] {
  const list = Array.isArray(groups) ? groups : [];
  const reviewed = reviewedRecords(analysed, list);
  let changed = false;
  const out = list.map((g) => {
    const variants = g && typeof g === 'object' ? (g as { variants?: unknown }).variants : undefined;
    if (!Array.isArray(variants)) return g;
    let own = false;
    const next = variants.map((v) => {
      if (!v || typeof v !== 'object' || typeof (v as TrackLike).path !== 'string') return v;
      const w = withReview(v as TrackLike, reviewed);
      if (w !== v) own = true;
      return w;
    });
    if (!own) return g;
    changed = true;
    return { ...(g as object), variants: next };
  });
  return changed ? out : list;
}
