import { afterEach, beforeEach, describe, expect, test } from 'vitest';

// A correction is the file's, on every road by which tracks enter the page:
// the DJ corrects "Duro Fuego", one name of a file that the music folder
// also holds as "Marea - Fuego Lento" (a hard link); a list that names the
// file only by its other name then comes in. The desktop program's bridge
// answers as the program does: track records with every member it delivers
// (`file_id` the file the path leads to), the done line of an analysis, an AI
// client's job result and repeat plan, the set generator's preview.
type Reply = { ok?: unknown; err?: unknown };
type Answer = (args: Record<string, unknown>) => unknown;
const answers = new Map<string, Answer>();
const calls: Array<[string, Record<string, unknown>]> = [];

const win = {
  webkit: {
    messageHandlers: {
      zeltoKey: {
        postMessage: async (m: { cmd: string; args: Record<string, unknown> }): Promise<Reply> => {
          calls.push([m.cmd, m.args]);
          const answer = answers.get(m.cmd);
          if (!answer) return m.cmd === 'write_diagnostic_event' ? { ok: null } : { err: `command ${m.cmd} not found` };
          return { ok: answer(m.args) };
        },
      },
    },
  },
} as { webkit: unknown; __ZELTO_EVENT__?: (name: string, payload: unknown) => void };
(globalThis as { window?: unknown }).window = win;

const { getState, resetState, setState } = await import('./store');
const { chooseFolder } = await import('./project');
const { doAnalyze } = await import('./analysis');
const { correctedTracks, requestBpmChange } = await import('./corrections');
const { openResult, retryJob } = await import('../screens/aijobs/openJob');
const { setConfigureMounted } = await import('../screens/configure/generate');
const { followCorrectionsInWorkingSet } = await import('../set/sideActions');
const { normaliseAiJob } = await import('../support/aiJobs');
const { isCorrected } = await import('../state/bpmReview');
const { DEFAULT_SET_CONFIG } = await import('../set/setConfig');
import type { Track } from './types';

const MUSIC = '/home/dj/Música/Fuego';
const DURO = `${MUSIC}/Duro Fuego.flac`;
const MAREA = `${MUSIC}/Marea - Fuego Lento.flac`;
const FILE = '2049:131077';

// A track record as the desktop program delivers it.
const delivered = (path: string, bpm: number, camelot: string, file: string, size: number) => ({
  path, title: path.split('/').pop()!.replace(/\.[^.]*$/, ''), bpm, camelot, key: 'A minor', energy: 6, bpm_source: 'audio',
  key_source: 'audio', conflict: false, is_extended: false, first_beat: null, mtime: 1797683993, size, trust_tags: false,
  source_policy: 'audio', energy_src: 'audio', bpm_alt: null, camelot_alt: null, bpm_conf: 0.45, key_conf: 0.4,
  energy_conf: null, energy_profile: null, rhythm: null, categorical: null, tempo_change: null, bpm_ver: 20, key_ver: 20,
  energy_ver: 7, file_id: file, identity: { size_bytes: size, mtime_ns: 1797683993_250000000 },
});
const alba = delivered(`${MUSIC}/Alba.mp3`, 124, '8A', '2049:131075', 3_000_000);
const cima = delivered(`${MUSIC}/Cima.mp3`, 126, '8A', '2049:131076', 3_100_000);
const duro = delivered(DURO, 125, '9A', FILE, 4_000_000);
const marea = delivered(MAREA, 125, '9A', FILE, 4_000_000);

// The done line of an analysis of `tracks` (what the engine's grouping kept),
// the page's events and the command's reply alike.
function analysisAnswers(tracks: object[], groups: object[] = [], removed = 0) {
  const done = JSON.stringify({
    analyzed: tracks.length + removed, dedup_groups: groups, event: 'done', from_cache: 0, removed, run_id: 3,
    total: tracks.length + removed, tracks,
  });
  answers.set('execute_prepared_analysis', () => {
    win.__ZELTO_EVENT__?.('analysis-progress', done);
    return done;
  });
}
const analyse = (total: number) =>
  doAnalyze({
    sessionId: '0123456789abcdef0123456789abcdef',
    consent: { schema: 'zelto.analysis-consent@1', session_id: '0123456789abcdef0123456789abcdef', connector_fallbacks: {}, audio_fill: { bpm: true, key: true, energy: true } },
    total,
  });

// An AI client's finished (or failed) job as the program's record gives it.
const job = (id: number, kind: 'analysis' | 'set', state: 'done' | 'failed') =>
  normaliseAiJob({
    id, who: 'Claude', kind, state, done: 3, total: 3, percent: null, label: 'Fuego', folder: MUSIC, currentTrack: null,
    recent: [], mode: 'peak', format: null, tracks: 3, error: state === 'failed' ? 'engine_crashed' : null, resultPath: null,
    hasResult: state === 'done', canRetry: state === 'failed', startedAt: 1797683000000, finishedAt: 1797683100000,
  })!;
const entry = (t: object, i: number) => ({ ...t, position: i + 1, transition: i ? '±1 rueda' : '', quality: i ? 'perfect' : '' });

const named = (path: string) => correctedTracks().find((t) => t.path === path);
const row = (path: string) => getState().workingSet.tracks.find((t) => t.path === path);

