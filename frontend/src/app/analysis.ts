// One analysis from the analyze button to the delivered results: the
// connector pre-check, the preparation, the consent, the execution with its
// progress events, danceability and catalogue statistics, and cancellation.
import { errorClass, logDiagnosticEvent } from '../bridge/diagnostics';
import { invoke, listen } from '../bridge/invoke';
import type { Unlisten } from '../bridge/shell';
import {
  RunAccumulator,
  acceptCatalogInsight,
  afterRunToast,
  applyDanceability,
  buildConsent,
  catalogTracks,
  checkConsent,
  consentQuestions,
  defaultAudioChoices,
  localCatalogInsight,
  pairBlocks,
  popupChoices,
  validateSummary,
  type AnalysisConsent,
  type Field,
  type PairedBlock,
  type PreparedSummary,
  type RequestedSources,
  type SkippedPath,
} from '../state/analysisRun';
import { PROGRAM_NAMES, isBlocking, verdictFor, type Brand } from '../state/connectors';
import { failureText, mappedClass } from '../texts/failures';
import { pushNoticeOnce, pushToast, setPopup } from './actions';
import { resetProject, setOperationStopper } from './project';
import { sourceGuideDue } from './guides';
import { getState, setState } from './store';
import { perFrame } from './perFrame';
import type { ConnectorEntry, CurrentOperation } from './types';

export const T = {
  stillClosing: 'El análisis anterior sigue cerrándose. Espera a que termine y vuelve a analizar.',
  preparing: 'Preparando análisis…',
  starting: 'Iniciando...',
  cancelled: 'Análisis cancelado. Lo ya analizado quedó guardado.',
  noFolder: 'No hay carpeta seleccionada',
  alreadyRunning: 'Ya hay un análisis en curso. Espera a que termine antes de lanzar otro.',
  approveEach: 'Aprueba cada fallback de conector o cambia la fuente.',
  zeroWithFiles: 'Se encontraron archivos de audio, pero ninguno se pudo analizar. Prueba desactivar metadata preparada o forzar reanálisis.',
  zeroNoFiles: 'No se encontraron tracks de audio en esta carpeta.',
  danceability: 'Midiendo bailabilidad...',
  catalogFailed: 'Stats avanzadas no disponibles; sigo a Configuración con métricas básicas.',
  cancelling: 'Cancelando. Podrás reintentar con la caché cuando termine el análisis anterior.',
  cancelUnconfirmed: 'No se pudo confirmar la cancelación. Espera a que termine y vuelve a intentar.',
} as const;

export interface AiAnalysisRequest {
  folder: string;
  recursive: boolean;
  trustTags: boolean;
  bpmSource: string;
  keySource: string;
  energySource: string;
}

// Controller state: its epoch, busy mark and cancels in flight.
let controllerEpoch = 0;
let busy = false;
let cancelsRunning = 0;
let mounted = true;
let activeUnlisten: Unlisten | null = null;

export function isAnalysisBusy(): boolean {
  return busy || cancelsRunning > 0;
}

/** The page went away: later answers are dropped. */
export function setAnalysisMounted(on: boolean): void {
  mounted = on;
}

