// The BPM corrections of the page: loaded at start-up, applied to the
// analysed tracks whenever they are shown, changed by the BPM review. A
// correction is the file's: every road by which tracks enter the page (an
// analysis, an AI client's job opened or repeated) passes the one lookup
// below, which finds it under any name of the file, by the file each
// delivered track names and the duplicate grouping's.
import {
  applyCorrections,
  changeEntries,
  loadCorrections,
  saveCorrections,
  type BpmRequest,
  type FilesOfPaths,
} from '../state/bpmReview';
import type { AppState, Track } from './types';
import { getState, setState, useApp } from './store';
import { filesOfPaths, recordsByFile, type RecordOf } from '../set/sameFile';

export function loadStoredCorrections(): void {
  setState({ bpmCorrections: loadCorrections() });
}

let files: { tracks: Track[]; groups: unknown; map: FilesOfPaths } | null = null;

/** The file each path leads to, as the analysed tracks and the duplicate groups name it. */
function filesOf(tracks: Track[], groups: unknown): FilesOfPaths {
  if (!files || files.tracks !== tracks || files.groups !== groups) files = { tracks, groups, map: filesOfPaths(groups, tracks) };
  return files.map;
}

let memo: { tracks: Track[]; corrections: unknown; source: string; groups: unknown; out: Track[] } | null = null;

function corrected(tracks: Track[], corrections: AppState['bpmCorrections'], source: string, groups: unknown): Track[] {
  if (!memo || memo.tracks !== tracks || memo.corrections !== corrections || memo.source !== source || memo.groups !== groups)
    memo = { tracks, corrections, source, groups, out: applyCorrections(tracks, corrections, source, filesOf(tracks, groups)) };
  return memo.out;
}

/**
 * The analysed tracks with the corrections applied (by the BPM source
 * setting): what the configuration, its previews and the generated set use.
 * The same list is returned until the tracks, the corrections or the setting
 * change, so its identity marks a new list of tracks.
 */
export function correctedTracks(): Track[] {
  const s = getState();
  return corrected(s.analyzedTracks, s.bpmCorrections, s.input.settings.bpmSource, s.dedupGroups);
}

export function useCorrectedTracks(): Track[] {
  const tracks = useApp((s) => s.analyzedTracks);
  const corrections = useApp((s) => s.bpmCorrections);
  const source = useApp((s) => s.input.settings.bpmSource);
  const groups = useApp((s) => s.dedupGroups);
  return corrected(tracks, corrections, source, groups);
}

let lookup: { tracks: Track[]; groups: unknown; of: RecordOf<Track> } | null = null;

/**
 * Each path's corrected track: the one of that path, else the one of another
 * path of the same file. The same function is returned until the corrected
 * tracks or the groups change.
 */
export function correctedRecordOf(): RecordOf<Track> {
  const tracks = correctedTracks();
  const s = getState();
  if (!lookup || lookup.tracks !== tracks || lookup.groups !== s.dedupGroups)
    lookup = { tracks, groups: s.dedupGroups, of: recordsByFile(tracks, filesOf(s.analyzedTracks, s.dedupGroups)) };
  return lookup.of;
}

/** Applies BPM change requests; returns how many were applied. */
export function requestBpmChange(requests: BpmRequest[]): number {
  const s = getState();
  if (s.setGenerating || s.updateNoticeShown) return 0;
  const { store, applied } = changeEntries(
    s.bpmCorrections,
    requests,
    s.analyzedTracks,
    s.input.settings.bpmSource,
    filesOf(s.analyzedTracks, s.dedupGroups),
  );
  if (applied === 0) return 0;
  setState({ bpmCorrections: saveCorrections(store) });
  return applied;
}