// The page follows the corrections in its working set from its start.
let stop: () => void = () => {};
afterEach(() => stop());
beforeEach(async () => {
  resetState();
  stop = followCorrectionsInWorkingSet();
  answers.clear();
  calls.length = 0;
  const s = getState();
  setState({ input: { ...s.input, settings: { ...s.input.settings, bpmSource: 'audio' } }, setMode: 'full', setConfig: DEFAULT_SET_CONFIG });
  answers.set('compute_danceability', ({ paths }) => JSON.stringify(Object.fromEntries((paths as string[]).map((p) => [p, 6]))));
  answers.set('analyze_catalog', ({ tracksJson }) => {
    const tracks = JSON.parse(tracksJson as string).tracks as Track[];
    const dist: Record<string, number> = {};
    for (const t of tracks) dist[t.camelot as string] = (dist[t.camelot as string] ?? 0) + 1;
    return JSON.stringify({ total_tracks: tracks.length, camelot_distribution: dist, energy_mean: 6, density: 'high', outliers: [], acapellas: [] });
  });
  answers.set('dismiss_ai_job', () => null);

  // The DJ's own analysis of the folder keeps "Duro Fuego" of the file's two
  // names, and the DJ types 126,5 on it.
  chooseFolder(MUSIC);
  analysisAnswers([alba, duro, cima], [
    { group_id: 1, canonical_title: 'fuego', chosen_path: DURO, variants: [{ ...duro, is_chosen: true }, { ...marea, is_chosen: false }] },
  ], 1);
  await analyse(4);
  expect(requestBpmChange([{ path: DURO, bpm: 126.5 }])).toBe(1);
  expect(named(DURO)?.bpm).toBe(126.5);
});

// Each road brings a list naming the file as "Marea - Fuego Lento" only.
const roads: Array<[string, () => Promise<void>]> = [
  ['a folder analysed in the window', async () => {
    chooseFolder(`${MUSIC}/Selección`);
    analysisAnswers([marea, alba]);
    await analyse(2);
  }],
  ["an AI client's analysis, opened", async () => {
    answers.set('get_ai_job_result', () => ({ tracks: [marea, alba, cima] }));
    await openResult(job(11, 'analysis', 'done'), false);
  }],
  ["an AI client's set, opened", async () => {
    answers.set('get_ai_job_result', () => ({ mode: 'peak', ordered: [alba, marea, cima].map(entry), rejected: [], set_id: 's-1', tracks: [alba, marea, cima] }));
    await openResult(job(12, 'set', 'done'), false);
    expect(getState().setMode).toBe('peak'); // the set's own mode, not the page's
  }],
  ["an AI client's set, repeated", async () => {
    answers.set('get_ai_job_retry', () => ({
      config: { zoneLimit: 6, bpmTolerance: 'normal', modulationType: 'soft', maxEnergyDrop: 3.5, excludeOutliers: false, useCrowdPsychology: true, orderSignal: 'energy' },
      folder: MUSIC, kind: 'set', mode: 'warmup', tracks: [alba, marea, cima],
    }));
    // The generator orders the tracks it is given, as they are.
    let given: object[] = [];
    answers.set('preview_set', ({ tracksJson }) => {
      given = JSON.parse(tracksJson as string).tracks;
      return JSON.stringify({ preview_id: 'p-1', total: given.length });
    });
    answers.set('get_set_preview_result', () => JSON.stringify({ result: { ordered: given.map(entry), rejected: [] } }));
    setConfigureMounted(true);
    try {
      await retryJob(job(13, 'set', 'failed'));
    } finally {
      setConfigureMounted(false);
    }
    expect(given.find((t) => (t as Track).path === MAREA)).toMatchObject({ bpm: 126.5, bpm_source: 'manual' });
    expect(getState().setMode).toBe('warmup');
  }],
];

describe('a correction is the file\'s, whatever name the list that comes in gives it', () => {
  test.each(roads)('%s', async (_road, road) => {
    await road();
    // The list's own tracks, the review and, where a set came, its row.
    expect(getState().analyzedTracks.map((t) => t.path)).toContain(MAREA);
    expect(named(MAREA)).toMatchObject({ bpm: 126.5, bpm_source: 'manual', bpm_review: { originalBpm: 125, originalSource: 'audio' } });
    expect(isCorrected(named(MAREA)!)).toBe(true);
    if (getState().workingSet.present) expect(row(MAREA)).toMatchObject({ bpm: 126.5, bpm_source: 'manual' });

    // Restored under that name: the file's correction is gone, the entry
    // made under its first name included.
    expect(requestBpmChange([{ path: MAREA, bpm: null }])).toBe(1);
    expect(named(MAREA)).toMatchObject({ bpm: 125, bpm_source: 'audio' });
    expect(getState().bpmCorrections.entries.size).toBe(0);
    if (getState().workingSet.present) expect(row(MAREA)).toMatchObject({ bpm: 125, bpm_source: 'audio' });
  });
});

// An analysis that delivers both names of the file without a duplicate group
// naming them: the other name finds the correction by the file the delivered
// tracks name, also where the correction was kept by an earlier build, which
// stored its path alone.
describe('a correction reaches the other name by the file the delivered tracks name', () => {
  test.each([
    ['kept with its file', true],
    ['kept by an earlier build, by its path alone', false],
  ])('%s', async (_kept, withFile) => {
    if (!withFile) {
      const { entries, sessionOnly } = getState().bpmCorrections;
      const pathOnly = new Map([...entries].map(([key, { fileId: _file, ...kept }]) => [key, kept]));
      setState({ bpmCorrections: { entries: pathOnly, sessionOnly } });
    }
    expect([...getState().bpmCorrections.entries.values()].map((e) => e.fileId !== undefined)).toEqual([withFile]);
    analysisAnswers([alba, duro, marea, cima]);
    await analyse(4);
    expect(getState().dedupGroups).toEqual([]);
    expect(named(DURO)).toMatchObject({ bpm: 126.5, bpm_source: 'manual' });
    expect(named(MAREA)).toMatchObject({ bpm: 126.5, bpm_source: 'manual', bpm_review: { originalBpm: 125, originalSource: 'audio' } });
  });
});