function failureOf(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

function requestFailureCode(): void {
  invoke('last_failed_job_code', { kind: 'analysis' })
    .then((code) => setState({ failureCode: typeof code === 'string' && code ? code : null }))
    .catch(() => {});
}

function showRunFailure(error: unknown, trackCount?: number): void {
  const text = failureOf(error);
  if (text === 'analysis_cancelled') {
    if (trackCount !== undefined) void logDiagnosticEvent('analysis', 'analysis_cancelled_by_user', { trackCount });
    pushToast('info', T.cancelled);
    return;
  }
  if (trackCount !== undefined)
    void logDiagnosticEvent('analysis', 'analysis_failed', { error: mappedClass(error) ?? errorClass(error), trackCount });
  setState({ failureNotice: failureText('analysis', error), failureCode: null });
  requestFailureCode();
}

function sameOperation(op: CurrentOperation | null, other: CurrentOperation | null): boolean {
  return op === other;
}

/** Analyze (the analyze button, the connector popup's audio choice, an AI request). */
export async function analyze(forcedAudio: Array<'bpm' | 'key'> = [], ai: AiAnalysisRequest | null = null): Promise<void> {
  const start = getState();
  const folder = ai?.folder ?? start.folder;
  if (!folder) return;
  if (start.preparing || start.cancelInFlight || isAnalysisBusy()) {
    pushToast('info', T.stillClosing);
    return;
  }
  setState({ failureNotice: null, failureCode: null });
  if (!ai && sourceGuideDue()) {
    setPopup('source-guide');
    return;
  }
  const s = getState();
  const requested = { ...s.input.settings };
  if (ai) {
    requested.bpmSource = ai.bpmSource as typeof requested.bpmSource;
    requested.keySource = ai.keySource as typeof requested.keySource;
    requested.energySource = ai.energySource as typeof requested.energySource;
    requested.trustPreparedMetadata = ai.trustTags;
  }
  if (forcedAudio.includes('bpm')) requested.bpmSource = 'audio';
  if (forcedAudio.includes('key')) requested.keySource = 'audio';
  lastRequested = requested;

  // Connector pre-check against the policy.
  const entries: ConnectorEntry[] = [];
  for (const field of ['bpm', 'key'] as const) {
    const source = field === 'bpm' ? requested.bpmSource : requested.keySource;
    const brand = (source === 'virtualDj' ? 'virtualdj' : source) as Brand;
    if (!(brand in PROGRAM_NAMES)) continue;
    const verdict = verdictFor(brand, s.connectorStatuses[brand], s.connectorPolicy.policy, s.connectorPolicy.platform);
    if (!isBlocking(verdict)) continue;
    const entry = entries.find((e) => e.brand === brand);
    if (entry) entry.fields.push(field);
    else entries.push({ brand, text: verdict!.text, fields: [field] });
  }
  if (entries.length > 0) {
    setState({ connectorEntries: entries });
    setPopup('connector-unavailable');
    return;
  }

  const waiting = s.consentPrompt;
  setState({ consentPrompt: null, currentOperation: null });
  resetProject(folder, true, ai ? null : s.playlistSource);

  setState((st) => ({ runEpoch: st.runEpoch + 1 }));
  const epoch = getState().runEpoch;
  const op: CurrentOperation = { stage: 'preparing' };
  setState({
    currentOperation: op,
    preparing: true,
    stage: 'analyzing',
    progress: { current: 0, total: 0, name: T.preparing, phase: 'metadata' },
  });
  const st = getState();
  const recursive = ai ? ai.recursive : st.input.recursive;
  const trustTags = ai ? ai.trustTags : st.trustTags;
  void logDiagnosticEvent('analysis', 'analyze_clicked', { recursive, trustTags, forceReanalyze: st.input.forceReanalyze });
  try {
    if (waiting) await invoke('discard_prepared_analysis', { sessionId: waiting.summary.session_id });
    if (getState().runEpoch !== epoch) return;
    const args: Record<string, unknown> = {
      folder,
      recursive,
      trustTags,
      bpmSource: requested.bpmSource,
      keySource: requested.keySource,
      energySource: requested.energySource,
      forceReanalyze: st.input.forceReanalyze,
      audioEngine: requested.audioEngine,
    };
    if (requested.modelDirectory) args.modelDirectory = requested.modelDirectory;
    const playlist = getState().playlistSource;
    if (!ai && playlist) args.paths = playlist.tracks;
    const reply = await invoke('prepare_analysis', args);
    const summary = validateSummary(reply);
    if (getState().runEpoch !== epoch) {
      invoke('discard_prepared_analysis', { sessionId: summary.session_id }).catch(() => {});
      return;
    }
    const blocks = pairBlocks(summary);
    const questions = consentQuestions(summary, requested);
    const defaults = defaultAudioChoices(summary, requested);
    if (summary.requires_consent && (blocks.length > 0 || questions.length > 0)) {
      setState({
        consentPrompt: { summary, blocks, questions, choices: popupChoices(defaults, requested, blocks), requested },
        currentOperation: { stage: 'awaiting-consent', sessionId: summary.session_id },
        stage: 'folder',
      });
      setPopup('hole-consent');
      return;
    }
    // Nothing to ask: run at once. When the summary does not require the
    // user's consent, its blocked programs fall back to audio without asking
    // (otherwise nothing would run and the progress screen would wait for a
    // cancel).
    setState({ preparing: false });
    if (sameOperation(getState().currentOperation, op)) setState({ currentOperation: null });
    const approved = new Set<Brand>(summary.requires_consent ? [] : blocks.map((b) => b.brand));
    await execute(summary, blocks, defaults, approved);
  } catch (error) {
    if (getState().runEpoch === epoch) {
      setState({ currentOperation: null, stage: 'folder' });
      showRunFailure(error);
    }
  } finally {
    setState({ preparing: false });
    if (sameOperation(getState().currentOperation, op)) setState({ currentOperation: null });
  }
}

let lastRequested: RequestedSources | null = null;

/** Runs a prepared summary with the given choices and approvals. */
export async function execute(
  summary: PreparedSummary,
  blocks: PairedBlock[],
  choices: Record<Field, boolean>,
  approved: ReadonlySet<Brand>,
): Promise<void> {
  if (blocks.some((b) => !approved.has(b.brand))) {
    pushToast('warning', T.approveEach);
    // Nothing runs: the run goes back to the landing screen rather than
    // leaving the progress screen waiting for a cancel.
    setState({ currentOperation: null, stage: getState().folder ? 'folder' : 'idle' });
    return;
  }
  const consent = buildConsent(summary.session_id, blocks, choices, approved);
  const op: CurrentOperation = { stage: 'executing', sessionId: summary.session_id };
  setState({ consentPrompt: null, currentOperation: op });
  setPopup(null);
  try {
    await doAnalyze({ sessionId: summary.session_id, consent, total: summary.total, skipped: summary.skipped_paths });
  } finally {
    if (sameOperation(getState().currentOperation, op)) setState({ currentOperation: null });
  }
}

/** The consent popup's confirmation: every blocked program approved. */
export function confirmConsent(choices: Record<Field, boolean>): Promise<void> {
  const prompt = getState().consentPrompt;
  if (!prompt) return Promise.resolve();
  return execute(prompt.summary, prompt.blocks, choices, new Set(prompt.blocks.map((b) => b.brand)));
}

export async function doAnalyze({
  sessionId,
  consent,
  total,
  skipped = [],
}: {
  sessionId: string;
  consent: AnalysisConsent;
  total: number;
  skipped?: SkippedPath[];
}): Promise<void> {
  const start = getState();
  if (!start.folder) {
    pushToast('error', T.noFolder);
    return;
  }
  if (busy || cancelsRunning > 0 || start.cancelInFlight) {
    pushToast('warning', T.alreadyRunning);
    return;
  }
  busy = true;
  setState({ analysisBusy: true });
  controllerEpoch += 1;
  const epoch = controllerEpoch;
  const revision = start.inputRevision;
  const stale = () => !mounted || controllerEpoch !== epoch || getState().inputRevision !== revision;
  const run = new RunAccumulator(total);
  run.noteSkipped(skipped);
  // Every event is taken at once; the screen shows them once per frame.
  const shown = perFrame(() => {
    if (!stale()) setState({ progress: run.progress, analysisLog: run.log.slice() });
  });
  try {
    setState({ stage: 'analyzing', analysisLog: [], progress: run.progress });
    activeUnlisten?.();
    activeUnlisten = null;
    const s = getState();
    void logDiagnosticEvent('analysis', 'analysis_started', {
      trackCount: total,
      recursive: s.input.recursive,
      trustTags: s.trustTags,
      forceReanalyze: s.input.forceReanalyze,
      analysisSettings: s.input.settings,
    });
    activeUnlisten = await listen('analysis-progress', ({ payload }) => {
      if (run.handle(payload)) shown.request();
    });
    checkConsent(sessionId, consent);
    const reply = await invoke('execute_prepared_analysis', { sessionId, consent });
    if (stale()) return;
    run.handleReply(reply);
    shown.flush();
    let tracks = run.done?.tracks ?? [];
    if (tracks.length === 0) {
      void logDiagnosticEvent('analysis', 'analysis_zero_results', {
        trackCount: total,
        trustTags: s.trustTags,
        forceReanalyze: s.input.forceReanalyze,
      });
      pushToast('error', total > 0 ? T.zeroWithFiles : T.zeroNoFiles);
      setState({ stage: 'folder' });
      return;
    }
    setState({ progress: { ...run.progress, name: T.danceability } });
    try {
      const paths = [...new Set(tracks.map((t) => t.path).filter((p) => p))];
      tracks = applyDanceability(tracks, await invoke('compute_danceability', { paths }));
    } catch (error) {
      void logDiagnosticEvent('analysis', 'danceability_failed', { error });
    }
    if (stale()) return;
    const done = run.done!;
    const delivered = {
      analyzedTracks: tracks,
      removed: done.removed,
      totalFiles: done.totalFiles,
      analyzedCount: done.analyzedCount,
      dedupGroups: done.dedupGroups,
      failedFiles: run.failedFiles,
      configureDismissed: false,
    };
    try {
      const reply = await invoke('analyze_catalog', { tracksJson: JSON.stringify({ tracks: catalogTracks(tracks) }) });
      if (stale()) return;
      const insight = acceptCatalogInsight(reply) ?? localCatalogInsight(tracks);
      void logDiagnosticEvent('analysis', 'analysis_completed', {
        analyzedCount: done.analyzedCount,
        failedCount: run.failed + run.skipped,
        density: insight.density ?? localCatalogInsight(tracks).density,
        dedupGroupCount: done.dedupGroups.length,
      });
      setState({ ...delivered, catalogInsight: insight, failedCount: run.failed + run.skipped });
    } catch (error) {
      if (stale()) return;
      void logDiagnosticEvent('analysis', 'catalog_insight_failed', { analyzedCount: tracks.length, error });
      pushToast('warning', T.catalogFailed);
      // Without the statistics the run's failures still count and are told.
      setState({ ...delivered, catalogInsight: localCatalogInsight(tracks), failedCount: run.failed + run.skipped });
    }
    // Told after the run, once a start: its results were not kept for next time.
    if (done.cacheNotice) pushNoticeOnce('warning', done.cacheNotice);
    const toast = afterRunToast(run.reviewTracks.length, run.failed + run.skipped);
    if (toast) pushToast('warning', toast);
    setState({ stage: 'folder' });
    setPopup(null);
  } catch (error) {
    if (stale()) return;
    setState({ stage: 'folder' });
    showRunFailure(error, total);
  } finally {
    shown.cancel();
    activeUnlisten?.();
    activeUnlisten = null;
    busy = false;
    setState({ analysisBusy: cancelsRunning > 0 });
  }
}

/** Stops the current operation through the desktop program. */
async function cancelOperation(op: CurrentOperation): Promise<void> {
  controllerEpoch += 1;
  cancelsRunning += 1;
  setState({ analysisBusy: true });
  try {
    if (op.stage === 'awaiting-consent') {
      if (!op.sessionId) throw 'prepared_contract_invalid';
      await invoke('discard_prepared_analysis', { sessionId: op.sessionId });
    } else {
      await invoke('cancel_analysis');
    }
  } finally {
    cancelsRunning -= 1;
    setState({ analysisBusy: busy || cancelsRunning > 0 });
  }
}

setOperationStopper(async () => {
  const op = getState().currentOperation;
  if (op) await cancelOperation(op);
});

/** Cancel: the progress screen's button, the consent popup's "Cancelar". */
export async function cancelAnalysis(): Promise<void> {
  const s = getState();
  if (s.cancelInFlight) return;
  setState((st) => ({ runEpoch: st.runEpoch + 1, consentPrompt: null, stage: st.folder ? 'folder' : 'idle' }));
  setPopup(null);
  const op = s.currentOperation;
  if (!op) return;
  const epoch = getState().runEpoch;
  setState({ cancelInFlight: true });
  pushToast('info', T.cancelling);
  try {
    await cancelOperation(op);
  } catch {
    if (getState().runEpoch === epoch) pushToast('warning', T.cancelUnconfirmed);
  } finally {
    setState({ cancelInFlight: false });
    if (op.stage === 'awaiting-consent' && getState().currentOperation === op) setState({ currentOperation: null });
  }
}

/** "Usar otra fuente" / "Cambiar fuente": cancel, then the source guide. */
export async function cancelAndChangeSource(): Promise<void> {
  const p = cancelAnalysis();
  setPopup('source-guide');
  await p;
}

export function lastRequestedSources(): RequestedSources | null {
  return lastRequested;
}
