import { beforeEach, describe, expect, it, vi } from 'vitest';
import { loopbackService, type Answers } from '../../../tests/unit/loopbackService.mjs';

// The program's bridge as the page sees it: replies {ok} or {err}, and the
// updater's progress events through window.__ZELTO_EVENT__, in the shapes
// the desktop program's updater sends (its window test reads the same).
type Reply = { ok?: unknown; err?: unknown };
const posted: string[] = [];
const progressSeen: Array<number | null> = [];
let replies: Record<string, () => Reply> = {};
const opened: string[] = [];

vi.mock('../../bridge/diagnostics', () => ({ logDiagnosticEvent: vi.fn(async () => {}), errorClass: (e: unknown) => String(e).split(':')[0] }));
vi.mock('../../bridge/platform', () => ({ openUrl: vi.fn(async (url: string) => void opened.push(url)) }));

const win = {
  webkit: {
    messageHandlers: {
      zeltoKey: {
        postMessage: async (m: { cmd: string }) => {
          posted.push(m.cmd);
          return (replies[m.cmd] ?? (() => ({ err: `command ${m.cmd} not found` })))();
        },
      },
    },
  },
} as { webkit: unknown; __ZELTO_EVENT__?: (name: string, payload: unknown) => void };
(globalThis as { window?: unknown }).window = win;

const { getState, resetState } = await import('../../app/store');
const { patchSide } = await import('../../set/sideActions');
const { installUpdate, manualUpdateCheck } = await import('./updateCheck');
const { logDiagnosticEvent } = await import('../../bridge/diagnostics');
const { CHECK_FAILED_TEXT, UP_TO_DATE_TEXT } = await import('../../support/updates');

const emit = (payload: unknown): void => {
  win.__ZELTO_EVENT__?.('updater-progress', payload);
  progressSeen.push(getState().side.updateProgress);
};
const found = { ok: { version: '2.7.0', currentVersion: '2.6.0', date: '2026-12-01T10:00:00Z', body: null } };

