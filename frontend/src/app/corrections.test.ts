import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { correctedTracks, requestBpmChange } from './corrections';
import { getState, resetState, setState } from './store';
import type { Track } from './types';
import { followCorrectionsInWorkingSet, resetWorkingSetTo, updateWorkingSet } from '../set/sideActions';
import { replaceTrack, type SetEntry } from '../set/workingSet';
import { reviewableGroups, setViewCounts } from '../set/setViewLogic';
import { buildRows } from '../state/results';

// Four files, one of them also reached by a hard link (one duplicate group
// that names the file), and one that waits for its BPM in the review.
const analysed: Track[] = [
  { path: '/m/Alba.mp3', title: 'Alba', bpm: 124, bpm_source: 'audio', camelot: '8A', energy: 6, fields: { bpm: { state: 'resolved', value: 124, source: 'audio' } } },
  { path: '/m/Brisa.mp3', title: 'Brisa', bpm: 125, bpm_source: 'audio', camelot: '9A', energy: 6 },
  { path: '/m/Cima.mp3', title: 'Cima', bpm: 126, bpm_source: 'audio', camelot: '8A', energy: 6 },
  { path: '/m/Tono.mp3', title: 'Tono', bpm_source: 'audio', bpm_ver: 20, camelot: '8A', energy: 5 },
];
const groups = [
  {
    group_id: 1,
    canonical_title: 'brisa',
    chosen_path: '/m/Brisa.mp3',
    variants: [
      { path: '/m/Brisa.mp3', title: 'Brisa', bpm: 125, camelot: '9A', key: 'Em', energy: 6, is_extended: false, is_chosen: true, file_id: '8:1' },
      { path: '/m/Marea.mp3', title: 'Marea', bpm: 125, camelot: '9A', key: 'Em', energy: 6, is_extended: false, is_chosen: false, file_id: '8:1' },
    ],
  },
];
const run = { removed: 1, analysedCount: 4, totalFiles: 5, failed: 1 };
const failedFiles = [{ file: 'Tono.mp3', error: 'sin tempo', path: '/m/Tono.mp3' }];

const entries = () => getState().workingSet.tracks;
const row = (path: string) => entries().find((e) => e.path === path);
const counts = () => setViewCounts(getState().workingSet, correctedTracks(), failedFiles, run, groups).report;

let stop: () => void = () => {};
beforeEach(() => {
  resetState();
  const s = getState();
  setState({
    analyzedTracks: analysed,
    dedupGroups: groups,
    failedFiles,
    input: { ...s.input, settings: { ...s.input.settings, bpmSource: 'audio' } },
  });
  stop = followCorrectionsInWorkingSet();
});
afterEach(() => stop());

