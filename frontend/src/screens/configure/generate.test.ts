import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const calls: Array<[string, Record<string, unknown>]> = [];
let answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
vi.mock('../../bridge/invoke', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    calls.push([cmd, args]);
    return answers[cmd](args);
  },
  parseReply: (r: unknown) => (typeof r === 'string' ? JSON.parse(r) : r),
  isDemoMode: () => true,
}));
vi.mock('../../bridge/diagnostics', () => ({ logDiagnosticEvent: vi.fn(async () => {}), errorClass: () => 'unknown' }));

const { getState, resetState, setState } = await import('../../app/store');
const { forgetKeptPreview, generationIdentity, runGeneration, setConfigureMounted } = await import('./generate');
const { DEFAULT_SET_CONFIG } = await import('../../set/setConfig');
const { correctedTracks, requestBpmChange } = await import('../../app/corrections');

const tracks = ['8A', '9A', '10A'].map((c, i) => ({ path: `/m/${i}.mp3`, title: `t${i}`, bpm: 120 + i, camelot: c, energy: 5 + i }));
const ordered = tracks.map((t, i) => ({ ...t, position: i + 1, quality: i === 0 ? 'start' : 'perfect', transition: 'x' }));

function request(mode: 'full' | 'peak', previewResult: Record<string, unknown> | null) {
  const s = getState();
  return { identity: generationIdentity(s), previewResult, mode, config: DEFAULT_SET_CONFIG, tracks: correctedTracks() };
}

describe('generation', () => {
  beforeEach(() => {
    resetState();
    setState({ analyzedTracks: tracks, folder: '/m', stage: 'folder', setMode: 'full' });
    setConfigureMounted(true);
    calls.length = 0;
    forgetKeptPreview();
    answers = {
      preview_set: () => JSON.stringify({ preview_id: 'p1', total: 3 }),
      get_set_preview_result: () => JSON.stringify({ result: { ordered: [...ordered, { path: '/bad', bpm: 0 }], rejected: [{ path: '/r' }] } }),
    };
  });
  afterEach(() => setConfigureMounted(false));

  it('takes the effective preview for the current mode and commits the order', async () => {
    expect(await runGeneration(request('full', { preview_id: 'p0' }))).toBe('committed');
    expect(calls.map((c) => c[0])).toEqual(['get_set_preview_result']);
    expect(calls[0][1]).toEqual({ previewId: 'p0' });
    const s = getState();
    expect(s.workingSet.tracks.map((t) => t.path)).toEqual(['/m/0.mp3', '/m/1.mp3', '/m/2.mp3']);
    expect(s.workingSet.rejected.map((r) => r.path)).toEqual(['/r']);
    expect([s.stage, s.side.generating]).toEqual(['analyzed', false]);
  });

  it('asks for its own preview for another mode and keeps it for the same request', async () => {
    answers.get_set_preview_result = () => Promise.reject('engine_crashed');
    expect(await runGeneration(request('peak', { preview_id: 'p0' }))).toBe('failed');
    expect(calls.map((c) => c[0])).toEqual(['preview_set', 'get_set_preview_result']);
    expect(JSON.parse(calls[0][1].tracksJson as string).tracks).toHaveLength(3);
    calls.length = 0;
    answers.get_set_preview_result = () => JSON.stringify({ result: { ordered, rejected: [] } });
    expect(await runGeneration(request('peak', null))).toBe('committed');
    expect(calls).toEqual([['get_set_preview_result', { previewId: 'p1' }]]);
    expect(getState().setMode).toBe('peak');
  });

  it.each([
    ['a preview without id', { preview_id: undefined }, null, 'La previsualización caducó. Vuelve a generar el set.', 'error'],
    ['an expired preview', { preview_id: 'p0' }, 'preview_expired', 'La previsualización caducó. Ajusta un parámetro para actualizarla antes de generar.', 'info'],
    ['an engine crash', { preview_id: 'p0' }, 'engine_crashed: boom', 'El generador se cerró de forma inesperada. Prueba de nuevo.', 'error'],
  ])('%s fails with its toast and leaves no set', async (_n, preview, failure, text, level) => {
    if (failure) answers.get_set_preview_result = () => Promise.reject(failure);
    expect(await runGeneration(request('full', preview))).toBe('failed');
    expect(getState().toasts.map((t) => [t.level, t.msg])).toEqual([[level, text]]);
    expect(getState().workingSet.present).toBe(false);
  });

  it('an order without usable entries is refused', async () => {
    answers.get_set_preview_result = () => JSON.stringify({ result: { ordered: [{ path: '/bad', bpm: 0 }], rejected: [] } });
    expect(await runGeneration(request('full', { preview_id: 'p0' }))).toBe('failed');
    expect(getState().toasts[0].msg).toBe('No se pudo generar un set con metadata armónica válida.');
  });

  it('orders the corrected BPM; a later correction changes the generation identity', async () => {
    const audio = tracks.map((t) => ({ ...t, bpm_source: 'audio' }));
    const s = getState();
    setState({ analyzedTracks: audio, input: { ...s.input, settings: { ...s.input.settings, bpmSource: 'audio' } } });
    expect(requestBpmChange([{ path: '/m/0.mp3', bpm: 112 }])).toBe(1);
    // As the engine does, the kept result carries the tracks it was given.
    let sent: Array<Record<string, unknown>> = [];
    answers.preview_set = (args) => {
      sent = JSON.parse(args.tracksJson as string).tracks;
      return JSON.stringify({ preview_id: 'p1', total: sent.length });
    };
    answers.get_set_preview_result = () =>
      JSON.stringify({ result: { ordered: sent.map((t, i) => ({ ...t, position: i + 1, quality: 'perfect', transition: 'x' })), rejected: [] } });
    expect(await runGeneration(request('peak', null))).toBe('committed');
    expect(sent.map((t) => t.bpm)).toEqual([112, 121, 122]);
    expect(getState().workingSet.tracks.map((t) => t.bpm)).toEqual([112, 121, 122]);

    // A set generated before a later correction is no longer what the DJ asked for.
    const before = generationIdentity(getState());
    expect(requestBpmChange([{ path: '/m/1.mp3', bpm: 100 }])).toBe(1);
    expect(generationIdentity(getState())).not.toBe(before);
  });

  it('drops the result when the project changed while waiting', async () => {
    answers.get_set_preview_result = () => {
      setState({ setConfig: { ...DEFAULT_SET_CONFIG, zoneLimit: 9 } });
      return JSON.stringify({ result: { ordered, rejected: [] } });
    };
    expect(await runGeneration(request('full', { preview_id: 'p0' }))).toBe('stale');
    expect([getState().workingSet.present, getState().stage, getState().toasts.length]).toEqual([false, 'folder', 0]);
  });
});
