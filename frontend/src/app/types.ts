// Records shared by the screens: delivered tracks, log items, progress,
// toasts and the application state of the page.
import type { AnalysisSettings, AppSettings } from '../state/settings';
import type { SetConfig, SetMode } from '../set/setConfig';
import type { SideState } from '../set/sideState';
import type { WorkingSet } from '../set/workingSet';
import type { Brand, PolicyAnswer, Statuses } from '../state/connectors';
import type { CorrectionStore } from '../state/bpmReview';
import type { ConsentQuestion, Field, PairedBlock, PreparedSummary, RequestedSources } from '../state/analysisRun';

export type Stage = 'idle' | 'folder' | 'analyzing' | 'analyzed' | 'exported';

/** A delivered track record as the front end reads it. */
export interface Track {
  path: string;
  title?: string;
  artist?: string;
  bpm?: number;
  bpm_source?: string;
  bpm_alt?: number | null;
  bpm_ver?: string | number;
  bpm_conf?: number;
  camelot?: string;
  key?: string;
  key_source?: string;
  key_confidence?: number;
  energy?: number | null;
  energy_src?: string;
  conflict?: boolean;
  is_extended?: boolean;
  first_beat?: number | null;
  rhythm?: unknown;
  categorical?: unknown;
  fields?: unknown;
  remaining_holes?: unknown;
  danceability?: number;
  identity?: { size_bytes: number; mtime_ns: number };
  [extra: string]: unknown;
}

export interface LogItem {
  kind: 'track' | 'info' | 'warning' | 'error';
  id: number;
  title?: string;
  bpm?: number;
  camelot?: string;
  energy?: number | null;
  key_source?: string;
  bpm_source?: string;
  conflict?: boolean;
  cached?: boolean;
  key_confidence?: number;
  text?: string;
}

export interface Progress {
  current: number;
  total: number;
  name: string;
  phase?: 'metadata' | 'analyze';
}

export interface FailedFile {
  file: string;
  error: string;
  reason?: string;
  /** The path of the event's track, when it carries one. */
  path?: string;
}

export type ToastLevel = 'success' | 'error' | 'warning' | 'info';
export interface Toast {
  id: number;
  level: ToastLevel;
  msg: string;
}

export type PopupId =
  | 'settings'
  | 'about'
  | 'suggestion'
  | 'source-guide'
  | 'genre'
  | 'hole-consent'
  | 'connector-unavailable'
  | 'export'
  | 'success'
  | 'usage-consent'
  | 'announcement';

/** The chosen DJ playlists, combined (one program). */
export interface PlaylistSource {
  brand: string;
  name: string;
  folder: string;
  tracks: string[];
  missing: number;
  missingItems?: Array<{ name: string; reason: string; count?: number }>;
  count: number;
}

export interface AnalysisInput {
  folder: string | null;
  recursive: boolean;
  forceReanalyze: boolean;
  settings: AnalysisSettings;
}

export interface CurrentOperation {
  stage: 'preparing' | 'awaiting-consent' | 'executing';
  sessionId?: string;
}

export interface AppState {
  stage: Stage;
  folder: string | null;
  playlistSource: PlaylistSource | null;
  analyzedTracks: Track[];
  catalogInsight: Record<string, unknown> | null;
  analysisLog: LogItem[];
  removed: number;
  totalFiles: number;
  analyzedCount: number;
  failedCount: number;
  failedFiles: FailedFile[];
  dedupGroups: unknown[];
  progress: Progress;
  configureDismissed: boolean;
  popup: PopupId | null;
  toasts: Toast[];
  /** The notices shown since the program started (each one shows once a start). */
  noticesShown: string[];
  input: AnalysisInput;
  inputRevision: number;
  trustTags: boolean;
  currentOperation: CurrentOperation | null;
  runEpoch: number;
  settings: AppSettings;
  failureNotice: string | null;
  // The set side (configuration, set view, export).
  tracks: Track[];
  rejectedTracks: Track[];
  playlistName: string;
  exportFolder: string | null;
  lastExportPath: string | null;
  lastExportFormat: string | null;
  workingSetVersion: number;
  announcement: unknown;
  aiJobScreen: boolean;
  // The working set, the set configuration and mode, and the export and
  // support state of the set side (src/set/sideState.ts).
  workingSet: WorkingSet;
  setMode: SetMode;
  setConfig: SetConfig;
  side: SideState;
  // The analysis side: connector statuses of the landing screen, the policy,
  // the consent prompt and the connector-unavailable entries.
  connectorStatuses: Statuses;
  connectorPolicy: PolicyAnswer;
  consentPrompt: ConsentPrompt | null;
  connectorEntries: ConnectorEntry[];
  failureCode: string | null;
  cancelInFlight: boolean;
  preparing: boolean;
  analysisBusy: boolean;
  setGenerating: boolean;
  // What the feedback form prefills when the user reports a failure.
  failureReport: { subject: string; code: string | null; message: string } | null;
  // BPM corrections kept per file (loaded at start-up).
  bpmCorrections: CorrectionStore;
  // The update notice (while shown, BPM change requests are ignored).
  updateNoticeShown: boolean;
}

export interface ConnectorEntry {
  brand: Brand;
  text: string;
  fields: Array<'bpm' | 'key'>;
}

export interface ConsentPrompt {
  summary: PreparedSummary;
  blocks: PairedBlock[];
  questions: ConsentQuestion[];
  choices: Record<Field, boolean>;
  requested: RequestedSources;
}
