// Which paths are one file, and the record each path's file has. A file
// reached by several paths (a link and its target, hard links) is one track:
// the duplicate grouping names it in each such variant (`file_id`), so that
// what the DJ corrects for the file reaches every one of its paths.

import type { TrackLike } from './harmonic';

/** Paths compared with "/" separators; drive-letter and network paths ignore case. */
export function comparablePath(path: string): string {
  const p = path.replace(/\\/g, '/');
  return /^[A-Za-z]:\//.test(p) || p.startsWith('//') ? p.toLowerCase() : p;
}

/** The file each variant path of the duplicate groups leads to, when the grouping named it. */
export function filesOfPaths(groups: unknown): Map<string, string> {
  const out = new Map<string, string>();
  for (const g of Array.isArray(groups) ? groups : []) {
    const variants = g && typeof g === 'object' ? (g as { variants?: unknown }).variants : undefined;
    for (const v of Array.isArray(variants) ? variants : []) {
      if (!v || typeof v !== 'object') continue;
      const { path, file_id: file } = v as { path?: unknown; file_id?: unknown };
      if (typeof path === 'string' && path !== '' && typeof file === 'string' && file !== '') out.set(comparablePath(path), file);
    }
  }
  return out;
}

/** A path's record among `records`: the one of that path, else one of another path of the same file. */
export type RecordOf<T> = (path: unknown) => T | undefined;

export function recordsByFile<T extends TrackLike>(records: readonly T[], files: Map<string, string>): RecordOf<T> {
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
