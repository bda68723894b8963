import { describe, expect, test } from 'vitest';
import {
  combinePlaylists,
  commonFolder,
  groupPlaylists,
  leftOutText,
  missingItemText,
  parsePlaylistAnswer,
  skippedLine,
  trackCountText,
  type Playlist,
} from './playlists';

const pl = (id: string, folder: string, tracks: string[], over: Partial<Playlist> = {}): Playlist => ({
  brand: 'rekordbox', id, name: id, folder, tracks, missing: 0, ...over,
});

describe('playlist answers', () => {
  test('bad elements and playlists are dropped; invalid answers fail', () => {
    const got = parsePlaylistAnswer(
      JSON.stringify([
        { brand: 'rekordbox', state: 'ready', code: null, playlists: [
          { brand: 'rekordbox', id: '1', name: 'A', tracks: ['/m/a.mp3'], missing: 1, missing_items: [{ reason: 'not_local', name: 'x' }, { reason: 'weird' }] },
          { brand: 'rekordbox', id: '2', name: 'B', tracks: [''], missing: 0 },
          { brand: 'rekordbox', id: 3, name: 'C', tracks: [], missing: 0 },
        ] },
        { brand: 'traktor', state: 'ready', playlists: [] },
        { brand: 'serato', state: 'busy', playlists: [] },
      ]),
    );
    expect(got).toHaveLength(1);
    expect(got[0].playlists).toEqual([
      { brand: 'rekordbox', id: '1', name: 'A', folder: '', tracks: ['/m/a.mp3'], missing: 1, missingItems: [{ name: 'x', reason: 'not_local' }] },
    ]);
    expect(() => parsePlaylistAnswer('{}')).toThrow('dj_playlists_invalid');
    expect(() => parsePlaylistAnswer('nope')).toThrow('dj_playlists_invalid');
  });

  test('a list the program could not read is shown in its folder and cannot be chosen', () => {
    const [vdj] = parsePlaylistAnswer([
      { brand: 'virtualdj', state: 'ready', code: null, warnings: ['unreadable_playlists'],
        playlists: [{ brand: 'virtualdj', id: '/l/Club/Noche.vdjfolder', name: 'Noche', folder: 'Club', tracks: ['/m/a.mp3'], missing: 0 }],
        unreadable_playlists: [{ id: '/l/Club/Roto.vdjfolder', name: 'Roto', folder: 'Club' }, { name: 'no id' }] },
    ]);
    expect(vdj.playlists.map((p) => p.name)).toEqual(['Noche']);
    expect(vdj.unreadable.map((p) => [p.name, p.folder, trackCountText(p)])).toEqual([['Roto', 'Club', 'No se puede leer esta lista']]);
    const [group] = groupPlaylists([...vdj.playlists, ...vdj.unreadable]);
    expect(group.playlists.map((p) => p.name)).toEqual(['Noche', 'Roto']);
    expect(combinePlaylists(vdj.unreadable)).toBeNull();
  });
});

describe('a listing cut at its bound', () => {
  test('says how many playlists it left out, and which it kept', () => {
    const [djay, vdj, whole] = parsePlaylistAnswer([
      { brand: 'djay', state: 'ready', code: null, warnings: ['playlists_over_limit'], playlists_left_out: 8, playlists: [] },
      { brand: 'virtualdj', state: 'ready', code: null, warnings: ['playlists_over_limit'], playlists_left_out: 1, playlists: [] },
      { brand: 'rekordbox', state: 'ready', code: null, playlists_left_out: 'many', playlists: [] },
    ]);
    expect([djay.leftOut, vdj.leftOut, whole.leftOut]).toEqual([8, 1, 0]);
    expect(leftOutText('djay', djay.leftOut)).toBe(
      'Hay 8 playlists más en esta biblioteca que no se muestran: se muestran las 2.000 más recientes.',
    );
    expect(leftOutText('virtualdj', vdj.leftOut)).toBe(
      'Hay 1 playlist más en esta biblioteca que no se muestra: se muestran las 2.000 primeras.',
    );
  });
});

describe('grouping and combining', () => {
  test('folder playlists lead their group only with tracks', () => {
    const groups = groupPlaylists([
      pl('House', '', ['/a']),
      pl('Deep', 'House', ['/b']),
      pl('Techno', '', []),
      pl('Dark', 'Techno', ['/c']),
    ]);
    expect(groups.map((g) => [g.folder, g.playlists.map((p) => p.id)])).toEqual([
      ['House', ['House', 'Deep']],
      ['Techno', ['Dark']],
    ]);
  });

  test('shared tracks once; Windows paths compared without case', () => {
    const got = combinePlaylists([pl('A', '', ['C:/Music/x.mp3', 'C:/Music/y.mp3']), pl('B', '', ['c:\\music\\X.mp3', 'C:/Music/z.mp3'])]);
    expect(got?.tracks).toEqual(['C:/Music/x.mp3', 'C:/Music/y.mp3', 'C:/Music/z.mp3']);
    expect(got?.name).toBe('A + B');
    expect(got?.count).toBe(2);
  });

  test.each([
    [['/m/house/a.mp3', '/m/house/deep/b.mp3'], '/m/house'],
    [['/m/a.mp3', '/n/b.mp3'], '/m'],
    [['C:/Music/A/x.mp3', 'D:/Other/y.mp3'], 'C:/Music/A'],
    [['C:/Music/A/x.mp3', 'c:/music/B/y.mp3'], 'C:/Music'],
    [['C:/x.mp3', 'C:/y.mp3'], 'C:/'],
  ])('common folder of %j', (paths, folder) => {
    expect(commonFolder(paths)).toBe(folder);
  });

  test('nothing chosen across programs or without tracks', () => {
    expect(combinePlaylists([pl('A', '', ['/a']), pl('B', '', ['/b'], { brand: 'serato' })])).toBeNull();
    expect(combinePlaylists([pl('A', '', [])])).toBeNull();
  });

  test('skipped lines and item texts', () => {
    expect(skippedLine({ missing: 0 })).toBeNull();
    expect(skippedLine({ missing: 1, missingItems: [{ name: 'a', reason: 'not_found' }] })).toBe('Se salta 1 tema que ya no está en el disco.');
    expect(skippedLine({ missing: 3, missingItems: [{ name: 'a', reason: 'duplicate' }] })).toBe('Se saltan 3 temas de la playlist.');
    expect(missingItemText({ name: '', reason: 'network_path' })).toBe('1 tema: Entrada sin archivo: está en una carpeta de red');
    expect(missingItemText({ name: 'x', reason: 'over_limit', count: 40 })).toBe('40 temas: queda fuera del límite de 20.000 temas');
  });
});