describe('installing an update through the shell updater', () => {
  beforeEach(() => {
    resetState();
    posted.length = 0;
    progressSeen.length = 0;
    opened.length = 0;
  });

  it('follows the download progress, then restarts', async () => {
    replies = {
      'plugin:updater|check': () => found,
      'plugin:updater|download_and_install': () => {
        emit({ event: 'Started', data: { contentLength: 1000 } });
        emit({ event: 'Progress', data: { chunkLength: 250 } });
        emit({ event: 'Progress', data: { chunkLength: 750 } });
        emit({ event: 'Finished' });
        return { ok: null };
      },
      'plugin:process|restart': () => ({ ok: null }),
    };
    await installUpdate();
    expect(posted).toEqual(['plugin:updater|check', 'plugin:updater|download_and_install', 'plugin:process|restart']);
    expect(progressSeen).toEqual([0, 25, 100, 100]);
    expect(getState().side.updating).toBe(true); // the app restarts while the notice shows "Instalando…"
    // Events after the install are no longer followed.
    emit({ event: 'Started', data: { contentLength: 10 } });
    expect(progressSeen.at(-1)).toBe(100);
  });

  // The updater's error texts as it writes them ("code: detail"), and what
  // the notice then tells the DJ besides "No se pudo instalar…".
  it.each<[string, string, string | null]>([
    ['an older signed release', 'not_newer: the package is release 2.5.0, not newer than the running 2.6.0',
      'El paquete que llegó es la versión 2.5.0, que no es más nueva que la tuya (2.6.0); puede venir de un servidor desactualizado. Tu versión sigue como estaba.'],
    ['the running release again', 'not_newer: the package is release 2.6.0, not newer than the running 2.6.0',
      'El paquete que llegó es la versión 2.6.0, que no es más nueva que la tuya (2.6.0); puede venir de un servidor desactualizado. Tu versión sigue como estaba.'],
    ['another release than announced', 'version_mismatch: the package is release 2.8.0, the manifest announced 2.7.0',
      'El paquete que llegó es la versión 2.8.0, no la 2.7.0 que se anunciaba. Tu versión sigue como estaba.'],
    ['a signature without its release', 'version_unsigned: the signature\'s trusted comment names no release ("version:" field)',
      'La firma del paquete no dice qué versión trae, así que no se puede comprobar que sea más nueva. Tu versión sigue como estaba.'],
    ['a bad signature', 'signature_invalid: the package\'s signature does not verify with the configured key',
      'La firma del paquete no es válida: no viene de Zelto Key o se dañó por el camino. Tu versión sigue como estaba.'],
    ['a stalled download', 'download_failed: the package could not be downloaded in full',
      'La descarga no terminó: la conexión se cortó o el servidor dejó de responder. Revisa tu conexión. Tu versión sigue como estaba.'],
    ['another download running', 'busy: another update is being downloaded or installed', 'Ya se está descargando una actualización; espera a que termine.'],
    ['a folder of the program the DJ may not change',
      'folder_not_writable: /opt/DJ apps/zelto-key-app/lib cannot be changed by this user (Permission denied)',
      'No se puede escribir en la carpeta «/opt/DJ apps/zelto-key-app/lib», así que la actualización no podría ponerse en su sitio; no se descargó nada. Dale permiso de escritura o descarga la versión a mano. Tu versión sigue como estaba.'],
    ['an immutable file in the program',
      'entry_protected: /opt/DJ apps/zelto-key-app/lib/libzk.so is protected against changes (immutable)',
      'No se puede cambiar ni borrar «/opt/DJ apps/zelto-key-app/lib/libzk.so»: el sistema lo protege con el atributo inmutable, así que la actualización no podría ponerse en su sitio; no se descargó nada. Pide a quien administra el equipo que se lo quite (chattr -i) o descarga la versión a mano. Tu versión sigue como estaba.'],
    ['an append-only file in the program',
      'entry_protected: /opt/DJ apps/zelto-key-app/log.txt is protected against changes (append-only)',
      'No se puede cambiar ni borrar «/opt/DJ apps/zelto-key-app/log.txt»: el sistema lo protege con el atributo de solo añadir, así que la actualización no podría ponerse en su sitio; no se descargó nada. Pide a quien administra el equipo que se lo quite (chattr -a) o descarga la versión a mano. Tu versión sigue como estaba.'],
    ['a folder of another user in the program',
      'folder_of_another_user: /opt/DJ apps/zelto-key-app/lib/theirs belongs to another user',
      'La carpeta «/opt/DJ apps/zelto-key-app/lib/theirs» pertenece a otro usuario de este equipo, así que la versión anterior no podría borrarse después; no se descargó nada. Pide a quien administra el equipo que la haga tuya o la borre, o descarga la versión a mano. Tu versión sigue como estaba.'],
    ['a program folder that is a mount point',
      'folder_is_mount_point: /opt/DJ apps/zelto-key-app is a mount point',
      '«/opt/DJ apps/zelto-key-app» es un punto de montaje (ahí está montado otro disco), así que la actualización no podría ponerse en su sitio; no se descargó nada. Pon el programa en una carpeta que no sea un punto de montaje o descarga la versión a mano. Tu versión sigue como estaba.'],
    ['a program on a stick without the exchange',
      'exchange_unsupported: /media/dj/STICK/zelto-key-app is on a disk that cannot exchange two folders at once (Invalid argument)',
      'La carpeta «/media/dj/STICK/zelto-key-app» está en un disco que no puede cambiar una carpeta por otra de una sola vez (como una memoria USB en exFAT o FAT), así que la actualización no podría ponerse en su sitio sin dejar el programa a medias; no se descargó nada. Pon el programa en un disco del equipo o descarga la versión a mano. Tu versión sigue como estaba.'],
    ['an error the DJ cannot act on', 'cancelled: the program is closing', null],
  ])('marks the notice failed with the reason for %s, and does not restart', async (_name, err, reason) => {
    replies = {
      'plugin:updater|check': () => found,
      'plugin:updater|download_and_install': () => ({ err }),
    };
    patchSide({ updateNotice: { minimumVersion: '2.7.0', latestVersion: '2.7.0', downloadUrl: '', highlights: [] } });
    await installUpdate();
    expect(posted).toEqual(['plugin:updater|check', 'plugin:updater|download_and_install']);
    expect(getState().side).toMatchObject({ updating: false, updateFailed: true, updateFailReason: reason });
    expect(opened).toEqual([]);
  });

  it('sends the DJ to the download page when the updater finds nothing', async () => {
    replies = { 'plugin:updater|check': () => ({ ok: null }) };
    await installUpdate();
    expect(posted).toEqual(['plugin:updater|check']);
    expect(getState().side).toMatchObject({ updating: false, updateFailed: false });
    expect(opened).toHaveLength(1);
  });
});

