// The BPM corrections of the page: loaded at start-up, applied to the
// analysed tracks whenever they are shown, changed by the BPM review.
import {
  applyCorrections,
  changeEntries,
  loadCorrections,
  saveCorrections,
  type BpmRequest,
} from '../state/bpmReview';
import type { AppState, Track } from './types';
import { getState, setState, useApp } from './store';
import { filesOfPaths, recordsByFile, type RecordOf } from '../set/sameFile';

export function loadStoredCorrections(): void {
  setState({ bpmCorrections: loadCorrections() });
}

let memo: { tracks: Track[]; corrections: unknown; source: string; out: Track[] } | null = null;

function corrected(tracks: Track[], corrections: AppState['bpmCorrections'], source: string): Track[] {
  if (!memo || memo.tracks !== tracks || memo.corrections !== corrections || memo.source !== source)
    memo = { tracks, corrections, source, out: applyCorrections(tracks, corrections, source) };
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
  return corrected(s.analyzedTracks, s.bpmCorrections, s.input.settings.bpmSource);
}

export function useCorrectedTracks(): Track[] {
  const tracks = useApp((s) => s.analyzedTracks);
  const corrections = useApp((s) => s.bpmCorrections);
  const source = useApp((s) => s.input.settings.bpmSource);
  return corrected(tracks, corrections, source);
}

let lookup: { tracks: Track[]; groups: unknown; of: RecordOf<Track> } | null = null;

/**
 * Each path's corrected track: the one of that path, else the one of another
 * path of the same file (the duplicate grouping's `file_id`). The same
 * function is returned until the corrected tracks or the groups change.
 */
export function correctedRecordOf(): RecordOf<Track> {
  const tracks = correctedTracks();
  const groups = getState().dedupGroups;
  if (!lookup || lookup.tracks !== tracks || lookup.groups !== groups)
    lookup = { tracks, groups, of: recordsByFile(tracks, filesOfPaths(groups)) };
  return lookup.of;
}

/** Applies BPM change requests; returns how many were applied. */
export function requestBpmChange(requests: BpmRequest[]): number {
  const s = getState();
  if (s.setGenerating || s.updateNoticeShown) return 0;
  const { store, applied } = changeEntries(s.bpmCorrections, requests, s.analyzedTracks, s.input.settings.bpmSource);
  if (applied === 0) return 0;
  setState({ bpmCorrections: saveCorrections(store) });
  return applied;
}
