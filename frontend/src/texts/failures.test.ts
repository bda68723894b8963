import { describe, expect, test } from 'vitest';
import { appFolderText, failureText, keyColour, keyTextColour, mappedClass, trackDisplayName, valueSourceLabel } from './failures';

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

describe("the program's own folders", () => {
  // Each problem the desktop program names: the folder it names, what is
  // wrong and what to do, never the retry that mends nothing.
  test.each([
    ['other_owner', '/home/dj/.local/share/com.dorvik.zeltokey', 'pertenece a otro usuario', 'Haz que sea tuya'],
    ['open_to_others', '/media/dj/NTFS', 'otros usuarios de este equipo pueden cambiar', 'chmod go-w'],
    ['link_in_shared_folder', '/tmp/xdg/com.dorvik.zeltokey', 'es un enlace dentro de una carpeta', 'Quita ese enlace'],
    ['unusable', '/home/dj/.local/share', 'no se pudo crear ni abrir', 'tengas permiso para escribir'],
    ['a_problem_of_a_later_version', '/home/dj/datos', 'no se pudo crear ni abrir', 'tengas permiso para escribir'],
  ])('%s', (problem, folder, what, todo) => {
    const text = failureText('analysis', `app_folder_refused:${problem}:${folder}`);
    expect(text).toContain(`«${folder}»`);
    expect(text).toContain(what);
    expect(text).toContain(todo);
    expect(text).toMatch(/vuelve a abrir Zelto Key\.$/);
    expect(text).not.toContain('Prueba de nuevo');
  });

  test('a folder whose name holds a colon or a line break is named whole', () => {
    expect(appFolderText('app_folder_refused:open_to_others:/mnt/a:b\nc')).toContain('«/mnt/a:b\nc»');
  });

  test('what follows until it is mended goes before what to do; other errors are no folder text', () => {
    const text = appFolderText('app_folder_refused:other_owner:/x', 'Se perderán tus ajustes. ');
    expect(text).toMatch(/cambiarlos\. Se perderán tus ajustes\. Haz que sea tuya/);
    expect(appFolderText('analysis_session_create_failed')).toBeNull();
    expect(appFolderText('disk_full: app_folder_refused:other_owner:/x')).toBeNull();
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
    // A byte of a Latin-1 name, handed over as a lone surrogate, shown as U+FFFD.
    ['/m/Canci\udcf3n.mp3', 'Canci\ufffdn'],
    ['/m/\udcc0\ud83c\udfb5.mp3', '\ufffd\ud83c\udfb5'],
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
