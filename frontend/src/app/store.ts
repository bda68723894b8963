// The one application state of the page, with a subscription hook for the
// screens. Updates are merged shallowly and notify every subscriber.
import { useEffect, useRef, useState } from 'preact/hooks';
import { analysisDefaults, defaultAppSettings } from '../state/settings';
import { emptyPolicy } from '../state/connectors';
import type { AppState } from './types';
import { DEFAULT_SET_CONFIG } from '../set/setConfig';
import { emptyWorkingSet } from '../set/workingSet';
import { initialSideState } from '../set/sideState';
import { insideShell } from '../bridge/shell';

export function initialState(): AppState {
  const settings = defaultAppSettings();
  return {
    stage: 'idle',
    folder: null,
    playlistSource: null,
    analyzedTracks: [],
    catalogInsight: null,
    analysisLog: [],
    removed: 0,
    totalFiles: 0,
    analyzedCount: 0,
    failedCount: 0,
    failedFiles: [],
    dedupGroups: [],
    progress: { current: 0, total: 0, name: '' },
    configureDismissed: false,
    popup: null,
    toasts: [],
    noticesShown: [],
    input: { folder: null, recursive: false, forceReanalyze: false, settings: analysisDefaults(settings) },
    inputRevision: 0,
    trustTags: settings.trustTagsByDefault,
    currentOperation: null,
    runEpoch: 0,
    settings,
    failureNotice: null,
    tracks: [],
    rejectedTracks: [],
    playlistName: '',
    exportFolder: null,
    lastExportPath: null,
    lastExportFormat: null,
    workingSetVersion: 0,
    announcement: null,
    aiJobScreen: false,
    workingSet: emptyWorkingSet(),
    setMode: settings.defaultSetMode,
    setConfig: { ...DEFAULT_SET_CONFIG },
    side: initialSideState(insideShell()),
    connectorStatuses: {},
    connectorPolicy: { platform: 'windows', policy: emptyPolicy() },
    consentPrompt: null,
    connectorEntries: [],
    failureCode: null,
    cancelInFlight: false,
    preparing: false,
    analysisBusy: false,
    setGenerating: false,
    failureReport: null,
    bpmCorrections: { entries: new Map(), sessionOnly: false },
    updateNoticeShown: false,
  };
}

type Listener = () => void;
let state: AppState = initialState();
const listeners = new Set<Listener>();

export function getState(): AppState {
  return state;
}

export function setState(patch: Partial<AppState> | ((s: AppState) => Partial<AppState>)): void {
  const next = typeof patch === 'function' ? patch(state) : patch;
  state = { ...state, ...next };
  for (const l of [...listeners]) l();
}

/** Back to the initial state (tests). */
export function resetState(next: AppState = initialState()): void {
  state = next;
  for (const l of [...listeners]) l();
}

export function subscribe(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** The selected part of the state; re-renders when it changes. */
export function useApp<T>(select: (s: AppState) => T): T {
  const latest = useRef(select);
  latest.current = select;
  const [, setTick] = useState(0);
  useEffect(() => {
    let seen = latest.current(state);
    return subscribe(() => {
      const next = latest.current(state);
      if (!Object.is(next, seen)) {
        seen = next;
        setTick((t) => t + 1);
      }
    });
  }, []);
  return select(state);
}
