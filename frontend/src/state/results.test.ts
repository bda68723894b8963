import { describe, expect, test } from 'vitest';
import { buildRows, csvCell, pageCount, rowsToCsv, bpmText, PAGE_SIZE } from './results';

const tracks = [
  { path: '/m/A.mp3', title: 'A', bpm: 124, bpm_source: 'rekordbox', camelot: '8A', key_source: 'mixedInKey' },
  { path: '/m/B.mp3', title: '=B;x', bpm: 0, key: 'Am' },
];
const groups = [
  {
    group_id: 1,
    canonical_title: 'A',
    chosen_path: '/m/A.mp3',
    variants: [
      { path: '/m/A.mp3', title: 'A', camelot: '8A', key: 'Am', bpm: 124, energy: 5, is_extended: false, is_chosen: true },
      { path: '/m/B.mp3', title: 'B', camelot: '8A', key: 'Am', bpm: 124, energy: 5, is_extended: false, is_chosen: false },
      { path: '/m/A (Ext).mp3', title: 'A ext', camelot: '8A', key: 'Am', bpm: 124, energy: 5, is_extended: true, is_chosen: false },
    ],
  },
];
const failed = [
  { file: 'c.mp3', error: 'x', reason: 'consent_discard' },
  { file: 'd.mp3', error: '', reason: 'no_audio' },
  { file: 'Roto.mp3', error: 'El archivo de audio parece estar corrupto. Prueba con otra copia.', reason: 'corrupt_media' },
  { file: 'e.mp3', error: 'x' },
  { file: 'nada.mp3', error: 'x', reason: 'missing', path: '/m/nada.mp3' },
];

describe('result rows', () => {
  const rows = buildRows(tracks, failed, groups);

  test('analysed, then duplicates not already listed, then excluded files', () => {
    expect(rows.map((r) => [r.status, r.file, r.reason])).toEqual([
      ['ok', 'A', ''],
      ['ok', 'B', ''],
      ['duplicate', 'A (Ext)', 'Duplicado de A'],
      ['excluded', 'c.mp3', 'Descartado: faltaba un dato de la fuente elegida y no se analizó con Zelto'],
      ['excluded', 'd.mp3', 'No se pudo analizar (no_audio)'],
      ['excluded', 'Roto.mp3', 'El archivo de audio parece estar corrupto. Prueba con otra copia.'],
      ['excluded', 'e.mp3', 'No se pudo analizar'],
      ['excluded', 'nada.mp3', 'No hay ningún archivo en esa ruta'],
    ]);
    expect(rows[0]).toMatchObject({ bpm: 124, bpmSource: 'Rekordbox', key: '8A', keySource: 'Mixed In Key' });
    expect(rows[1]).toMatchObject({ bpm: null, key: 'Am', bpmSource: '' });
  });

  // A track the run could not finish but delivered for the BPM review.
  const review = { path: '/m/Tono.mp3', title: 'Tono', bpm_source: 'audio', bpm_ver: 20, camelot: '11B', key_source: 'audio' };
  const incomplete = 'Análisis incompleto: falta el BPM, la tonalidad o la energía.';
  const reviewFailure = { file: 'Tono.mp3', error: incomplete, reason: 'wendra_bpm_unresolved', path: '/m/Tono.mp3' };
  test.each([
    ['tempo still pending', { ...review, bpm: null }, [['excluded', 'Tono.mp3', '/m/Tono.mp3', '11B', incomplete]]],
    ['tempo out of range', { ...review, bpm: 12 }, [['excluded', 'Tono.mp3', '/m/Tono.mp3', '11B', incomplete]]],
    ['tempo given in the review', { ...review, bpm: 96, bpm_source: 'manual' }, [['ok', 'Tono', '/m/Tono.mp3', '11B', '']]],
  ])('a delivered track the run could not finish is one row: %s', (_, track, expected) => {
    const rows = buildRows([tracks[0], track as (typeof tracks)[0]], [reviewFailure], []);
    expect(rows.slice(1).map((r) => [r.status, r.file, r.path, r.key, r.reason])).toEqual(expected);
  });

  test('CSV: BOM, CRLF, protected and quoted cells, comma decimals', () => {
    const csv = rowsToCsv(rows);
    expect(csv.startsWith('\uFEFFArchivo;Título;BPM;Fuente BPM;Tonalidad;Fuente tonalidad;Estado;Motivo;Ruta\r\n')).toBe(true);
    expect(csv.endsWith('\r\n')).toBe(true);
    const lines = csv.slice(1).split('\r\n');
    expect(lines[1]).toBe('A;A;124,00;Rekordbox;8A;Mixed In Key;Analizado;;/m/A.mp3');
    expect(lines[2]).toBe(`B;"'=B;x";;;Am;;Analizado;;/m/B.mp3`);
  });

  test.each([
    ['=SUM(A1)', "'=SUM(A1)"],
    ['-3', "'-3"],
    ['say "hi"', '"say ""hi"""'],
    ['a\nb', '"a\nb"'],
    ['plain', 'plain'],
  ])('cell %j', (v, out) => {
    expect(csvCell(v)).toBe(out);
  });

  test('table formats and pages', () => {
    expect(bpmText(128.5)).toBe('128,50');
    expect(bpmText(null)).toBe('—');
    expect(pageCount(101, PAGE_SIZE)).toBe(3);
    expect(pageCount(0, PAGE_SIZE)).toBe(1);
  });
});
