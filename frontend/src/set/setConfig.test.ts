import { describe, expect, it } from 'vitest';
import {
  CONFIG_KEY, DEFAULT_SET_CONFIG, KEY_CHANGE_MARKER, balanceText, bestCounts, compatibility, danceabilityKnown, activeSignals,
  generationTip, loadSetConfig, metadataIssues, orderedFromResult, previewPenalty, recommendedPreset, recommendedSignal,
  signalVerdict, splitTracks, statusStrip, statusTitle, topKeys, transitionsDetail, energyFigure, type AnalysisSettingsLike,
  type PreviewResult, type StorageLike,
} from './setConfig';
import { areaPath, curvePath, curvePoints, markedIndices, phaseMinutes, PHASES, timeLabels } from './energyCurve';
import type { TrackLike } from './harmonic';

class MemoryStorage implements StorageLike {
  data = new Map<string, string>();
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.data.set(k, v);
  }
  getItem(k: string) {
    return this.data.has(k) ? (this.data.get(k) as string) : null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
}

describe('loading the set configuration', () => {
  it.each<[string, Record<string, string>, boolean, Partial<typeof DEFAULT_SET_CONFIG>]>([
    ['empty storage gives the defaults', {}, true, {}],
    ['stored fields win as stored', { [CONFIG_KEY]: '{"zoneLimit":9,"maxEnergyDrop":2,"bpmTolerance":"strict"}', [KEY_CHANGE_MARKER]: '1' }, true, { zoneLimit: 9, maxEnergyDrop: 2, bpmTolerance: 'strict' }],
    ['unknown order signal becomes energy', { [CONFIG_KEY]: '{"orderSignal":"tempo"}', [KEY_CHANGE_MARKER]: '1' }, true, {}],
    ['crowd psychology comes from the settings', { [CONFIG_KEY]: '{"useCrowdPsychology":true}', [KEY_CHANGE_MARKER]: '1' }, false, { useCrowdPsychology: false }],
    ['one-time reset of the key change', { [CONFIG_KEY]: '{"modulationType":"drastic"}' }, true, {}],
    ['after the reset the stored key change stays', { [CONFIG_KEY]: '{"modulationType":"drastic"}', [KEY_CHANGE_MARKER]: '1' }, true, { modulationType: 'drastic' }],
    ['broken JSON gives the defaults', { [CONFIG_KEY]: '{nope', [KEY_CHANGE_MARKER]: '1' }, false, { useCrowdPsychology: false }],
  ])('%s', (_n, stored, crowd, expected) => {
    const storage = new MemoryStorage(stored);
    expect(loadSetConfig(storage, crowd)).toEqual({ ...DEFAULT_SET_CONFIG, ...expected });
    expect(storage.getItem(KEY_CHANGE_MARKER)).toBe('1');
  });

  it('a storage that throws gives the defaults', () => {
    const broken: StorageLike = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(loadSetConfig(broken, false)).toEqual({ ...DEFAULT_SET_CONFIG, useCrowdPsychology: false });
  });
});

const good = (i: number, extra: Partial<TrackLike> = {}): TrackLike => ({ path: `/m/${i}.mp3`, bpm: 120 + i, camelot: '8A', energy: 6, ...extra });
const bad = (i: number): TrackLike => ({ path: `/m/bad${i}.mp3`, bpm: 0, camelot: '8A', energy: 6 });
const audioSettings: AnalysisSettingsLike = { targetSoftware: 'serato', preparationSource: 'audio', trustPreparedMetadata: true, bpmSource: 'audio', keySource: 'audio', energySource: 'audio' };