describe('the set follows what the DJ corrects', () => {
  test('a correction after the set was made reaches its entries, their transitions and every path of the file', () => {
    // The DJ types the waiting track's tempo, then generates a set of all four.
    expect(requestBpmChange([{ path: '/m/Tono.mp3', bpm: 125 }])).toBe(1);
    resetWorkingSetTo(correctedTracks().map((t) => ({ ...t, position: 0, transition: '', quality: '' }) as unknown as SetEntry), []);
    expect(counts()).toMatchObject({
      scan: '5',
      scanDetail: '5 OK + 0 incidencia',
      dedupDetail: '4 base + 1 duplicados = 5',
      setDetail: '4 set + 0 criterio + 0 modo = 4',
    });

    // ×2 on a track in the set: its row and the transition into it.
    expect(requestBpmChange([{ path: '/m/Alba.mp3', bpm: 248 }])).toBe(1);
    expect(row('/m/Alba.mp3')).toMatchObject({ bpm: 248, bpm_source: 'manual' });
    expect(entries()[1].transition).toBe('±1 rueda · salto BPM | -123 BPM');
    expect(getState().tracks).toBe(entries());  // the page's mirror of the set too

    // Restoring the typed tempo: the track waits again, so it leaves the set
    // and is one of the run's failures again; every line adds up.
    expect(requestBpmChange([{ path: '/m/Tono.mp3', bpm: null }])).toBe(1);
    expect(row('/m/Tono.mp3')).toBeUndefined();
    expect(counts()).toMatchObject({
      scan: '5',
      scanDetail: '4 OK + 1 incidencia',
      dedupDetail: '3 base + 1 duplicados = 4',
      setDetail: '3 set + 0 criterio + 0 modo = 3',
    });

    // "Usar esta" on the hard link of a corrected file keeps the correction.
    expect(requestBpmChange([{ path: '/m/Brisa.mp3', bpm: 126.5 }])).toBe(1);
    const [group] = reviewableGroups(groups, getState().workingSet, correctedTracks());
    const link = group.variants.find((v) => v.path === '/m/Marea.mp3');
    expect(link?.bpm).toBe(126.5);
    updateWorkingSet((w) => replaceTrack(w, '/m/Brisa.mp3', link!));
    expect(row('/m/Marea.mp3')).toMatchObject({ bpm: 126.5, bpm_source: 'manual' });
    expect(counts().setDetail).toBe('3 set + 0 criterio + 0 modo = 3');

    // Restores reach every path of the file and the set's other entries alike.
    requestBpmChange([{ path: '/m/Brisa.mp3', bpm: null }, { path: '/m/Alba.mp3', bpm: null }]);
    expect(row('/m/Marea.mp3')).toMatchObject({ bpm: 125, bpm_source: 'audio' });
    expect(row('/m/Marea.mp3')).not.toHaveProperty('bpm_review');
    expect(row('/m/Alba.mp3')?.bpm).toBe(124);
    expect(counts().setDetail).toBe('3 set + 0 criterio + 0 modo = 3');
  });

  test('a set that enters the page after a correction carries it, whatever road it came by', () => {
    expect(requestBpmChange([{ path: '/m/Alba.mp3', bpm: 248 }, { path: '/m/Brisa.mp3', bpm: 126.5 }])).toBe(2);
    const labelled = (t: Track, i: number) => ({ ...t, position: i + 1, quality: i ? 'perfect' : '', transition: i ? 'del motor' : '' }) as unknown as SetEntry;

    // An AI client's set, built before the page corrected anything: the
    // analysed values as they were, the hard link in place of its target.
    const [alba, , cima] = analysed;
    const link = { ...analysed[1], path: '/m/Marea.mp3', title: 'Marea' };
    resetWorkingSetTo([alba, link, cima].map(labelled), []);
    expect(entries().map((e) => [e.path, e.bpm, e.bpm_source])).toEqual([
      ['/m/Alba.mp3', 248, 'manual'],
      ['/m/Marea.mp3', 126.5, 'manual'],
      ['/m/Cima.mp3', 126, 'audio'],
    ]);
    expect(entries()[1]).toMatchObject({ transition: '±1 rueda · salto BPM | -121.5 BPM', quality: 'forced' });
    expect(getState().tracks).toBe(entries());

    // A generated set holds the corrected values already (members in the
    // engine's order): it keeps the generation's labels.
    const sorted = (v: unknown): unknown =>
      v && typeof v === 'object' && !Array.isArray(v)
        ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : 1)).map(([k, x]) => [k, sorted(x)]))
        : v;
    resetWorkingSetTo(correctedTracks().slice(0, 3).map((t) => sorted(t) as Track).map(labelled), []);
    expect(entries().map((e) => [e.bpm, e.transition])).toEqual([[248, ''], [126.5, 'del motor'], [126, 'del motor']]);
  });

  test('the results list a duplicate that is another path of a corrected file at the corrected tempo', () => {
    expect(requestBpmChange([{ path: '/m/Brisa.mp3', bpm: 126.5 }])).toBe(1);
    const rows = buildRows(correctedTracks(), failedFiles, groups);
    expect(rows.filter((r) => r.path === '/m/Brisa.mp3' || r.path === '/m/Marea.mp3').map((r) => [r.status, r.bpm])).toEqual([
      ['ok', 126.5],
      ['duplicate', 126.5],
    ]);
    // A restore takes both back.
    requestBpmChange([{ path: '/m/Brisa.mp3', bpm: null }]);
    expect(buildRows(correctedTracks(), failedFiles, groups).filter((r) => r.title === 'Marea').map((r) => r.bpm)).toEqual([125]);
  });
});
