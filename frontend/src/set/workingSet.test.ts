import { describe, expect, it } from 'vitest';
import {
  addTrack, clearWorkingSet, emptyWorkingSet, followCorrections, invalidateWorkingSet, removeTrack, reorderTrack,
  replaceTrack, resetWorkingSet, uniqueByPath, type SetEntry, type WorkingSet,
} from './workingSet';
import { recordsByFile } from './sameFile';
import type { TrackLike } from './harmonic';
import { fitWarnings, insertBlockReason, leftOutTracks, setSummary, reviewableGroups, filterEntries, algorithmReport, setViewCounts } from './setViewLogic';

const entry = (path: string, camelot: string, bpm: number, energy = 6, extra: Partial<SetEntry> = {}): SetEntry => ({
  path, title: path, camelot, bpm, energy, position: 0, transition: '', quality: '', ...extra,
});

const generated = () => [
  entry('/a', '8A', 124, 6, { position: 1, quality: 'start', transition: 'start' }),
  entry('/b', '9A', 125, 7, { position: 2, quality: 'perfect', transition: 'engine label' }),
  entry('/c', '3B', 140, 8, { position: 3, quality: 'weird', transition: '' }),
];

describe('working set operations', () => {
  it('reset keeps the generated labels, computes missing ones and drops rejected tracks that are in the set', () => {
    const ws = resetWorkingSet(emptyWorkingSet(), generated(), [{ path: '/b', reason: 'x' }, { path: '/z', reason: 'y' }]);
    expect(ws.tracks.map((t) => [t.position, t.quality, t.transition])).toEqual([
      [1, '', ''],
      [2, 'perfect', 'engine label'],
      [3, 'forced', 'Puente · salto BPM | +15 BPM'],
    ]);
    expect(ws.rejected.map((r) => r.path)).toEqual(['/z']);
    expect(ws.present).toBe(true);
    expect(ws.revision).toBe(1);
    expect(ws.pool.map((t) => t.path).sort()).toEqual(['/a', '/b', '/c', '/z']);
  });

  it('unique by path keeps the first position and the last record', () => {
    const list = uniqueByPath([entry('/a', '1A', 100), entry('/b', '2A', 100), entry('/a', '3A', 100)]);
    expect(list.map((e) => [e.path, e.camelot])).toEqual([['/a', '3A'], ['/b', '2A']]);
  });

  it.each<[string, number, number, string[]]>([
    ['down one', 0, 1, ['/b', '/a', '/c']],
    ['to the end by a large index', 0, 99, ['/b', '/c', '/a']],
    ['negative target goes first', 2, -5, ['/c', '/a', '/b']],
    ['out of range source', 3, 0, ['/a', '/b', '/c']],
    ['same place', 1, 1, ['/a', '/b', '/c']],
  ])('reorder %s', (_n, from, to, order) => {
    const ws = resetWorkingSet(emptyWorkingSet(), generated(), []);
    const next = reorderTrack(ws, from, to);
    expect(next.tracks.map((t) => t.path)).toEqual(order);
    expect(next.tracks.map((t) => t.position)).toEqual([1, 2, 3]);
    expect(next.tracks[0].quality).toBe('');
    expect(next.revision > ws.revision).toBe(order.join() !== '/a,/b,/c');
  });

  it('every edit relabels all transitions from the new neighbours', () => {
    let ws = resetWorkingSet(emptyWorkingSet(), generated(), []);
    ws = removeTrack(ws, '/b');
    expect(ws.tracks.map((t) => t.transition)).toEqual(['', 'Dominante · salto BPM | +16 BPM']);
    ws = addTrack(ws, { path: '/d', camelot: '3B', bpm: 141, energy: 8 });
    expect(ws.tracks.map((t) => [t.path, t.position, t.transition])).toEqual([
      ['/a', 1, ''], ['/c', 2, 'Dominante · salto BPM | +16 BPM'], ['/d', 3, 'Misma key | +1 BPM'],
    ]);
    ws = replaceTrack(ws, '/c', { path: '/e', camelot: '9A', bpm: 124, energy: 7 });
    expect(ws.tracks.map((t) => [t.path, t.transition])).toEqual([
      ['/a', ''], ['/e', '±1 rueda'], ['/d', 'Puente · salto BPM | +17 BPM'],
    ]);
  });

  it('add and replace refuse unusable tracks and tracks already in the set', () => {
    const ws = resetWorkingSet(emptyWorkingSet(), generated(), []);
    expect(addTrack(ws, { path: '/x', camelot: '8A', bpm: 120 })).toBe(ws);
    expect(addTrack(ws, { path: '/b', camelot: '8A', bpm: 120, energy: 5 })).toBe(ws);
    expect(replaceTrack(ws, '/a', { path: '/c', camelot: '8A', bpm: 120, energy: 5 })).toBe(ws);
    expect(replaceTrack(ws, '/nope', { path: '/y', camelot: '8A', bpm: 120, energy: 5 })).toBe(ws);
  });

  it('an added track without a title is shown as untitled and leaves the rejected list', () => {
    let ws = resetWorkingSet(emptyWorkingSet(), generated(), [{ path: '/r', camelot: '8A', bpm: 124, energy: 6 }]);
    ws = addTrack(ws, ws.rejected[0]);
    expect(ws.tracks[3].title).toBe('Sin título');
    expect(ws.rejected).toEqual([]);
  });

  it('clear keeps the set present; invalidate forgets it', () => {
    const ws = resetWorkingSet(emptyWorkingSet(), generated(), []);
    const cleared = clearWorkingSet(ws);
    expect([cleared.tracks.length, cleared.present, cleared.pool.length]).toEqual([0, true, 3]);
    const gone = invalidateWorkingSet(cleared);
    expect([gone.tracks.length, gone.present, gone.pool.length, gone.revision]).toEqual([0, false, 0, cleared.revision + 1]);
  });

  it('entries and left-out tracks follow the corrected track of their file, and relabel', () => {
    const review = { originalBpm: 125, originalSource: 'audio' };
    const ws = resetWorkingSet(emptyWorkingSet(), generated(), [{ path: '/r', bpm: 124, camelot: '8A', energy: 5 }]);
    const follow = (w: WorkingSet, corrected: TrackLike[], files = new Map<string, string>()) =>
      followCorrections(w, recordsByFile(corrected, files));

    // A correction: the entry takes the corrected values and its transition.
    const corrected = follow(ws, [{ path: '/b', bpm: 132, bpm_source: 'manual', bpm_review: review }]);
    expect(corrected.tracks[1]).toMatchObject({ bpm: 132, bpm_source: 'manual', bpm_review: review, transition: '±1 rueda · BPM amplio | +8 BPM' });
    expect(corrected.revision).toBe(ws.revision + 1);
    expect(follow(corrected, [{ path: '/b', bpm: 132, bpm_source: 'manual', bpm_review: review }])).toBe(corrected);

    // The restore: back to the analysed values, the review's fields gone.
    const restored = follow(corrected, [{ path: '/b', bpm: 125, bpm_source: 'audio' }]);
    expect(restored.tracks[1]).toMatchObject({ bpm: 125, bpm_source: 'audio', transition: '±1 rueda | +1 BPM', quality: 'perfect' });
    expect(restored.tracks[1]).not.toHaveProperty('bpm_review');

    // Another path of the file (a hard link in the set in place of its target).
    const linked = replaceTrack(ws, '/c', entry('/c2', '3B', 140, 8));
    const files = new Map([['/c', 'f1'], ['/c2', 'f1']]);
    const viaLink = follow(linked, [{ path: '/c', bpm: 70, bpm_review: { originalBpm: 140, originalSource: 'audio' } }], files);
    expect(viaLink.tracks.map((t) => [t.path, t.bpm])).toEqual([['/a', 124], ['/b', 125], ['/c2', 70]]);
    expect(follow(linked, [{ path: '/c', bpm: 70 }])).toBe(linked);  // not one file without the grouping's word

    // A track the change leaves without a tempo leaves the set and the left-out list.
    const waiting = follow(ws, [{ path: '/a', bpm_source: 'audio' }, { path: '/r', bpm: 0 }]);
    expect(waiting.tracks.map((t) => [t.path, t.position, t.quality])).toEqual([['/b', 1, ''], ['/c', 2, 'forced']]);
    expect(waiting.rejected).toEqual([]);
  });
});

