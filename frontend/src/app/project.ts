// The analysis input with its revision, the project reset, choosing a folder,
// opening analysed tracks as the project, and the settings operations the
// screens share.
import { invoke, parseReply } from '../bridge/invoke';
import { catalogTracks } from '../state/analysisRun';
import {
  KEY_ANALYSIS_GUIDANCE,
  KEY_SCAN_RECURSIVE,
  KEY_TRUST_TAGS,
  analysisDefaults,
  saveAppSettings,
  type AnalysisSettings,
  type AppSettings,
} from '../state/settings';
import { writeItem } from '../state/storage';
import { setPopup } from './actions';
import { getState, setState } from './store';
import type { AnalysisInput, PlaylistSource, Track } from './types';

/** The identity of an analysis input; a change of it bumps the revision. */
export function inputIdentity(input: AnalysisInput): string {
  const s = input.settings;
  const engine = s.audioEngine || 'wendra';
  const someNonAudio = [s.bpmSource, s.keySource, s.energySource].some((x) => x !== 'audio');
  return JSON.stringify([
    input.folder,
    input.recursive,
    input.forceReanalyze,
    s.targetSoftware,
    s.preparationSource,
    s.bpmSource,
    s.keySource,
    s.energySource,
    someNonAudio && s.trustPreparedMetadata,
    engine,
    engine === 'categorical' ? s.modelDirectory ?? null : null,
  ]);
}

/** Replaces the input; returns whether the revision went up. */
export function replaceInput(next: AnalysisInput, force = false): boolean {
  const { input, inputRevision } = getState();
  const bump = force || inputIdentity(next) !== inputIdentity(input);
  setState({ input: next, inputRevision: bump ? inputRevision + 1 : inputRevision });
  return bump;
}

// Hooks the set side registers (working set invalidation and the like).
const resetHooks: Array<() => void> = [];
export function onProjectReset(hook: () => void): void {
  resetHooks.push(hook);
}

// The analysis controller registers how a current operation is stopped.
let stopOperation: () => Promise<void> = async () => {};
export function setOperationStopper(fn: () => Promise<void>): void {
  stopOperation = fn;
}

export function resetProject(folder: string | null, bump = true, playlistSource: PlaylistSource | null = null): void {
  const s = getState();
  if (bump) replaceInput({ ...s.input, folder }, true);
  setState((st) => ({ runEpoch: st.runEpoch + 1 }));
  if (s.consentPrompt) {
    const sessionId = s.consentPrompt.summary.session_id;
    setState({ consentPrompt: null, currentOperation: null });
    invoke('discard_prepared_analysis', { sessionId }).catch(() => {});
  } else if (s.currentOperation) {
    stopOperation().catch(() => {});
  }
  for (const hook of resetHooks) {
    try {
      hook();
    } catch (e) {
      console.error(e);
    }
  }
  setState((st) => ({
    analyzedTracks: [],
    catalogInsight: null,
    analysisLog: [],
    removed: 0,
    totalFiles: 0,
    analyzedCount: 0,
    failedCount: 0,
    failedFiles: [],
    dedupGroups: [],
    tracks: [],
    rejectedTracks: [],
    workingSetVersion: st.workingSetVersion + 1,
    playlistName: '',
    exportFolder: null,
    lastExportPath: null,
    lastExportFormat: null,
    progress: { current: 0, total: 0, name: '' },
    folder,
    stage: folder ? 'folder' : 'idle',
    playlistSource: folder ? playlistSource : null,
    failureNotice: st.folder === folder ? st.failureNotice : null,
  }));
  const popup = getState().popup;
  if (bump || (popup !== 'settings' && popup !== 'source-guide')) setPopup(null);
}

/**
 * Opens tracks analysed elsewhere (an AI client's job) as the project of
 * `folder`: the project is reset, the tracks become the analysed ones, with
 * the catalogue's statistics (the local ones when the engine gives none).
 */
export async function loadProject(tracks: Track[], folder: string): Promise<void> {
  let insight: Record<string, unknown> | null = null;
  try {
    const r = parseReply<Record<string, unknown>>(await invoke('analyze_catalog', { tracksJson: JSON.stringify({ tracks: catalogTracks(tracks) }) }));
    if (r && typeof r.total_tracks === 'number' && r.camelot_distribution) insight = r;
  } catch {
    insight = null;
  }
  if (!insight) {
    const dist: Record<string, number> = {};
    for (const t of tracks) if (typeof t.camelot === 'string') dist[t.camelot] = (dist[t.camelot] ?? 0) + 1;
    const energies = tracks.map((t) => t.energy).filter((e): e is number => typeof e === 'number');
    insight = { total_tracks: tracks.length, camelot_distribution: dist, energy_mean: energies.length ? energies.reduce((a, b) => a + b, 0) / energies.length : 0 };
  }
  resetProject(folder);
  setState({
    analyzedTracks: tracks, analyzedCount: tracks.length, totalFiles: tracks.length, catalogInsight: insight,
    configureDismissed: false, playlistName: '', lastExportPath: null, lastExportFormat: null,
  });
}

function storeAnalysisSide(): void {
  const s = getState();
  if (s.playlistSource) return;
  writeItem(KEY_TRUST_TAGS, s.trustTags ? 'true' : 'false');
  writeItem(KEY_ANALYSIS_GUIDANCE, JSON.stringify(s.input.settings));
}

export interface InputChange {
  recursive?: boolean;
  forceReanalyze?: boolean;
  trustTags?: boolean;
  settings?: Partial<AnalysisSettings>;
}

/** A partial change of the analysis input from any screen. */
export function changeInput(change: InputChange): void {
  const s = getState();
  const settings = { ...s.input.settings, ...change.settings };
  if (change.trustTags !== undefined) settings.trustPreparedMetadata = change.trustTags;
  const next: AnalysisInput = {
    ...s.input,
    recursive: change.recursive ?? s.input.recursive,
    forceReanalyze: change.forceReanalyze ?? s.input.forceReanalyze,
    settings,
  };
  const bumped = replaceInput(next);
  if (bumped) resetProject(s.folder, false, s.playlistSource);
  setState({ trustTags: change.trustTags ?? s.trustTags });
  if (change.recursive !== undefined) writeItem(KEY_SCAN_RECURSIVE, change.recursive ? 'true' : 'false');
  if (change.trustTags !== undefined || change.settings !== undefined) storeAnalysisSide();
}

/** Analysis settings back to the settings' defaults. */
export function defaultAnalysisChange(settings: AppSettings): InputChange {
  const d = analysisDefaults(settings);
  return {
    trustTags: d.trustPreparedMetadata,
    settings: {
      targetSoftware: d.targetSoftware,
      preparationSource: d.preparationSource,
      bpmSource: d.bpmSource,
      keySource: d.keySource,
      energySource: d.energySource,
    },
  };
}

/** Choosing a new folder: project reset; a playlist source gives way to the defaults. */
export function chooseFolder(folder: string): void {
  const hadPlaylist = getState().playlistSource !== null;
  resetProject(folder);
  if (hadPlaylist) changeInput(defaultAnalysisChange(getState().settings));
}

export function updateSettings(settings: AppSettings): void {
  setState({ settings });
  try {
    saveAppSettings(settings);
  } catch {
    /* a failing save is ignored */
  }
}