// "Buscar actualización" against a real service on loopback, standing for
// both the maker's version service and the release host (null: down).
describe('"Buscar actualización" says what the check found', () => {
  beforeEach(() => {
    resetState();
    posted.length = 0;
    opened.length = 0;
    vi.mocked(logDiagnosticEvent).mockClear();
    replies = { 'plugin:updater|check': () => ({ ok: null }) };
  });

  it.each<[string, Answers | null, 'failed' | 'up_to_date' | 'notice', string[]]>([
    ['service down', null, 'failed', ['version_policy_fetch_failed', 'update_check_started', 'update_check_failed']],
    ['204 from both', { '/app-version': { status: 204 }, '/api/releases/latest': { status: 204 } }, 'failed',
      ['version_policy_fetch_failed', 'update_check_started', 'update_check_failed']],
    ['no policy, release host down', { '/app-version': { status: 503, body: {} } }, 'failed', ['update_check_started', 'update_check_failed']],
    ['a latest version that does not read as one', { '/app-version': { status: 200, body: { latest_version: 'pronto' } } }, 'failed', []],
    ['204, then the latest release is this version',
      { '/app-version': { status: 204 }, '/api/releases/latest': { status: 200, body: { tag_name: 'v2.6.0', body: '' } } }, 'up_to_date',
      ['version_policy_fetch_failed', 'update_check_started']],
    ['the policy names this version as the latest', { '/app-version': { status: 200, body: { latest_version: '2.6.0' } } }, 'up_to_date', []],
    ['a newer version',
      { '/app-version': { status: 200, body: { latest_version: '2.7.0', download_url: 'https://example.invalid/get' } },
        '/api/releases/tags/v2.7.0': { status: 200, body: { body: '### Novedades\n- listas más rápidas' } } },
      'notice', ['update_available']],
  ])('%s', async (_name, answers, outcome, events) => {
    const svc = await loopbackService(answers);
    try {
      await manualUpdateCheck({ service: svc.base, releasesApi: `${svc.base}/api/releases`, releasesPage: `${svc.base}/releases` });
      const toasts = getState().toasts.map((t) => [t.level, t.msg]);
      const logged = vi.mocked(logDiagnosticEvent).mock.calls.map((c) => c[1]);
      expect(logged).toEqual(events);
      if (outcome === 'notice') {
        expect(toasts).toEqual([]);
        expect(getState().side.updateNotice).toMatchObject({ latestVersion: '2.7.0', downloadUrl: 'https://example.invalid/get', highlights: ['listas más rápidas'] });
        await vi.waitFor(() => expect(posted).toContain('plugin:updater|check'));
      } else {
        expect(getState().side.updateNotice).toBeNull();
        expect(toasts).toEqual([outcome === 'failed' ? ['error', CHECK_FAILED_TEXT] : ['success', UP_TO_DATE_TEXT]]);
        expect(posted).toEqual([]);
      }
    } finally {
      await svc.close();
    }
  });
});
