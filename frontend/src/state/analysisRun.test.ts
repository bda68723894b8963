import { describe, expect, test } from 'vitest';
import {
  RunAccumulator,
  afterRunToast,
  applyDanceability,
  buildConsent,
  checkConsent,
  consentQuestions,
  defaultAudioChoices,
  localCatalogInsight,
  pairBlocks,
  qualifiesForReview,
  validateSummary,
  type PreparedSummary,
} from './analysisRun';

const connector = (brand: string) => ({
  schema: 'zelto.connector-status@1', brand, state: 'ready', code: null, message: null,
  capabilities: { bpm: true, key: true, energy: false, bpm_alt: false }, store: null, track_count: 3, retryable: false, warnings: [],
});

const summary = (over: Record<string, unknown> = {}) => ({
  schema: 'zelto.prepared-summary@1',
  session_id: '0123456789abcdef0123456789abcdef',
  expires_at_unix_ms: 1,
  total: 3,
  connectors: [connector('serato')],
  connector_blocks: [],
  holes: { bpm: 1, key: 0, energy: 0 },
  audio_holes_if_fallback_approved: { bpm: 1, key: 0, energy: 2 },
  cache_field_hits: { bpm: 0, key: 0, energy: 0 },
  requires_consent: true,
  ...over,
});

describe('prepared summary', () => {
  test('a valid summary (as text) is accepted', () => {
    expect(validateSummary(JSON.stringify(summary())).total).toBe(3);
  });

  test.each([
    ['capital letters in the session id', { session_id: '0123456789ABCDEF0123456789abcdef' }],
    ['wrong schema', { schema: 'zelto.prepared-summary@2' }],
    ['negative total', { total: -1 }],
    ['fractional hole count', { holes: { bpm: 0.5, key: 0, energy: 0 } }],
    ['requires_consent not boolean', { requires_consent: 'yes' }],
    ['connector with energy capability', { connectors: [{ ...connector('serato'), capabilities: { bpm: true, key: true, energy: true, bpm_alt: false } }] }],
    ['connector with a bad version', { connectors: [{ ...connector('serato'), software_version: 'x' }] }],
    ['block with an energy field', { connector_blocks: [{ brand: 'serato', state: 'error', code: null, fields: ['energy'] }] }],
    ['block of a ready program', { connector_blocks: [{ brand: 'serato', state: 'ready', code: null, fields: ['bpm'] }] }],
    ['skipped paths not a list', { skipped_paths: {} }],
    ['a skipped path without its reason', { skipped_paths: [{ path: '/m/a.mp3' }] }],
  ])('%s fails', (_n, over) => {
    expect(() => validateSummary(summary(over))).toThrow('prepared_contract_invalid');
  });

  test('the paths a playlist asked for that cannot be analysed are named in the run, with why', () => {
    const skipped = [
      { path: '/m/nada.mp3', reason: 'missing' },
      { path: '/m/carpeta.mp3', reason: 'not_a_file' },
      { path: '/m/otro.mp3', reason: 'something_new' },
    ];
    const s = validateSummary(summary({ skipped_paths: skipped }));
    expect(s.skipped_paths).toEqual(skipped);
    expect(validateSummary(summary()).skipped_paths).toEqual([]);
    const run = new RunAccumulator(s.total);
    run.noteSkipped(s.skipped_paths);
    expect(run.skipped).toBe(3);
    expect(run.failedFiles).toEqual([
      { file: 'nada.mp3', error: 'No hay ningún archivo en esa ruta', reason: 'missing', path: '/m/nada.mp3' },
      { file: 'carpeta.mp3', error: 'Esa ruta no es un archivo (es una carpeta u otra cosa)', reason: 'not_a_file', path: '/m/carpeta.mp3' },
      { file: 'otro.mp3', error: 'No se pudo analizar (something_new)', reason: 'something_new', path: '/m/otro.mp3' },
    ]);
    expect(run.log.map((l) => (l.kind === 'error' ? l.text : ''))).toEqual([
      'nada.mp3: No hay ningún archivo en esa ruta',
      'carpeta.mp3: Esa ruta no es un archivo (es una carpeta u otra cosa)',
      'otro.mp3: No se pudo analizar (something_new)',
    ]);
    // The progress still counts the analysis's own tracks.
    expect(run.progress).toMatchObject({ current: 0, total: 3 });
  });

  test('a block without its connector record fails pairing', () => {
    const s = validateSummary(summary({ connector_blocks: [{ brand: 'rekordbox', state: 'not_found', code: null, fields: ['bpm'] }] }));
    expect(() => pairBlocks(s)).toThrow('prepared_contract_invalid');
  });
});

