// Actions of the set side: the working set, the set configuration and mode,
// the export history, all through the page's one store (app/store.ts).

import { getState, setState, subscribe } from '../app/store';
import { correctedRecordOf } from '../app/corrections';
import { readItem, removeItem, writeItem } from '../state/storage';
import { addHistoryEntry, HISTORY_KEY, type HistoryEntry } from './exportLogic';
import { loadSetConfig, saveSetConfig, SET_MODES, type SetConfig, type SetMode, type StorageLike } from './setConfig';
import type { SideState } from './sideState';
import type { Track } from '../app/types';
import { followCorrections, invalidateWorkingSet, resetWorkingSet, type RejectedEntry, type SetEntry, type WorkingSet } from './workingSet';
import { onProjectReset } from '../app/project';

export const storageAdapter: StorageLike = {
  getItem: (k) => readItem(k),
  setItem: (k, v) => {
    if (!writeItem(k, v)) throw new Error('storage_unavailable');
  },
  removeItem: (k) => void removeItem(k),
};

export function patchSide(patch: Partial<SideState> | ((s: SideState) => Partial<SideState>)): void {
  setState((s) => ({ side: { ...s.side, ...(typeof patch === 'function' ? patch(s.side) : patch) } }));
}

/**
 * Puts a working set in the page, keeping the older mirror fields in step.
 * Every road passes here (a generation, an AI job's result, an edit): the
 * set's entries and left-out tracks take the DJ's corrections of their files
 * on the way in, and the transitions around a corrected entry are relabelled,
 * so nothing shows or exports a tempo the DJ has corrected.
 */
export function setWorkingSet(ws: WorkingSet): void {
  put(followCorrections(ws, correctedRecordOf()));
}

function put(ws: WorkingSet): void {
  setState({ workingSet: ws, tracks: ws.tracks as Track[], rejectedTracks: ws.rejected as Track[], workingSetVersion: ws.revision });
}

/**
 * The working set follows the corrected tracks whenever they change, by any
 * road (the BPM review, a restore, the BPM source setting, new duplicate
 * groups). Returns the way to stop following.
 */
export function followCorrectionsInWorkingSet(): () => void {
  let seen: unknown = null;
  const follow = () => {
    const of = correctedRecordOf();
    if (of === seen) return;
    seen = of;
    const ws = getState().workingSet;
    const after = followCorrections(ws, of);
    if (after !== ws) put(after);
  };
  follow();
  return subscribe(follow);
}

export function updateWorkingSet(change: (ws: WorkingSet) => WorkingSet): void {
  const before = getState().workingSet;
  const after = change(before);
  if (after !== before) setWorkingSet(after);
}

export function resetWorkingSetTo(ordered: SetEntry[], rejected: RejectedEntry[]): void {
  setWorkingSet(resetWorkingSet(getState().workingSet, ordered, rejected));
}

export function setSetConfig(config: SetConfig): void {
  saveSetConfig(storageAdapter, config);
  setState({ setConfig: config });
}

export function setSetMode(mode: SetMode): void {
  if (SET_MODES.includes(mode)) setState({ setMode: mode });
}

export function recordHistory(entry: HistoryEntry): void {
  const next = addHistoryEntry(getState().side.history, entry);
  if (next === getState().side.history) return;
  writeItem(HISTORY_KEY, JSON.stringify(next));
  patchSide({ history: next });
}

export function clearExportHistory(): void {
  removeItem(HISTORY_KEY);
  patchSide({ history: [] });
}

/** Start-up of the set side: configuration, mode and export history. */
export function loadSetSide(loadHistory: (s: StorageLike) => HistoryEntry[]): void {
  onProjectReset(() => {
    setWorkingSet(invalidateWorkingSet(getState().workingSet));
    patchSide({ exportFailure: null, restoreFailure: null, listResult: null });
  });
  const { settings } = getState();
  const config = loadSetConfig(storageAdapter, settings.defaultUseCrowdPsychology);
  setState({ setConfig: config, setMode: settings.defaultSetMode });
  patchSide({ history: loadHistory(storageAdapter) });
}