describe('set view figures', () => {
  it('summarises the set', () => {
    const ws = resetWorkingSet(emptyWorkingSet(), [...generated(), ...'defghijklmnopq'.split('').map((c) => entry(`/${c}`, '8A', 124))], []);
    const s = setSummary(ws.tracks);
    expect(s).toEqual({ tracks: 17, duration: '1 h 8 min', bpm: '125', energy: '6,2', perfect: `${Math.round((14 / 16) * 100)}%` });
    expect(setSummary([])).toEqual({ tracks: 0, duration: '0 min', bpm: '—', energy: '—', perfect: '0%' });
  });

  it.each([
    ['no energy', { path: '/x', bpm: 120, camelot: '8A' }, 'Energía desconocida: no se puede insertar en el set'],
    ['no key', { path: '/x', bpm: 120, energy: 5 }, 'BPM o tonalidad desconocidos: no se puede insertar en el set'],
    ['no tempo', { path: '/x', camelot: '8A', energy: 5 }, 'BPM o tonalidad desconocidos: no se puede insertar en el set'],
    ['complete', { path: '/x', bpm: 120, camelot: '8A', energy: 5 }, null],
  ])('insert block: %s', (_n, t, reason) => {
    expect(insertBlockReason(t)).toBe(reason);
  });

  const span = [entry('/a', '8A', 118, 5), entry('/b', '9A', 126, 7)];
  it.each([
    ['fits', { bpm: 122, energy: 6, camelot: '8A' }, undefined, []],
    ['too fast', { bpm: 140, energy: 6, camelot: '8A' }, undefined, ['140 BPM: el set llega hasta 126']],
    ['just inside the tempo margin', { bpm: 134, energy: 6, camelot: '8A' }, undefined, []],
    ['too slow', { bpm: 109.5, energy: 6, camelot: '8A' }, undefined, ['109,5 BPM: el set arranca en 118']],
    ['too much energy', { bpm: 122, energy: 8.5, camelot: '8A' }, undefined, ['Energía 8,5: muy alta para este set (5,0–7,0)']],
    ['too little energy', { bpm: 122, energy: 3, camelot: '8A' }, undefined, ['Energía 3,0: muy baja para este set (5,0–7,0)']],
    ['no harmonic neighbour', { bpm: 122, energy: 6, camelot: '2B' }, undefined, ['Key 2B: sin vecinos armónicos en el set']],
    ['two steps is a neighbour', { bpm: 122, energy: 6, camelot: '10A' }, undefined, []],
    ['almost no danceability', { bpm: 122, energy: 6, camelot: '8A' }, 1.5, ['Bailabilidad casi nula (1,5/10)']],
    ['whole danceability', { bpm: 122, energy: 6, camelot: '8A' }, 2, ['Bailabilidad casi nula (2/10)']],
  ])('fit warning: %s', (_n, t, dance, reasons) => {
    expect(fitWarnings(t, span, dance)).toEqual(reasons);
  });

  it('lists rejected tracks, then analysed tracks left out by the mode, with reviewed tempos', () => {
    let ws = resetWorkingSet(emptyWorkingSet(), generated(), [{ path: '/r', reason: '' }, { path: '/s', reason: 'Clave' }]);
    const analysed = [...generated(), { path: '/r', bpm: 100 }, { path: '/s' }, { path: 'C:\\M\\t.mp3', bpm: 130, bpm_review: { bpm: 130 } }];
    ws = { ...ws, rejected: [...ws.rejected, { path: 'c:/m/t.mp3', bpm: 65 }] };
    const out = leftOutTracks(ws, analysed);
    expect(out.map((o) => [o.kind, o.track.path, o.reason, o.track.bpm])).toEqual([
      ['rejected', '/r', 'BPM, key o energía no encajaron con el set generado', undefined],
      ['rejected', '/s', 'Clave', undefined],
      ['rejected', 'c:/m/t.mp3', 'BPM, key o energía no encajaron con el set generado', 130],
      ['mode', 'C:\\M\\t.mp3', 'No quedó dentro del tamaño o curva del modo seleccionado', 130],
    ]);
    const cleared = clearWorkingSet(ws);
    expect(leftOutTracks(cleared, generated()).map((o) => o.track.path)).toEqual(['/r', '/s', 'c:/m/t.mp3', '/a', '/b', '/c']);
  });

  it('lists duplicate groups with more than one variant and one outside the set', () => {
    const ws = resetWorkingSet(emptyWorkingSet(), generated(), []);
    const groups = [
      { canonical_title: 'Uno', variants: [{ path: '/a' }, { path: '/a2' }] },
      { canonical_title: '', variants: [{ path: '/x' }, { path: '/y' }, { title: 'no path' }] },
      { canonical_title: 'Solo', variants: [{ path: '/a' }, { title: 'sin ruta' }] },
      { canonical_title: 'Ambas dentro', variants: [{ path: '/a' }, { path: '/b' }] },
    ];
    expect(reviewableGroups(groups, ws, []).map((g) => [g.title, g.canonicalTitle, g.variants.length])).toEqual([
      ['Uno', 'Uno', 2],
      ['Canción duplicada', null, 2],
    ]);
  });

  it('shows a duplicate that is another path of a corrected file with the correction', () => {
    const ws = resetWorkingSet(emptyWorkingSet(), generated(), []);
    const review = { originalBpm: 124, originalSource: 'audio' };
    const analysed = [{ ...generated()[0], bpm: 126.5, bpm_source: 'manual', bpm_review: review }, ...generated().slice(1)];
    const groups = [
      {
        canonical_title: 'fuego',
        variants: [
          { path: '/a', bpm: 124, file_id: '8:1' },
          { path: '/hard-link', bpm: 124, file_id: '8:1' },
          { path: '/re-tagged copy', bpm: 124 },
        ],
      },
    ];
    const [group] = reviewableGroups(groups, ws, analysed);
    expect(group.variants.map((v) => [v.path, v.bpm, v.bpm_review ?? null])).toEqual([
      ['/a', 126.5, review],
      ['/hard-link', 126.5, review],
      ['/re-tagged copy', 124, null],
    ]);
  });

  it('searches path, code and tempo', () => {
    const list = generated();
    expect(filterEntries(list, ' 3b ').map((e) => e.path)).toEqual(['/c']);
    expect(filterEntries(list, '125').map((e) => e.path)).toEqual(['/b']);
    expect(filterEntries(list, '')).toHaveLength(3);
  });

  it('reports the algorithm counts', () => {
    const ws = resetWorkingSet(emptyWorkingSet(), generated(), [{ path: '/r' }]);
    const analysed = [...generated(), { path: '/r' }, { path: '/m' }];
    expect(algorithmReport(ws, analysed, { removed: 2, analysedCount: 7, totalFiles: 8, failed: 1 }, 1, 1)).toEqual({
      scan: '8', scanDetail: '7 OK + 1 incidencia', dedup: '5', dedupDetail: '5 base + 2 duplicados = 7',
      set: '3', setDetail: '3 set + 1 criterio + 1 modo = 5',
    });
    expect(algorithmReport(ws, analysed, { failed: 0 }, 1, 1).scanDetail).toBe('5 OK + 0 incidencia');
  });

  it('counts a track that waits for its BPM once, among the failures, until the review completes it', () => {
    // Seven files: one broken, one delivered without a BPM for the review, one
    // duplicate removed; three in the set and one left out by the mode.
    const ws = resetWorkingSet(emptyWorkingSet(), generated(), []);
    const waiting = { path: '/p', title: 'p', bpm: 0, camelot: '8A', energy: 5 };
    const analysed = [...generated(), entry('/m', '8A', 120), waiting];
    const failed = [{ file: 'roto.mp3', error: 'x' }, { file: 'p.mp3', error: 'y', path: '/p' }];
    const run = { removed: 1, analysedCount: 5, totalFiles: 7, failed: 2 };
    const before = setViewCounts(ws, analysed, failed, run);
    expect(before.report).toEqual({
      scan: '7', scanDetail: '5 OK + 2 incidencia', dedup: '4', dedupDetail: '4 base + 1 duplicados = 5',
      set: '3', setDetail: '3 set + 0 criterio + 1 modo = 4',
    });
    expect(before.left.map((l) => l.track.path)).toEqual(['/m']);

    const after = setViewCounts(ws, analysed.map((t) => (t.path === '/p' ? { ...t, bpm: 126 } : t)), failed, run);
    expect(after.report).toEqual({
      scan: '7', scanDetail: '6 OK + 1 incidencia', dedup: '5', dedupDetail: '5 base + 1 duplicados = 6',
      set: '3', setDetail: '3 set + 0 criterio + 2 modo = 5',
    });
    expect(after.left.map((l) => l.track.path)).toEqual(['/m', '/p']);
  });

  it('counts a kept track whose duplicate took its place in the set once, as that duplicate', () => {
    // '/a' was kept of the group {'/a', '/d'}; the DJ used '/d' in its place.
    const groups = [{ canonical_title: 'a', chosen_path: '/a', variants: [{ path: '/a' }, { path: '/d' }] }];
    const ws = replaceTrack(resetWorkingSet(emptyWorkingSet(), generated(), []), '/a', entry('/d', '1A', 120));
    const run = { removed: 1, analysedCount: 5, totalFiles: 5, failed: 0 };
    const counts = setViewCounts(ws, [...generated(), entry('/m', '8A', 120)], [], run, groups);
    expect(counts.report.setDetail).toBe('3 set + 0 criterio + 1 modo = 4');
    expect(counts.left.map((l) => l.track.path)).toEqual(['/m']);
    // Without the duplicate in the set, the kept track is left out like any other.
    const back = setViewCounts(removeTrack(ws, '/d'), [...generated(), entry('/m', '8A', 120)], [], run, groups);
    expect(back.report.setDetail).toBe('2 set + 0 criterio + 2 modo = 4');
  });
});
