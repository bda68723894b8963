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

const FOLLOWED = ['bpm', 'bpm_source', 'bpm_review', 'bpm_conf', 'rhythm', 'first_beat', 'fields', 'remaining_holes'] as const;

/** Set tracks take the corrected values of the same path. */
export function followCorrections<T extends { path?: unknown }>(setTracks: T[], corrected: Track[]): T[] {
  const byPath = new Map(corrected.map((t) => [t.path, t]));
  let changed = false;
  const out = setTracks.map((st) => {
    const c = typeof st.path === 'string' ? byPath.get(st.path) : undefined;
    if (!c) return st;
    const rec = st as unknown as Record<string, unknown>;
    if (FOLLOWED.every((k) => JSON.stringify(rec[k]) === JSON.stringify(c[k]))) return st;
    changed = true;
    const next: Record<string, unknown> = { ...rec };
    for (const k of FOLLOWED) {
      if (c[k] === undefined) delete next[k];
      else next[k] = c[k];
    }
    return next as unknown as T;
  });
  return changed ? out : setTracks;
}

/** Applies BPM change requests; returns how many were applied. */
export function requestBpmChange(requests: BpmRequest[]): number {
  const s = getState();
  if (s.setGenerating || s.updateNoticeShown) return 0;
  const { store, applied } = changeEntries(s.bpmCorrections, requests, s.analyzedTracks, s.input.settings.bpmSource);
  if (applied === 0) return 0;
  setState({ bpmCorrections: saveCorrections(store) });
  const tracks = followCorrections(getState().tracks, correctedTracks());
  if (tracks !== getState().tracks) setState({ tracks });
  return applied;
}
