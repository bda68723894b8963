// Generation of the set: from the previewed (or a fresh) order to the
// working set, with the checks that drop results of a changed project.
import { pushToast, setPopup } from '../../app/actions';
import { correctedTracks } from '../../app/corrections';
import { getState, setState } from '../../app/store';
import type { AppState } from '../../app/types';
import { logDiagnosticEvent } from '../../bridge/diagnostics';
import { invoke, parseReply } from '../../bridge/invoke';
import { errorText } from '../../support/feedbackLogic';
import { failureText } from '../../texts/failures';
import { isHarmonicallyUsable, type TrackLike } from '../../set/harmonic';
import { orderedFromResult, rejectedFromResult, type PreviewResult, type SetConfig, type SetMode } from '../../set/setConfig';
import { patchSide, resetWorkingSetTo, setSetMode } from '../../set/sideActions';
import type { RejectedEntry, SetEntry } from '../../set/workingSet';

const trackIds = new WeakMap<object, number>();
let nextTrackId = 1;
const listId = (list: object): number => {
  if (!trackIds.has(list)) trackIds.set(list, nextTrackId++);
  return trackIds.get(list) as number;
};

/** The identity under which a generation's result is still wanted. */
export function generationIdentity(s: AppState): string {
  return JSON.stringify([s.inputRevision, s.setMode, s.setConfig, s.workingSet.revision, listId(correctedTracks()), s.side.updateNotice !== null]);
}

export const requestKey = (identity: string, tracksJson: string, mode: string, config: SetConfig): string =>
  JSON.stringify([identity, tracksJson, mode, config]);

let kept: { key: string; result: PreviewResult } | null = null;

/** Remembers the last preview the generation asked for itself. */
export function keepPreview(key: string, result: PreviewResult): void {
  kept = { key, result };
}
export function forgetKeptPreview(): void {
  kept = null;
}

let mounted = false;
export const setConfigureMounted = (v: boolean): void => {
  mounted = v;
};

export type Outcome = 'committed' | 'failed' | 'stale';

export interface GenerationRequest {
  previewResult: PreviewResult | null;
  mode: SetMode;
  config: SetConfig;
  identity: string;
  tracks: TrackLike[];
}

class Stale extends Error {}

/** Runs one generation; resolves with its outcome (also written as a diagnostics event). */
export async function runGeneration(req: GenerationRequest): Promise<Outcome> {
  const started = performance.now();
  let previewReused = false;
  let previewMs: number | undefined;
  const check = () => {
    const s = getState();
    if (!mounted || generationIdentity(s) !== req.identity || correctedTracks() !== req.tracks) throw new Stale();
  };
  patchSide({ generating: true });
  setState({ setGenerating: true });
  let outcome: Outcome = 'failed';
  try {
    let preview: PreviewResult | null = null;
    const usable = req.tracks.filter((t) => isHarmonicallyUsable(t));
    if (req.mode === getState().setMode && req.previewResult) {
      preview = req.previewResult;
      previewReused = true;
    } else if (usable.length > 0) {
      const tracksJson = JSON.stringify({ tracks: usable });
      const key = requestKey(req.identity, tracksJson, req.mode, req.config);
      if (kept && kept.key === key) {
        preview = kept.result;
        previewReused = true;
      } else {
        const t0 = performance.now();
        const reply = parseReply<PreviewResult>(await invoke('preview_set', { tracksJson, mode: req.mode, config: req.config }));
        previewMs = Math.round(performance.now() - t0);
        check();
        keepPreview(key, reply);
        preview = reply;
      }
    }
    let ordered: SetEntry[] = [];
    let rejected: RejectedEntry[] = [];
    if (preview) {
      if (!preview.preview_id) throw new Error('La previsualización caducó. Vuelve a generar el set.');
      const full = parseReply<{ result?: { ordered?: unknown; rejected?: unknown } }>(
        await invoke('get_set_preview_result', { previewId: preview.preview_id }),
      );
      check();
      ordered = orderedFromResult(full?.result?.ordered) as unknown as SetEntry[];
      rejected = rejectedFromResult(full?.result?.rejected) as unknown as RejectedEntry[];
    }
    check();
    if (ordered.length === 0) {
      pushToast('error', 'No se pudo generar un set con metadata armónica válida.');
      outcome = 'failed';
    } else {
      resetWorkingSetTo(ordered, rejected);
      setSetMode(req.mode);
      setState({ stage: 'analyzed' });
      setPopup(null);
      outcome = 'committed';
    }
  } catch (e) {
    if (e instanceof Stale) {
      outcome = 'stale';
    } else {
      outcome = 'failed';
      const text = errorText(e);
      if (text.includes('preview_expired')) {
        forgetKeptPreview();
        pushToast('info', 'La previsualización caducó. Ajusta un parámetro para actualizarla antes de generar.');
      } else {
        pushToast('error', failureText('build', e));
      }
    }
  } finally {
    patchSide({ generating: false });
    setState({ setGenerating: false });
  }
  const details: Record<string, unknown> = {
    outcome,
    mode: req.mode,
    elapsed_ms: Math.round(performance.now() - started),
    preview_reused: previewReused,
  };
  if (previewMs !== undefined) details.preview_ms = previewMs;
  void logDiagnosticEvent('generation', 'generation_result', details);
  return outcome;
}