describe('eligibility and the status strip', () => {
  it('two eligible tracks: no usable set and a set too small, generation blocked', () => {
    const tracks = [good(1), good(2)];
    const split = splitTracks(tracks, new Set());
    expect(split.blocked).toBe(true);
    const strip = statusStrip(split, tracks, audioSettings, null);
    expect(strip.slice(0, 2).map(statusTitle)).toEqual(['No hay tracks armónicos usables', 'Set muy chico']);
    expect(strip[1].message).toContain('(tienes 2)');
    expect(strip[0].omitButton).toBe(false);
    expect(generationTip(split)).toBe('Suma más tracks a la librería — necesitas al menos 3 válidos para generar el set');
  });

  it('one invalid track among ten blocks until omitted, then warns', () => {
    const tracks = [...Array.from({ length: 9 }, (_, i) => good(i)), bad(1)];
    const split = splitTracks(tracks, new Set());
    const strip = statusStrip(split, tracks, audioSettings, 'sin motor');
    expect(statusTitle(strip[0])).toBe('Tracks con metadata incompleta · 1');
    expect(strip[0].message).toBe('Generate sigue bloqueado hasta omitir los tracks inválidos. Usables para generar: 9/10.');
    expect(strip.some((m) => m.title === 'No se pudo simular el set')).toBe(false);
    const after = splitTracks(tracks, new Set(['/m/bad1.mp3']));
    expect([after.blocked, after.eligible.length, after.omitted.length]).toEqual([false, 9, 1]);
    const strip2 = statusStrip(after, tracks, audioSettings, 'Motor caído.');
    expect(strip2.map(statusTitle).slice(0, 2)).toEqual(['No se pudo simular el set', 'Tracks fuera del set · 1']);
    expect(strip2[0].message).toBe('Motor caído. Puedes ajustar un parámetro para reintentar, o generar el set igual.');
  });

  it('only invalid tracks: the blocking message offers to omit them', () => {
    const tracks = [bad(1), bad(2)];
    const strip = statusStrip(splitTracks(tracks, new Set()), tracks, audioSettings, null);
    expect([strip[0].title, strip[0].omitButton]).toEqual(['No hay tracks armónicos usables', true]);
    expect(generationTip(splitTracks(tracks, new Set()))).toBe('Corrige u omite los tracks con metadata incompleta para generar el set');
  });

  it.each<[string, AnalysisSettingsLike, TrackLike[], string[]]>([
    ['audio mode', audioSettings, [good(1)], ['Modo análisis de audio']],
    ['untrusted metadata', { ...audioSettings, preparationSource: 'djSoftware', bpmSource: 'rekordbox', trustPreparedMetadata: false }, [good(1)], ['Modo análisis de audio']],
    ['consistent', { ...audioSettings, preparationSource: 'djSoftware', bpmSource: 'rekordbox', keySource: 'mixedInKey' },
      [good(1, { bpm_source: 'rekordbox', key_source: 'mixedinkey_tag' })], ['Metadata preparada consistente']],
    ['missing prepared values and a conflict, to rekordbox', { ...audioSettings, targetSoftware: 'rekordbox', preparationSource: 'djSoftware', bpmSource: 'serato', keySource: 'virtualDj' },
      [good(1, { bpm_source: 'audio', key_source: 'audio', conflict: true }), good(2, { bpm_source: 'manual', key_source: 'virtualdj' })],
      ['Algunos tracks no se pudieron validar · 1', 'Falta BPM de Serato en algunos tracks · 1', 'Key de VirtualDJ incompleta · 1', 'Revisa diferencias de medio/doble tempo en Rekordbox']],
    ['bpm missing from a named source', { ...audioSettings, preparationSource: 'mixedInKey', bpmSource: 'mixedInKey', keySource: 'audio' },
      [good(1, { bpm_source: 'zelto' })], ['Falta BPM de Mixed In Key en algunos tracks · 1']],
  ])('metadata issues: %s', (_n, s, tracks, titles) => {
    expect(metadataIssues(tracks, s).map(statusTitle)).toEqual(titles);
  });
});

describe('preset recommendation and order signals', () => {
  it.each([
    [null, null],
    [{ total_tracks: 25, energy_mean: 9 }, 'full'],
    [{ total_tracks: 10, energy_mean: 7 }, 'peak'],
    [{ total_tracks: 10, energy_mean: 4 }, 'warmup'],
    [{ total_tracks: 10, energy_mean: 5.5 }, 'full'],
  ])('insight %j recommends %s', (insight, mode) => {
    expect(recommendedPreset(insight)).toBe(mode);
  });

  it('danceability on exactly half of the eligible tracks counts', () => {
    const half = [good(1, { danceability: 5 }), good(2)];
    expect(danceabilityKnown(half)).toBe(true);
    expect(danceabilityKnown([good(1, { danceability: 5 }), good(2), good(3)])).toBe(false);
    expect(danceabilityKnown([])).toBe(false);
    expect(activeSignals(true, false, 'energy')).toEqual(['energy']);
    expect(activeSignals(true, true, 'dance')).toEqual(['energy', 'energy_dance', 'dance']);
    expect(activeSignals(false, true, 'energy')).toEqual([]);
  });

  const result = (total: number, clashes: number | undefined, jumps = 0, drops = 0, rejected = 0): PreviewResult => ({
    total, rejected_count: rejected,
    stats: { key_clash_count: clashes as number, bpm_jump_count: jumps, dance_drop_count: drops },
  });

  it.each<[string, Record<string, PreviewResult | null>, string | null]>([
    ['equal penalties keep energy', { energy: result(10, 1), energy_dance: result(10, 0, 1, 1), dance: result(10, 1) }, 'energy'],
    ['strictly lower wins', { energy: result(10, 2), energy_dance: result(10, 1), dance: result(10, 0, 2) }, 'energy_dance'],
    ['rejected tracks count', { energy: result(10, 0, 0, 0, 3), energy_dance: result(10, 1), dance: null }, 'energy_dance'],
    ['a result without clash count has no penalty', { energy: result(10, undefined), dance: result(10, 4) }, 'dance'],
    ['nothing to compare', {}, null],
  ])('recommendation: %s', (_n, results, expected) => {
    expect(recommendedSignal(results)).toBe(expected);
  });

  it('penalty weights', () => {
    expect(previewPenalty(result(10, 1, 2, 3, 4))).toBe(3 + 4 + 3 + 6);
    expect(previewPenalty({ total: 3 })).toBeNull();
  });

  it('verdict against the best other signal', () => {
    const results = { energy: result(10, 1, 0, 2), energy_dance: result(12, 0, 1, 0), dance: result(12, 3) };
    expect(signalVerdict('energy_dance', results)).toBe('Frente a Energía: 2 temas más, 1 cambio brusco menos, 1 salto de BPM más y 2 bajones menos');
    expect(signalVerdict('energy', { energy: result(10, 1), dance: result(10, 1) })).toBe('Mismo resultado que Bailabilidad');
    expect(bestCounts([results.energy, results.energy_dance, results.dance])).toEqual({ total: 12, key_clash_count: 0, bpm_jump_count: 0, dance_drop_count: 0 });
    expect(bestCounts([result(10, 1), result(10, 1)])).toEqual({});
  });
});

