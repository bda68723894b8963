// What an AI client's finished job opens in the normal workflow (its set or
// its analysed tracks as the project), how a failed one is repeated, and how
// a job is put away.
import { pushToast } from '../../app/actions';
import { getState, setState } from '../../app/store';
import { correctedTracks } from '../../app/corrections';
import { loadProject } from '../../app/project';
import { analyze, isAnalysisBusy } from '../../app/analysis';
import { invoke, parseReply } from '../../bridge/invoke';
import { revealInFileBrowser } from '../../bridge/platform';
import { commonParentFolder, openTarget, readRetry, type AiJob } from '../../support/aiJobs';
import { defaultSetName, lastSegment } from '../../set/exportLogic';
import { SET_MODES, type SetMode } from '../../set/setConfig';
import { resetWorkingSetTo, setSetConfig, setSetMode } from '../../set/sideActions';
import type { RejectedEntry, SetEntry } from '../../set/workingSet';
import { openExport } from '../export';
import { runGeneration, generationIdentity } from '../configure/generate';
import type { Track } from '../../app/types';

export function dismissJob(job: AiJob): void {
  if (getState().side.aiJob?.id === job.id) setState((s) => ({ side: { ...s.side, aiJob: null }, aiJobScreen: false }));
  invoke('dismiss_ai_job', { id: job.id }).catch(() => {});
}

const busy = (): boolean => {
  const s = getState();
  return s.stage === 'analyzing' || s.currentOperation !== null || s.side.generating || isAnalysisBusy();
};

/** Opens the job's result: its folder, or its tracks as the project (and its set). */
export async function openResult(job: AiJob, thenExport: boolean): Promise<void> {
  const target = openTarget(job);
  if (!target) return;
  if (target === 'folder') {
    await revealInFileBrowser(job.resultPath as string).catch(() => pushToast('error', 'No se pudo abrir la carpeta del export.'));
    dismissJob(job);
    return;
  }
  if (busy()) {
    pushToast('info', 'Espera a que Zelto Key termine lo que está haciendo y vuelve a abrirlo.');
    return;
  }
  const result = await invoke('get_ai_job_result', { id: job.id }).then((r) => parseReply<Record<string, unknown> | null>(r), () => null);
  const tracks = (Array.isArray(result?.tracks) ? result?.tracks : []) as Track[];
  const folder = job.folder ?? commonParentFolder(tracks.map((t) => String(t.path ?? '')));
  if (tracks.length === 0 || !folder) {
    pushToast('error', 'Ese resultado ya no está disponible.');
    return;
  }
  await loadProject(tracks, folder);
  if (target === 'set') {
    if (SET_MODES.includes(result?.mode as SetMode)) setSetMode(result?.mode as SetMode);
    resetWorkingSetTo((result?.ordered ?? []) as SetEntry[], (result?.rejected ?? []) as RejectedEntry[]);
    setState({ stage: 'analyzed' });
    if (thenExport) {
      setState({ playlistName: defaultSetName(job.label ?? lastSegment(folder), getState().setMode) });
      openExport();
    }
  }
  dismissJob(job);
}

/** Repeats a failed job: its analysis, or its set made again from its tracks. */
export async function retryJob(job: AiJob): Promise<void> {
  if (busy()) {
    pushToast('info', 'Espera a que Zelto Key termine lo que está haciendo y vuelve a intentarlo.');
    return;
  }
  const plan = await invoke('get_ai_job_retry', { id: job.id }).then((r) => readRetry(parseReply(r)), () => null);
  if (!plan) {
    pushToast('error', 'Ya no se puede repetir ese pedido.');
    return;
  }
  dismissJob(job);
  if (plan.kind === 'analysis') {
    void analyze([], plan);
    return;
  }
  await loadProject(plan.tracks as Track[], plan.folder);
  setSetMode(plan.mode);
  setSetConfig(plan.config);
  const s = getState();
  await runGeneration({ identity: generationIdentity(s), previewResult: null, mode: plan.mode, config: plan.config, tracks: correctedTracks() });
}
