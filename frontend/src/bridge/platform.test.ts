import { afterEach, describe, expect, test, vi } from 'vitest';
import { audioAssetUrl, fromMediaOrigin } from './platform';
import { playbackFailureText, preparedFailureText } from '../screens/setview/playback';

const BASE = `http://127.0.0.1:40123/${'ab'.repeat(32)}`;

// The page inside the program: its bridge answers prepare_audio_asset with
// the cache copy's path, as the program does, and the program may have
// handed it the media origin's base address.
function insideTheProgram(base: string | undefined, cached: string) {
  const posted: unknown[] = [];
  vi.stubGlobal('window', {
    __ZELTO_MEDIA_BASE__: base,
    webkit: { messageHandlers: { zeltoKey: { postMessage: async (m: unknown) => (posted.push(m), { ok: cached }) } } },
  });
  return posted;
}

afterEach(() => vi.unstubAllGlobals());

describe('audio addresses', () => {
  test('the cache copy plays from the media origin', async () => {
    const posted = insideTheProgram(BASE, '/home/dj/.local/share/com.dorvik.zeltokey/playback-cache/00ff00ff00ff00ff.flac');
    const url = await audioAssetUrl('/música/Calle Norte.flac');
    expect(url).toBe(`${BASE}/00ff00ff00ff00ff.flac`);
    expect(posted).toEqual([{ cmd: 'prepare_audio_asset', args: { audioPath: '/música/Calle Norte.flac' } }]);
    expect(fromMediaOrigin(url)).toBe(true);
    expect(fromMediaOrigin(`http://127.0.0.1:40123/${'cd'.repeat(32)}/00ff00ff00ff00ff.flac`)).toBe(false);
  });

  test('without a media origin the asset address stays, and outside the program the path', async () => {
    insideTheProgram(undefined, '/cache/dir/0a0b0c0d0e0f0a0b.mp3');
    const url = await audioAssetUrl('/m/a.mp3');
    expect(url).toBe('asset://localhost/cache/dir/0a0b0c0d0e0f0a0b.mp3');
    expect(fromMediaOrigin(url)).toBe(false);
    vi.unstubAllGlobals();
    vi.stubGlobal('window', {});
    expect(await audioAssetUrl('C:/Demo/01 - Uno.mp3')).toBe('C:/Demo/01 - Uno.mp3');
  });
});

describe('the toast of a preview that cannot play', () => {
  const unsupported = { code: 4 } as MediaError;
  const noDecoder = (name: string, kinds: string) =>
    `No se pudo reproducir "${name}": la vista previa no tiene un decodificador para los archivos ${kinds}.`;
  const damaged = (name: string) =>
    `No se pudo reproducir "${name}". El archivo puede estar dañado o en un formato que la vista previa no soporta.`;
  // canPlayType as WebKitGTK answers it inside the program (recorded in its
  // window): with GStreamer's AIFF demuxers it knows AIFF only as
  // 'audio/x-aiff'; with them switched off it knows neither name.
  const answers = (aiff: boolean): Record<string, string> => ({
    'audio/mpeg': 'maybe', 'audio/wav': 'maybe', 'audio/x-wav': 'maybe', 'audio/flac': 'maybe', 'audio/x-flac': 'maybe',
    'audio/ogg': 'maybe', 'audio/mp4': 'maybe', 'audio/x-m4a': 'maybe', 'audio/aiff': '', 'audio/x-aiff': aiff ? 'maybe' : '',
  });
  const withDemuxers = answers(true);
  const withoutAiff = answers(false);
  test.each([
    ['/m/Faro.aiff', unsupported, true, withoutAiff, noDecoder('Faro', 'AIFF')],
    ['/m/Faro.AIF', unsupported, true, withoutAiff, noDecoder('Faro', 'AIF')],
    ['/m/Sin extensión', unsupported, true, withDemuxers, noDecoder('Sin extensión', 'de este tipo')],
    ['/m.d/Faro', unsupported, true, withDemuxers, noDecoder('Faro', 'de este tipo')],
    // The backend plays the kind under one of its names: the file itself is at fault.
    ['/m/Faro.aiff', unsupported, true, withDemuxers, damaged('Faro')],
    ['/m/Faro.AIF', unsupported, true, withDemuxers, damaged('Faro')],
    ['/m/Alba.mp3', unsupported, true, withoutAiff, damaged('Alba')],
    // A file the program did not serve, or another failure: the file itself may be at fault.
    ['/m/Faro.aiff', unsupported, false, withoutAiff, damaged('Faro')],
    ['/m/Faro.aiff', { code: 3 } as MediaError, true, withoutAiff, damaged('Faro')],
    ['/m/Faro.aiff', null, true, withoutAiff, damaged('Faro')],
  ])('%s, error %o, served %s', (path, error, served, backend, text) => {
    expect(playbackFailureText(path, error, served, (type) => (backend[type] ?? '') !== '')).toBe(text);
  });

  // The program's own failures of prepare_audio_asset (its texts; the
  // system's reason may be in the system's language).
  const gone = (name: string) => `No se pudo reproducir "${name}": no se encuentra el archivo. Comprueba que sigue en su carpeta.`;
  const notPermitted = (name: string) =>
    `No se pudo reproducir "${name}": tu cuenta no tiene permiso para leer el archivo. Comprueba los permisos del archivo y de su carpeta.`;
  test.each([
    ['audio_metadata: No such file or directory', gone('Brisa Lejana')],
    ['audio_metadata: Not a directory', gone('Brisa Lejana')],
    ['audio_metadata: No existe el fichero o el directorio', gone('Brisa Lejana')],
    // There, but the account may not read the file or enter its folder.
    ['audio_permission_denied: Permission denied', notPermitted('Brisa Lejana')],
    ['audio_permission_denied: Permiso denegado', notPermitted('Brisa Lejana')],
    ['audio_permission_denied', notPermitted('Brisa Lejana')],
    // The file is there but cannot be served: the text of a file that cannot play.
    ['unsupported_audio_path', damaged('Brisa Lejana')],
    ['audio_open: Too many open files', damaged('Brisa Lejana')],
    ['audio_permission_deniedx', damaged('Brisa Lejana')],
    ['audio_read: Input/output error', damaged('Brisa Lejana')],
    ['bridge_unavailable', damaged('Brisa Lejana')],
  ])('prepare_audio_asset fails with %s', (error, text) => {
    expect(preparedFailureText('/música/Brisa Lejana.wav', error)).toBe(text);
  });
});