describe('consent', () => {
  const sources = { bpmSource: 'rekordbox', keySource: 'mixedInKey', energySource: 'audio' };
  const s = validateSummary(summary()) as PreparedSummary;

  test('questions only for non-audio fields with holes; defaults for audio fields', () => {
    expect(consentQuestions(s, sources)).toEqual([{ field: 'bpm', count: 1, source: 'rekordbox' }]);
    expect(defaultAudioChoices(s, sources)).toEqual({ bpm: false, key: false, energy: true });
    const none = validateSummary(summary({ audio_holes_if_fallback_approved: { bpm: 0, key: 0, energy: 0 } }));
    expect(defaultAudioChoices(none, sources)).toEqual({ bpm: false, key: false, energy: false });
  });

  test('all holes in audio fields give no question', () => {
    const audio = { bpmSource: 'audio', keySource: 'audio', energySource: 'audio' };
    expect(consentQuestions(s, audio)).toEqual([]);
    expect(defaultAudioChoices(s, audio)).toEqual({ bpm: true, key: true, energy: true });
  });

  test('the consent object and its check', () => {
    const blocks = [{ brand: 'serato' as const, state: 'error' as const, code: 'io_error', fields: ['bpm' as const] }];
    const c = buildConsent(s.session_id, blocks, { bpm: true, key: false, energy: true }, new Set(['serato' as const]));
    expect(c).toEqual({
      schema: 'zelto.analysis-consent@1',
      session_id: s.session_id,
      connector_fallbacks: { serato: true },
      audio_fill: { bpm: true, key: false, energy: true },
    });
    expect(() => checkConsent(s.session_id, c)).not.toThrow();
    expect(() => checkConsent('abc', c)).toThrow('prepared_contract_invalid');
    expect(() => checkConsent(s.session_id, { ...c, session_id: 'f'.repeat(32) })).toThrow('prepared_contract_invalid');
  });
});

const track = (path: string, over: Record<string, unknown> = {}) => ({ path, title: path, bpm: 120, camelot: '8A', energy: 6, ...over });

