import { beforeEach, describe, expect, test } from 'vitest';
import run from './fixtures/unresolved-tempo-run.json';

// A run in which one track's tempo stays unresolved, as the desktop program
// hands it to the page: its recorded "analysis-progress" payloads (the
// window journey checks the same lines in the real program), the reply of
// execute_prepared_analysis, and analyze_catalog answered as the real
// program answers: the statistics of the finished tracks, and its failure
// for a list holding a track without a number for `bpm` or `energy`.
type Reply = { ok?: unknown; err?: unknown };
const SESSION = '0123456789abcdef0123456789abcdef';
const catalogRequests: Array<Array<Record<string, unknown>>> = [];
let catalogFails = false;

const win = {
  webkit: {
    messageHandlers: {
      zeltoKey: {
        postMessage: async (m: { cmd: string; args: Record<string, unknown> }): Promise<Reply> => {
          switch (m.cmd) {
            case 'execute_prepared_analysis':
              for (const payload of run.events) win.__ZELTO_EVENT__?.('analysis-progress', payload);
              return { ok: run.executeReply };
            case 'compute_danceability':
              return { ok: JSON.stringify(Object.fromEntries((m.args.paths as string[]).map((p) => [p, 5.5]))) };
            case 'analyze_catalog': {
              const tracks = JSON.parse(m.args.tracksJson as string).tracks as Array<Record<string, unknown>>;
              catalogRequests.push(tracks);
              const readable = tracks.every((t) => typeof t.bpm === 'number' && typeof t.energy === 'number');
              return catalogFails || !readable ? run.catalog.withUnfinished : run.catalog.finished;
            }
            case 'write_diagnostic_event':
              return { ok: null };
            default:
              return { err: `command ${m.cmd} not found` };
          }
        },
      },
    },
  },
} as { webkit: unknown; __ZELTO_EVENT__?: (name: string, payload: unknown) => void };
(globalThis as { window?: unknown }).window = win;

const { getState, resetState } = await import('./store');
const { resetProject } = await import('./project');
const { doAnalyze } = await import('./analysis');
const { buildRows } = await import('../state/results');

async function analyseTheFolder(): Promise<void> {
  const consent = {
    schema: 'zelto.analysis-consent@1' as const,
    session_id: SESSION,
    connector_fallbacks: {},
    audio_fill: { bpm: true, key: true, energy: true },
  };
  await doAnalyze({ sessionId: SESSION, consent, total: 4 });
}

const PENDING = '1 pista tiene el BPM pendiente. Puedes revisarlo en Configuración.';
const CATALOG_FAILED = 'Stats avanzadas no disponibles; sigo a Configuración con métricas básicas.';
const TONE = '/home/dj/Music/Corto/Tono corto.mp3';

describe('a run with one track whose tempo stays unresolved', () => {
  beforeEach(() => {
    resetState();
    resetProject('/home/dj/Music/Corto');
    catalogRequests.length = 0;
    catalogFails = false;
  });

  test('is counted and told once, the statistics cover the finished tracks, each file is one row', async () => {
    await analyseTheFolder();
    const s = getState();
    expect(s.analyzedTracks.map((t) => t.path)).toContain(TONE); // kept for the BPM review
    expect(s.failedCount).toBe(1);
    expect(s.toasts.map((t) => t.msg)).toEqual([PENDING]);
    // The catalogue got the three finished tracks only, and its answer is the insight.
    expect(catalogRequests).toHaveLength(1);
    expect(catalogRequests[0].map((t) => t.path)).not.toContain(TONE);
    expect(s.catalogInsight?.total_tracks).toBe(3);
    expect(s.catalogInsight?.bpm_mean).toBe(124);

    const rows = buildRows(s.analyzedTracks, s.failedFiles, s.dedupGroups);
    expect(rows.map((r) => [r.file, r.status]).sort()).toEqual([
      ['Alba 120', 'ok'],
      ['Brisa 124', 'ok'],
      ['Cima 128', 'ok'],
      ['Tono corto.mp3', 'excluded'],
    ]);
    expect(rows.find((r) => r.status === 'excluded')).toMatchObject({ path: TONE, bpm: null, key: '11B', reason: 'Análisis incompleto: falta el BPM, la tonalidad o la energía.' });
  });

  test('a catalogue that fails for another reason still counts and tells the failure', async () => {
    catalogFails = true;
    await analyseTheFolder();
    const s = getState();
    expect(s.failedCount).toBe(1);
    expect(s.toasts.map((t) => t.msg)).toEqual([CATALOG_FAILED, PENDING]);
    expect(s.catalogInsight?.total_tracks).toBe(4); // the local statistics of every delivered track
  });
});
