import { describe, expect, test } from 'vitest';
import type { Track } from '../app/types';
import { memoryStore } from './storage';
import {
  KEY_BPM_CORRECTIONS,
  applyCorrections,
  changeEntries,
  halfOf,
  isValidBpm,
  loadCorrections,
  needsReview,
  parseManualBpm,
  regenerateRhythm,
  saveCorrections,
  trackSignature,
  type CorrectionStore,
  type Rhythm,
} from './bpmReview';

const rhythm = (bpm: number, n: number, meter = 4): Rhythm => ({
  duration: (n * 60) / bpm + 0.2,
  beats: Array.from({ length: n }, (_, i) => ({ time: 0.1 + (i * 60) / bpm, beat_in_bar: (i % meter) + 1, strength: 1 })),
  tempo_map: [{ start: 0.1, end: 0.1 + ((n - 1) * 60) / bpm, bpm, confidence: 0.9 }],
  grid_mode: 'fixed',
  meter,
  source: 'audio',
});

const track = (over: Partial<Track> = {}): Track => ({
  path: 'C:\\Music\\A.mp3',
  title: 'A',
  bpm: 64,
  bpm_source: 'audio',
  bpm_ver: 20,
  identity: { size_bytes: 10, mtime_ns: 5 },
  ...over,
});

const empty = (): CorrectionStore => ({ entries: new Map(), sessionOnly: false });

describe('review marks and input', () => {
  test.each([
    [{ bpm: 64, bpm_alt: 128.4 }, true],
    [{ bpm: 64, bpm_alt: 129.5 }, false],
    [{ bpm: 130, bpm_alt: 64.6 }, true],
    [{ bpm: 0 }, true],
    [{ bpm: 0, bpm_confirmed: true }, false],
  ])('%j needs review: %s', (over, expected) => {
    expect(needsReview(track(over))).toBe(expected);
  });

  test.each([
    ['128,5', 128.5],
    [' 128.50 ', 128.5],
    ['128.555', null],
    ['19', null],
    ['300', 300],
    ['12a', null],
  ])('typed %j', (text, value) => {
    expect(parseManualBpm(text)).toBe(value);
  });

  test('halving 39.9 is not a valid BPM', () => {
    expect(isValidBpm(halfOf(39.9))).toBe(false);
  });
});

describe('corrections', () => {
  test('a correction applies while the signature holds, and restores', () => {
    const t = track({ fields: { bpm: { state: 'resolved', value: 64 } }, remaining_holes: ['bpm', 'key'], bpm_conf: 0.4 });
    let { store, applied } = changeEntries(empty(), [{ path: 'c:/music/a.mp3', bpm: 128 }], [t], 'audio');
    expect(applied).toBe(1);
    const [fixed] = applyCorrections([t], store, 'audio');
    expect(fixed).toMatchObject({
      bpm: 128,
      bpm_source: 'manual',
      bpm_review: { originalBpm: 64, originalSource: 'audio' },
      fields: { bpm: { state: 'resolved', value: 128, source: 'manual', origin: { kind: 'manual' } } },
      remaining_holes: ['key'],
    });
    expect(fixed.bpm_conf).toBeUndefined();
    // A changed file or a re-analysis drops it silently.
    for (const changed of [
      { identity: { size_bytes: 11, mtime_ns: 5 } },
      { identity: { size_bytes: 10, mtime_ns: 6 } },
      { bpm_ver: 21 },
      { bpm_source: 'audio_v2' },
    ])
      expect(applyCorrections([track(changed)], store, 'audio')[0].bpm, JSON.stringify(changed)).toBe(64);
    // Where the entry (kept from a build whose tracks did not name the file's
    // size and modification time) or the track (come by a road that does
    // not) lacks them, the rest of the signature decides.
    const { identity: _none, ...bare } = t;
    const made = changeEntries(empty(), [{ path: t.path, bpm: 128 }], [bare], 'audio').store;
    expect(applyCorrections([t], made, 'audio')[0].bpm).toBe(128);
    expect(applyCorrections([bare], store, 'audio')[0].bpm).toBe(128);
    expect(applyCorrections([{ ...bare, bpm_ver: 21 }], store, 'audio')[0].bpm).toBe(64);
    // Doubling back to the original removes the entry.
    ({ store } = changeEntries(store, [{ path: t.path, bpm: 64 }], [t], 'audio'));
    expect(store.entries.size).toBe(0);
  });

  test('confirmation marks the track only while the BPM is the same', () => {
    const t = track({ bpm: 120, bpm_alt: 60 });
    const { store } = changeEntries(empty(), [{ path: t.path, bpm: 120, confirm: true }], [t], 'audio');
    expect(applyCorrections([t], store, 'audio')[0].bpm_confirmed).toBe(true);
    const reanalysed = track({ bpm: 121, bpm_alt: 60 });
    expect(applyCorrections([reanalysed], store, 'audio')[0].bpm_confirmed).toBeUndefined();
  });

  test('a DJ program as BPM source makes the review read-only', () => {
    const t = track();
    expect(changeEntries(empty(), [{ path: t.path, bpm: 128 }], [t], 'rekordbox').applied).toBe(0);
    const store: CorrectionStore = { entries: new Map([['c:/music/a.mp3', { path: t.path, signature: trackSignature(t), bpm: 128 }]]), sessionOnly: false };
    expect(applyCorrections([t], store, 'rekordbox')[0].bpm).toBe(64);
  });

  test.each([
    ['bad version', JSON.stringify({ version: 2, entries: [] }), 0],
    ['broken JSON', '{', 0],
    ['entries filtered', JSON.stringify({ version: 1, entries: [
      { path: '/a', signature: 's', bpm: 120 },
      { path: ' ', signature: 's', bpm: 120 },
      { path: '/b', signature: 's', bpm: 19 },
      { path: '/c', signature: 's', bpm: 120, firstBeat: 901 },
      { path: '/d', signature: 's', bpm: 120, gridMode: 'x' },
      { path: '/e', signature: 's', bpm: 120, confirmed: false },
      { path: '/f', signature: 's', bpm: 120, fileId: 7 },
    ] }), 2],
  ])('loading: %s', (_n, raw, n) => {
    const s = memoryStore({ [KEY_BPM_CORRECTIONS]: raw });
    expect(loadCorrections((k) => s.getItem(k)).entries.size).toBe(n);
  });

  test("a correction is the file's: found, changed and restored under any name of the file", () => {
    const duro = track({ path: '/m/Duro Fuego.flac', file_id: '8:1', size: 10, mtime: 5 });
    const marea = { ...duro, path: '/m/Marea - Fuego Lento.flac' };
    let { store } = changeEntries(empty(), [{ path: duro.path, bpm: 126.5 }], [duro], 'audio');
    expect([...store.entries.values()]).toEqual([{ path: duro.path, signature: trackSignature(duro), bpm: 126.5, fileId: '8:1|10|5' }]);
    // Kept as stored, for the next start.
    const storage = memoryStore({});
    saveCorrections(store, (k, v) => (storage.setItem(k, v), true));
    store = loadCorrections((k) => storage.getItem(k));
    // The other name, by the file its record names or the one the duplicate
    // grouping names for its path; a file put in place of a removed one,
    // whose record may name the same file, has another size.
    const unnamed = { ...marea, file_id: undefined };
    expect(applyCorrections([marea], store, 'audio')[0].bpm).toBe(126.5);
    expect(applyCorrections([unnamed], store, 'audio')[0].bpm).toBe(64);
    expect(applyCorrections([unnamed], store, 'audio', new Map([[marea.path, '8:1|10|5']]))[0].bpm).toBe(126.5);
    expect(applyCorrections([{ ...marea, size: 11 }], store, 'audio')[0].bpm).toBe(64);
    // Changed under the other name: the file has one entry, the new one.
    ({ store } = changeEntries(store, [{ path: marea.path, bpm: 128 }], [marea], 'audio'));
    expect([...store.entries.values()].map((e) => [e.path, e.bpm])).toEqual([[marea.path, 128]]);
    expect(applyCorrections([duro], store, 'audio')[0].bpm).toBe(128);
    // Restored under the first name: gone under both.
    ({ store } = changeEntries(store, [{ path: duro.path, bpm: null }], [duro], 'audio'));
    expect(store.entries.size).toBe(0);
  });

  test('unreadable and unwritable storage switch to session-only', () => {
    expect(loadCorrections(() => { throw new Error('denied'); }).sessionOnly).toBe(true);
    expect(saveCorrections(empty(), () => false).sessionOnly).toBe(true);
  });
});

