import { describe, expect, test } from 'vitest';
import { failureText, keyColour, keyTextColour, mappedClass, trackDisplayName, valueSourceLabel } from './failures';

describe('failure texts', () => {
  test.each([
    ['analysis', 'engine_crashed: exit 9', 'El analizador se cerró de forma inesperada. Lo ya analizado quedó guardado; prueba de nuevo.'],
    ['analysis', 'prepared_contract_invalid', 'La preparación del análisis caducó. Vuelve a analizar la carpeta.'],
    ['build', 'preview_expired', 'La previsualización caducó. Ajusta un parámetro para actualizarla.'],
    ['analysis', 'analysis_tracks_timeout', 'El analizador dejó de responder. Lo ya analizado quedó guardado; prueba de nuevo.'],
    ['export', 'zelto_categorical_model_changed', 'El set cambió mientras exportabas. Prueba de nuevo.'],
    ['analysis', 'out_of_memory', 'No hay memoria suficiente para analizar. Cierra otros programas (Serato, navegador…) y prueba de nuevo.'],
    ['export', 'TRACEBACK (most recent call last) ... No Space Left On Device', 'No hay espacio en el disco de destino. Libera espacio o elige otra carpeta.'],
    ['analysis', 'ValueError: something odd', 'El analizador se cerró de forma inesperada. Lo ya analizado quedó guardado; prueba de nuevo.'],
    ['build', 'OSError: [Errno 13] Permission denied', 'Zelto Key no pudo usar su carpeta temporal. Revisa los permisos y prueba de nuevo.'],
    ['analysis', 'algo_raro:', 'No se pudo analizar la carpeta. Prueba de nuevo.'],
    ['analysis', 'algo_raro: detalle', 'algo_raro: detalle'],
    ['export', 'algo_raro', 'No se pudo exportar el set. Prueba de nuevo.'],
    ['build', '   ', 'No se pudo generar el set. Prueba de nuevo.'],
    ['analysis', 'La carpeta desapareció', 'La carpeta desapareció'],
    ['build', 'Texto libre', 'Texto libre'],
    ['export', 'Texto libre', 'No se pudo exportar: Texto libre'],
  ] as const)('%s: %s', (kind, error, expected) => {
    expect(failureText(kind, error)).toBe(expected);
  });

  test('error objects and mapped classes', () => {
    expect(failureText('analysis', new Error('disk_full'))).toMatch(/^El disco está lleno/);
    expect(mappedClass('analysis_prepare_failed: x')).toBe('engine_crashed');
    expect(mappedClass('Texto')).toBeNull();
    expect(mappedClass({})).toBeNull();
  });
});

describe('value labels', () => {
  test.each([
    ['manual', 'Corregido por ti'],
    ['serato_tag', 'Serato'],
    ['Rekordbox', 'Rekordbox'],
    ['virtualDj', 'VirtualDJ'],
    ['djay', 'djay Pro'],
    ['mixedInKey', 'Mixed In Key'],
    ['audio_wendra', 'Audio Zelto'],
    ['zelto', 'Audio Zelto'],
    ['from_filename', 'Nombre del archivo'],
    ['tag_fallback', 'Etiquetas del archivo'],
    ['geob', 'Etiquetas del archivo'],
    ['comment', 'Etiquetas del archivo'],
    ['cache_rekordbox', 'Sin fuente identificada'],
    [undefined, 'Sin fuente identificada'],
  ])('%s → %s', (source, label) => {
    expect(valueSourceLabel(source)).toBe(label);
  });

  test.each([
    ['C:\\Music\\Set\\01 - Intro.mp3', '01 - Intro'],
    ['/m/track.name.flac', 'track.name'],
    ['/m/.mp3', '.mp3'],
    ['/m/Song.verylongext', 'Song.verylongext'],
    ['', 'Sin nombre'],
  ])('display name of %s', (path, name) => {
    expect(trackDisplayName(path)).toBe(name);
  });

  test('key colours', () => {
    expect(keyColour('8a')).toBe('#F0A4DC');
    expect(keyColour('13A')).toBe('#00E676');
    expect(keyTextColour('1B')).toBe('#093B33');
    expect(keyTextColour(undefined)).toBe('#04130B');
  });
});