describe('preview figures', () => {
  it.each([[0.05, 'Balance perfecto'], [-0.05, 'Balance perfecto'], [0.15, 'Ligeramente más energético'], [0.8, 'Claramente más energético'], [-0.1, 'Ligeramente más calmo'], [-0.2, 'Claramente más calmo'], [undefined, null]])(
    'balance %s', (b, text) => expect(balanceText(b)).toBe(text));

  it('energy and transition figures', () => {
    expect(energyFigure({ stats: { avg_energy: 7.25 } }, null)).toBe('7,3 / 10');
    expect(energyFigure(null, { energy_mean: 6 })).toBe('6,0 / 10');
    expect(energyFigure(null, null)).toBe('—');
    expect(transitionsDetail({ perfect_pct: 64, acceptable_pct: 27 })).toBe('27% aceptables · 9% forzadas');
    expect(transitionsDetail({ perfect_pct: 80, acceptable_pct: 30 })).toBe('30% aceptables · 0% forzadas');
  });

  it.each([
    [{ total_tracks: 10, camelot_distribution: { '8A': 5, '9A': 3, '1B': 1, '2B': 1 } }, 100, 'Alta coherencia armónica'],
    [{ total_tracks: 20, camelot_distribution: { '8A': 2, '9A': 2, '1B': 2, '2B': 14 } }, 100, 'Alta coherencia armónica'],
    [{ total_tracks: 40, camelot_distribution: { '8A': 4, '9A': 3, '1B': 3 } }, 60, 'Buena coherencia armónica'],
    [{ total_tracks: 100, camelot_distribution: { '8A': 4, '9A': 3, '1B': 3 } }, 48, 'Coherencia armónica básica'],
  ])('compatibility of %j', (insight, percent, label) => {
    expect(compatibility(insight)).toMatchObject({ percent, label });
  });

  it('key bars keep the six most frequent codes', () => {
    const dist = { '1A': 1, '2A': 7, '3A': 2, '4A': 3, '5A': 4, '6A': 5, '7A': 6, '8A': 1 };
    const keys = topKeys(dist);
    expect(keys.bars.map((b) => b.code)).toEqual(['2A', '7A', '6A', '5A', '4A', '3A']);
    expect([keys.rest, keys.bars[1].share]).toEqual([2, 6 / 7]);
  });

  it('generated entries drop unusable ones and default missing fields', () => {
    const out = orderedFromResult([{ path: '/a', bpm: 120, camelot: '8A', energy: 6, extra: 1 }, { path: '/b', bpm: 0, camelot: '8A', energy: 6 }]);
    expect(out).toEqual([{ position: 0, title: '', bpm: 120, camelot: '8A', energy: 6, transition: '', quality: '', path: '/a', extra: 1 }]);
  });
});

describe('energy curve geometry', () => {
  it('maps energies onto the canvas, clamped', () => {
    expect(curvePoints([0, 5, 12, -1])).toEqual([{ x: 0, y: 100 }, { x: 1000 / 3, y: 50 }, { x: 2000 / 3, y: 0 }, { x: 1000, y: 100 }]);
  });

  it('draws cubic segments with control points a sixth of the way to the neighbours', () => {
    const d = curvePath(curvePoints([0, 10]));
    expect(d).toBe('M0,100 C166.67,83.33 833.33,16.67 1000,0');
    expect(curvePath(curvePoints([5]))).toBe('');
    expect(areaPath(curvePoints([0, 10]))).toBe(`${d} L1000,100 L0,100 Z`);
  });

  it('marks ends and strict peaks and valleys', () => {
    expect(markedIndices([5, 7, 7, 4, 6, 6])).toEqual([0, 3, 5]);
    expect(markedIndices([5, 8, 3])).toEqual([0, 1, 2]);
  });

  it('labels five times and phase minutes', () => {
    expect(timeLabels(12)).toEqual(['0 min', '12 min', '24 min', '36 min', '48 min']);
    expect(PHASES.full.map((p) => phaseMinutes(p, 48))).toEqual(['0–8 min', '8–24 min', '24–36 min', '36–48 min']);
  });
});
