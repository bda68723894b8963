// The working set: the ordered tracks the set view edits, the tracks the
// generation left out, and every track that was ever in either (the pool).
// All operations are pure: they take a set and give the next one. Every edit
// renumbers positions and relabels transitions locally (harmonic.ts).

import { isHarmonicallyUsable, transitionBetween, type Quality, type TrackLike } from './harmonic';
import { takeCorrected } from './sameFile';

export interface SetEntry extends TrackLike {
  path: string;
  position: number;
  title: string;
  bpm: number;
  camelot: string;
  energy: number;
  transition: string;
  quality: Quality | string;
}

export interface RejectedEntry extends TrackLike {
  path: string;
  reason?: string;
}

export interface WorkingSet {
  tracks: SetEntry[];
  rejected: RejectedEntry[];
  present: boolean;
  revision: number;
  pool: TrackLike[];
}

export const emptyWorkingSet = (): WorkingSet => ({ tracks: [], rejected: [], present: false, revision: 0, pool: [] });

/** Unique by path: a path keeps its first position and the last record given for it. */
export function uniqueByPath<T extends { path?: unknown }>(list: T[]): T[] {
  const order: string[] = [];
  const byPath = new Map<string, T>();
  for (const item of list) {
    const key = String(item.path ?? '');
    if (!byPath.has(key)) order.push(key);
    byPath.set(key, item);
  }
  return order.map((k) => byPath.get(k) as T);
}

const KEPT_QUALITIES = new Set(['perfect', 'acceptable', 'forced']);

function relabel(tracks: SetEntry[], keepGenerated: boolean): SetEntry[] {
  return tracks.map((t, i) => {
    if (i === 0) return { ...t, position: 1, quality: '', transition: '' };
    if (keepGenerated && KEPT_QUALITIES.has(String(t.quality))) return { ...t, position: i + 1 };
    return { ...t, position: i + 1, ...transitionBetween(tracks[i - 1], t) };
  });
}

function poolWith(pool: TrackLike[], more: TrackLike[]): TrackLike[] {
  return uniqueByPath([...pool, ...more]);
}

export function resetWorkingSet(ws: WorkingSet, ordered: SetEntry[], rejected: RejectedEntry[]): WorkingSet {
  const tracks = relabel(uniqueByPath(ordered), true);
  const inSet = new Set(tracks.map((t) => t.path));
  const left = uniqueByPath(rejected).filter((r) => !inSet.has(r.path));
  return { tracks, rejected: left, present: true, revision: ws.revision + 1, pool: poolWith(ws.pool, [...tracks, ...left]) };
}

export function updateTracks(ws: WorkingSet, next: SetEntry[]): WorkingSet {
  const tracks = relabel(uniqueByPath(next), false);
  const inSet = new Set(tracks.map((t) => t.path));
  return {
    tracks,
    rejected: ws.rejected.filter((r) => !inSet.has(r.path)),
    present: ws.present || tracks.length > 0,
    revision: ws.revision + 1,
    pool: poolWith(ws.pool, tracks),
  };
}

/** A fresh set entry from a track record, with the defaults an added track starts from. */
export function entryFromTrack(track: TrackLike): SetEntry {
  return {
    ...track,
    path: String(track.path ?? ''),
    position: 0,
    title: typeof track.title === 'string' && track.title !== '' ? track.title : 'Sin título',
    bpm: typeof track.bpm === 'number' ? track.bpm : 0,
    camelot: typeof track.camelot === 'string' ? track.camelot : '',
    energy: track.energy as number,
    transition: '',
    quality: '',
  };
}

const canEnter = (ws: WorkingSet, track: TrackLike): boolean =>
  isHarmonicallyUsable(track) && !ws.tracks.some((t) => t.path === track.path);

export function addTrack(ws: WorkingSet, track: TrackLike): WorkingSet {
  if (!canEnter(ws, track)) return ws;
  return updateTracks(ws, [...ws.tracks, entryFromTrack(track)]);
}

export function removeTrack(ws: WorkingSet, path: string): WorkingSet {
  if (!ws.tracks.some((t) => t.path === path)) return ws;
  return updateTracks(ws, ws.tracks.filter((t) => t.path !== path));
}

export function replaceTrack(ws: WorkingSet, path: string, track: TrackLike): WorkingSet {
  const at = ws.tracks.findIndex((t) => t.path === path);
  if (at < 0 || !canEnter(ws, track)) return ws;
  const next = [...ws.tracks];
  next[at] = entryFromTrack(track);
  return updateTracks(ws, next);
}

export function reorderTrack(ws: WorkingSet, from: number, to: number): WorkingSet {
  const n = ws.tracks.length;
  if (from < 0 || from >= n || !Number.isInteger(from)) return ws;
  const target = Math.max(0, Math.min(n - 1, to));
  if (target === from) return ws;
  const next = [...ws.tracks];
  const [moved] = next.splice(from, 1);
  next.splice(target, 0, moved);
  return updateTracks(ws, next);
}

export function clearWorkingSet(ws: WorkingSet): WorkingSet {
  return { ...ws, tracks: [], present: true, revision: ws.revision + 1 };
}

export function invalidateWorkingSet(ws: WorkingSet): WorkingSet {
  return { tracks: [], rejected: [], present: false, revision: ws.revision + 1, pool: [] };
}

const validTempo = (bpm: unknown): boolean => typeof bpm === 'number' && Number.isFinite(bpm) && bpm >= 20 && bpm <= 300;

/**
 * Entries and left-out tracks follow the corrected tracks of their file
 * (`correctedOf` finds it by path, any path of the file). The set's
 * transitions are relabelled when an entry changed. A track that the change
 * leaves without a tempo (a typed BPM restored on a track that waits for
 * one) can be in no set: it leaves the set and the left-out list, and counts
 * again where such tracks count.
 */
export function followCorrections(ws: WorkingSet, correctedOf: (path: unknown) => TrackLike | undefined): WorkingSet {
  const follow = <T extends TrackLike>(list: T[]) => {
    let changed = false;
    const out: T[] = [];
    for (const t of list) {
      const c = correctedOf(t.path);
      const next = c ? takeCorrected(t, c) : t;
      if (next === t) {
        out.push(t);
        continue;
      }
      changed = true;
      if (validTempo(next.bpm) && isHarmonicallyUsable(next)) out.push(next);
    }
    return changed ? out : list;
  };
  const tracks = follow(ws.tracks);
  const rejected = follow(ws.rejected);
  if (tracks === ws.tracks && rejected === ws.rejected) return ws;
  if (tracks === ws.tracks) return { ...ws, rejected, revision: ws.revision + 1 };
  return updateTracks({ ...ws, rejected }, tracks);
}
