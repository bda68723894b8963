import { beforeEach, describe, expect, it, vi } from 'vitest';

// The program's bridge as the page sees it: replies {ok} or {err}, the
// error texts as the program's consent commands give them (a disk that
// cannot keep the answer is said in the DJ's words; any other failure is one
// of the record's codes).
type Reply = { ok?: unknown; err?: unknown };
const posted: string[] = [];
let replies: Record<string, () => Reply> = {};

vi.mock('../../bridge/diagnostics', () => ({ logDiagnosticEvent: vi.fn(async () => {}), errorClass: (e: unknown) => String(e).split(':')[0] }));

(globalThis as { window?: unknown }).window = {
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
};

const { getState, resetState } = await import('../../app/store');
const { patchSide } = await import('../../set/sideActions');
const { grantNotKept, setDiagnosticsConsent, setUsageConsent, withdrawalNotKept } = await import('./actions');
const { showsUsageQuestion } = await import('../../support/startupNotices');

const DATA = '/home/dj/.local/share/com.dorvik.zeltokey';
// As the program words them for a full disk under its data folder.
const WITHDRAWAL_NOT_KEPT =
  `Zelto Key no pudo guardar que no quieres compartir estadísticas de uso («${DATA}»: no queda espacio en el disco). ` +
  'Mientras siga abierto no enviará ninguna, y lo guardará en cuanto pueda; si lo cierras antes, al volver a abrirlo ' +
  'revisa este ajuste en Ajustes › Avanzado. Libera espacio en ese disco.';
const GRANT_NOT_KEPT =
  `Zelto Key no pudo guardar que quieres enviar diagnósticos técnicos («${DATA}»: el disco es de solo lectura), así ` +
  'que no se envían. Si ese disco no debería ser de solo lectura, vuelve a montarlo con escritura.';

const settled = () => vi.waitFor(() => expect(posted.length).toBeGreaterThanOrEqual(2));
const toasts = () => getState().toasts.map((t) => [t.level, t.msg]);

describe('a consent the program could not keep', () => {
  beforeEach(() => {
    resetState();
    posted.length = 0;
  });

  it.each<[string, 'usage' | 'diagnostics', boolean, boolean | null, Reply, Reply, string, boolean]>([
    ['a withdrawal of usage statistics a full disk did not keep', 'usage', false, true,
      { err: WITHDRAWAL_NOT_KEPT }, { ok: false }, WITHDRAWAL_NOT_KEPT, false],
    ['a grant of diagnostics a read-only disk did not keep', 'diagnostics', true, false,
      { err: GRANT_NOT_KEPT }, { ok: false }, GRANT_NOT_KEPT, false],
    ['a withdrawal of diagnostics on a record that does not open', 'diagnostics', false, true,
      { err: 'telemetry_decrypt' }, { err: 'telemetry_decrypt' }, withdrawalNotKept('telemetry_decrypt'), false],
    ['a grant of usage statistics on a record that does not open', 'usage', true, false,
      { err: 'parse telemetry: missing field `events`' }, { err: 'telemetry_decrypt' },
      grantNotKept('parse telemetry: missing field `events`'), false],
  ])('%s: the DJ is told once, and the switch shows what holds', async (_name, which, enabled, before, set, read, told, shown) => {
    const [setCmd, getCmd] = which === 'usage' ? ['set_telemetry_consent', 'get_telemetry_consent'] : ['set_diagnostics_consent', 'get_diagnostics_consent'];
    replies = { [setCmd]: () => set, [getCmd]: () => read };
    patchSide(which === 'usage' ? { usageConsent: before, usageLoaded: true } : { diagnosticsConsent: before === true });
    (which === 'usage' ? setUsageConsent : setDiagnosticsConsent)(enabled);
    await settled();
    await vi.waitFor(() => expect(toasts()).toEqual([['error', told]]));
    expect(posted).toEqual([setCmd, getCmd]);
    const side = getState().side;
    expect(which === 'usage' ? side.usageConsent : side.diagnosticsConsent).toBe(shown);
  });

  it('an answer to the usage question that was not kept is not asked again in this page load', async () => {
    const told =
      `Zelto Key no pudo guardar que quieres compartir estadísticas de uso («${DATA}»: no queda espacio en el disco), ` +
      'así que no se comparten. Libera espacio en ese disco.';
    replies = { set_telemetry_consent: () => ({ err: told }), get_telemetry_consent: () => ({ ok: null }) };
    patchSide({ usageConsent: null, usageLoaded: true });
    setUsageConsent(true);
    await settled();
    await vi.waitFor(() => expect(getState().side.usageConsent).toBe(false));
    expect(toasts()).toEqual([['error', told]]);
    expect(showsUsageQuestion({
      inShell: true, popupOpen: false, updateNoticeShown: false, webInstallSettled: true, foundWebInstall: false,
      usageLoaded: true, usageConsent: getState().side.usageConsent, announcementPending: false, announcementShown: false,
    })).toBe(false);
  });

  it('an answer the program kept tells nothing and is not read back', async () => {
    replies = { set_telemetry_consent: () => ({ ok: null }), set_diagnostics_consent: () => ({ ok: null }) };
    setUsageConsent(false);
    setDiagnosticsConsent(false);
    await settled();
    await new Promise((r) => setTimeout(r, 0));
    expect(posted).toEqual(['set_telemetry_consent', 'set_diagnostics_consent']);
    expect(getState().toasts).toEqual([]);
    expect(getState().side).toMatchObject({ usageConsent: false, diagnosticsConsent: false });
  });
});
