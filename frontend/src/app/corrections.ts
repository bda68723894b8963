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
import { getState, setState, subscribe, useApp } from './store';
import { followCorrections } from '../set/workingSet';
import { filesOfPaths, recordsByFile } from '../set/sameFile';
import { updateWorkingSet } from '../set/sideActions';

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

/**
 * The working set follows the corrected tracks whenever they change, by any
 * road (the BPM review, a restore, the BPM source setting): every entry and
 * left-out track of a corrected track's file (any of its paths) takes its
 * values, and the transitions are relabelled (set/workingSet.ts). Returns
 * the way to stop following.
 */
export function followCorrectionsInWorkingSet(): () => void {
  let seenTracks: Track[] | null = null;
  let seenGroups: unknown = null;
  const follow = () => {
    const s = getState();
    const tracks = correctedTracks();
    if (tracks === seenTracks && s.dedupGroups === seenGroups) return;
    seenTracks = tracks;
    seenGroups = s.dedupGroups;
    const correctedOf = recordsByFile(tracks, filesOfPaths(s.dedupGroups));
    updateWorkingSet((ws) => followCorrections(ws, correctedOf));
  };
  follow();
  return subscribe(follow);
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