describe('run events', () => {
  test('counts, progress and log follow the events; the first done only', () => {
    const run = new RunAccumulator(3);
    expect(run.handle('{"event":"start","total":3}')).toBe(true);
    expect(run.handle(JSON.stringify({ event: 'cached', current: 1, total: 3, title: 'A', bpm: 120, camelot: '8A' }))).toBe(true);
    expect(run.progress).toEqual({ current: 1, total: 3, name: '⚡ A' });
    run.handle(JSON.stringify({ event: 'progress', current: 2, total: 3, track: track('/b', { title: 'B', key_source: 'tag_fallback' }) }));
    run.handle(JSON.stringify({ event: 'error', file: 'c.mp3', message: 'boom', reason: 'partial' }));
    expect(run.failedFiles).toEqual([{ file: 'c.mp3', error: 'boom', reason: 'partial' }]);
    // A finished track that the analysis cache served whole.
    run.handle(JSON.stringify({ event: 'progress', from_cache: true, total: 3, track: track('/d', { title: 'D' }) }));
    expect(run.progress.name).toBe('⚡ D');
    expect([run.cachedSeen, run.analysedSeen, run.failed]).toEqual([2, 1, 1]);
    expect(run.log.map((l) => [l.kind, l.title ?? l.text, l.cached ?? null])).toEqual([
      ['track', 'A', true],
      ['track', 'B', false],
      ['error', 'c.mp3: boom', null],
      ['track', 'D', true],
    ]);
    run.handle(JSON.stringify({ event: 'done', tracks: [track('/a'), track('/b')], total: 3, analyzed: 2, removed: 0, dedup_groups: [] }));
    run.handle(JSON.stringify({ event: 'done', tracks: [track('/x')], total: 9, analyzed: 1 }));
    expect(run.done?.tracks.map((t) => t.path)).toEqual(['/a', '/b']);
    expect(run.progress.current).toBe(3);
  });

  test.each([
    ['unparsable', 'nope'],
    ['an AI client run', JSON.stringify({ event: 'progress', ai_job: 4, total: 1 })],
    ['negative total', JSON.stringify({ event: 'start', total: -2 })],
    ['error without message', JSON.stringify({ event: 'error', file: 'x' })],
    ['done with an invalid track', JSON.stringify({ event: 'done', tracks: [{ path: '' }] })],
    ['done with a bad group', JSON.stringify({ event: 'done', tracks: [], dedup_groups: [{ group_id: 1 }] })],
  ])('%s is ignored', (_n, payload) => {
    const run = new RunAccumulator(2);
    expect(run.handle(payload)).toBe(false);
    expect(run.done).toBeNull();
  });

  test('heartbeat and metadata phases name the progress', () => {
    const run = new RunAccumulator(4);
    run.handle({ event: 'phase_a_progress', current: 2, total: 4, file: 'x.mp3' });
    expect(run.progress).toEqual({ current: 2, total: 4, name: 'Leyendo metadata · x.mp3', phase: 'metadata' });
    run.handle({ event: 'heartbeat', stage: 'decode' });
    expect(run.progress).toMatchObject({ current: 0, name: 'Leyendo audio', phase: 'analyze' });
    run.handle({ event: 'heartbeat', stage: 'other' });
    expect(run.progress.name).toBe('Analizando audio…');
    run.handle({ event: 'weird', error: 'exploded' });
    expect(run.log.at(-1)?.text).toBe('CLI error: exploded');
  });

  test('the reply delivers tracks when events did not, with review tracks', () => {
    const run = new RunAccumulator(2);
    const review = track('/r', { bpm: 0, bpm_source: 'audio', bpm_ver: 20 });
    const reply = [
      JSON.stringify({ event: 'error', file: 'r', message: 'm', track: review, reason: 'no_tempo' }),
      JSON.stringify({ event: 'done', tracks: [track('/a')], total: 2, analyzed: 1 }),
      JSON.stringify({ event: 'done', tracks: [track('/z')] }),
    ].join('\n');
    run.handleReply(reply);
    expect(run.done?.tracks.map((t) => t.path)).toEqual(['/a', '/r']);
    expect(run.failed).toBe(1);
    // Its failure is listed as the events list it, once.
    expect(run.failedFiles).toEqual([{ file: 'r', error: 'm', reason: 'no_tempo', path: '/r' }]);
  });

  test.each([
    ['second engine without BPM', { bpm_source: 'audio', bpm_ver: 20 }, 'x', true],
    ['consent discard', { bpm_source: 'audio', bpm_ver: 20 }, 'consent_discard', false],
    ['has a valid BPM', { bpm_source: 'audio', bpm_ver: 20, bpm: 120 }, 'x', false],
    ['not from audio', { bpm_source: 'rekordbox', bpm_ver: 20 }, 'x', false],
    ['categorical without an accepted analysis', { bpm_source: 'audio', bpm_ver: 9 }, 'x', false],
    ['another engine version', { bpm_source: 'audio', bpm_ver: 5 }, 'x', false],
  ])('review track: %s', (_n, over, reason, expected) => {
    expect(qualifiesForReview({ path: '/p', bpm: 0, ...over }, reason)).toBe(expected);
  });
});

describe('after the run', () => {
  test('danceability kept only from 1 to 10', () => {
    const tracks = applyDanceability([track('/a'), track('/b'), track('/c')], JSON.stringify({ '/a': 0, '/b': 11, '/c': 7.5 }));
    expect(tracks.map((t) => t.danceability)).toEqual([undefined, undefined, 7.5]);
  });

  test('local catalogue statistics', () => {
    const got = localCatalogInsight([track('/a'), track('/b', { camelot: '', energy: null }), track('/c', { energy: 8 })]);
    expect(got).toEqual({ total_tracks: 3, camelot_distribution: { '8A': 2, '?': 1 }, energy_mean: 7, density: 'low' });
    expect(localCatalogInsight(Array.from({ length: 20 }, (_, i) => track(`/${i}`))).density).toBe('medium');
  });

  test.each([
    [0, 0, null],
    [1, 1, '1 pista tiene el BPM pendiente. Puedes revisarlo en Configuración.'],
    [2, 3, '2 pistas tienen el BPM pendiente. Puedes revisarlo en Configuración.'],
    [0, 1, '1 archivo no se pudieron analizar. Revisa la pestaña Log para ver cuáles.'],
    [0, 4, '4 archivos no se pudieron analizar. Revisa la pestaña Log para ver cuáles.'],
  ])('toast for %i review, %i failed', (review, failed, text) => {
    expect(afterRunToast(review, failed)).toBe(text);
  });
});