describe('beat grid for a corrected BPM', () => {
  test('first beat here keeps the BPM and numbers the nearest beat 1', () => {
    const t = track({ bpm: 120, rhythm: rhythm(120, 16) });
    const { store } = changeEntries(empty(), [{ path: t.path, bpm: 120, firstBeat: 1.1 }], [t], 'audio');
    const [fixed] = applyCorrections([t], store, 'audio');
    expect(fixed.bpm_source).toBe('manual');
    const r = fixed.rhythm as Rhythm;
    const one = r.beats.find((b) => Math.abs(b.time - 1.1) < 1e-6);
    expect(one?.beat_in_bar).toBe(1);
    expect(r.beats[0].time).toBe(0.1);
    expect(fixed.first_beat).toBe(0.1);
    expect(r.source).toBe('manual');
  });

  test('doubling a flexible grid inserts midpoints; halving keeps the anchor parity', () => {
    const base = { ...rhythm(100, 12), grid_mode: 'flexible' };
    const doubled = regenerateRhythm(base, 100, 200)!;
    expect(doubled.beats).toHaveLength(23);
    expect(doubled.tempo_map[0].bpm).toBe(200);
    const halved = regenerateRhythm({ ...rhythm(100, 24), grid_mode: 'flexible' }, 100, 50)!;
    expect(halved.beats).toHaveLength(12);
    expect(halved.beats[0].time).toBe(0.1);
  });

  test('fewer than 8 beats leaves the track without rhythm and first beat', () => {
    const t = track({ bpm: 120, rhythm: rhythm(120, 6), first_beat: 0.1 });
    const { store } = changeEntries(empty(), [{ path: t.path, bpm: 121 }], [t], 'audio');
    const [fixed] = applyCorrections([t], store, 'audio');
    expect(fixed.rhythm).toBeUndefined();
    expect(fixed.first_beat).toBeUndefined();
  });

  test('a grid mode needs a rhythm; a first beat past the end is refused', () => {
    const t = track({ bpm: 120 });
    expect(changeEntries(empty(), [{ path: t.path, bpm: 120, gridMode: 'fixed' }], [t], 'audio').applied).toBe(0);
    const r = track({ bpm: 120, rhythm: rhythm(120, 16) });
    expect(changeEntries(empty(), [{ path: r.path, bpm: 120, firstBeat: 99 }], [r], 'audio').applied).toBe(0);
  });
});
