// Consents, the diagnostics export, and the start-up checks of the set side:
// distribution channel, second installation, announcements, update check and
// the current AI job. Everything that needs the desktop program is off in
// demo mode.
import { pushToast } from '../../app/actions';
import { getState, setState } from '../../app/store';
import { errorClass, logDiagnosticEvent } from '../../bridge/diagnostics';
import { invoke, isDemoMode, listen } from '../../bridge/invoke';
import { openDirectoryDialog, revealInFileBrowser } from '../../bridge/platform';
import { errorText } from '../../support/feedbackLogic';
import { normaliseAiJob, aiExportHistory } from '../../support/aiJobs';
import { loadSeen, parseAnnouncements, pendingAnnouncement } from '../../support/startupNotices';
import { spanishDate } from '../../set/exportLogic';
import { patchSide, recordHistory, storageAdapter } from '../../set/sideActions';
import { checkForUpdate, installUpdate, MAKER_SERVICE } from './updateCheck';

// The program's own codes and texts for the DJ's support, not sentences for
// the DJ: "telemetry_decrypt", "parse telemetry: …".
const PROGRAM_CODE = /^[a-z][a-z0-9_ ]*(?::|$)/;

/** Said when the program could not keep a withdrawal and gave only its code. */
export const withdrawalNotKept = (code: string): string =>
  `No se pudo guardar este ajuste (${code}). Mientras Zelto Key siga abierto queda desactivado; si lo cierras antes ` +
  'de que se pueda guardar, al volver a abrirlo revísalo en Ajustes › Avanzado.';
/** Said when the program could not keep a grant and gave only its code. */
export const grantNotKept = (code: string): string => `No se pudo guardar este ajuste (${code}), así que sigue desactivado.`;

/**
 * A consent the program could not keep: the DJ reads why, once, in the
 * program's words (which folder could not keep it, why, what holds
 * meanwhile), and the switch shows what holds, as the program answers it. A
 * withdrawal holds in the program whatever the disk kept; a grant not kept
 * is not acted on. An answer to the usage question that was not kept is not
 * asked again in this page load: the program asks again at its next start.
 */
function consentNotKept(error: unknown, enabled: boolean, read: string, show: (value: unknown) => void): void {
  const text = errorText(error);
  pushToast('error', text !== '' && !PROGRAM_CODE.test(text) ? text : enabled ? grantNotKept(text) : withdrawalNotKept(text));
  invoke(read).then(show, () => enabled && show(false));
}

export function setUsageConsent(enabled: boolean): void {
  patchSide({ usageConsent: enabled });
  if (isDemoMode()) return;
  invoke('set_telemetry_consent', { enabled }).catch((e) =>
    consentNotKept(e, enabled, 'get_telemetry_consent', (v) => patchSide({ usageConsent: v === true })),
  );
}

export function setDiagnosticsConsent(enabled: boolean): void {
  patchSide({ diagnosticsConsent: enabled });
  if (isDemoMode()) return;
  invoke('set_diagnostics_consent', { enabled }).catch((e) =>
    consentNotKept(e, enabled, 'get_diagnostics_consent', (v) => patchSide({ diagnosticsConsent: v === true })),
  );
}

export async function exportDiagnostics(): Promise<void> {
  const side = getState().side;
  if (side.diagnosticsExporting) return;
  patchSide({ diagnosticsExporting: true });
  try {
    void logDiagnosticEvent('diagnostics', 'diagnostics_export_requested', {});
    const s = getState().settings;
    const folder = await openDirectoryDialog({ title: 'Elige dónde guardar el diagnóstico', defaultPath: s.exportFolder ?? s.lastLibraryFolder ?? undefined });
    if (!folder) {
      void logDiagnosticEvent('diagnostics', 'diagnostics_export_cancelled', {});
      return;
    }
    if (isDemoMode()) return;
    try {
      const reply = (await invoke('export_diagnostics', { targetFolder: folder })) as { path?: unknown; log_size_bytes?: unknown } | string;
      const r = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (r && typeof r.path === 'string') {
        pushToast('success', 'Diagnóstico exportado.');
        void logDiagnosticEvent('diagnostics', 'diagnostics_export_completed', { hasPath: true, logSizeBytes: r.log_size_bytes });
        revealInFileBrowser(r.path).catch(() => {});
      }
    } catch (e) {
      void logDiagnosticEvent('diagnostics', 'diagnostics_export_failed', { error: errorClass(e) });
      pushToast('error', `No se pudo exportar el diagnóstico: ${errorText(e)}`);
    }
  } finally {
    patchSide({ diagnosticsExporting: false });
  }
}

export async function removeWebInstall(): Promise<void> {
  patchSide({ removingWebInstall: true });
  try {
    await invoke('remove_web_install');
  } catch {
    patchSide({ removingWebInstall: false, webInstall: null });
    pushToast('error', 'No se pudo quitar la copia de la web. Puedes desinstalarla desde Configuración › Aplicaciones de Windows.');
  }
}

/** Takes an AI job record from the program (null removes the job). */
export function receiveAiJob(raw: unknown, fromEvent: boolean): void {
  const side = getState().side;
  if (!fromEvent && side.aiJobSetByEvent) return;
  const job = normaliseAiJob(raw);
  patchSide({ aiJob: job, aiJobSetByEvent: side.aiJobSetByEvent || fromEvent });
  if (!job) setState({ aiJobScreen: false });
  const entry = job ? aiExportHistory(job, spanishDate(new Date())) : null;
  if (entry) recordHistory(entry);
}

export const ANNOUNCEMENTS_URL = `${MAKER_SERVICE}/announcements`;

async function fetchAnnouncements(): Promise<void> {
  try {
    const res = await fetch(`${ANNOUNCEMENTS_URL}?version=${encodeURIComponent(__APP_VERSION__)}`, { headers: { Accept: 'application/json' } });
    if (!res.ok) return;
    const pending = pendingAnnouncement(parseAnnouncements(await res.json()), loadSeen(storageAdapter));
    if (pending) setState({ announcement: pending });
  } catch {
    // No announcement this time.
  }
}

/** Start-up requests of the set side, once per page load. */
export async function startSetSide(): Promise<void> {
  if (isDemoMode()) return;
  invoke('get_telemetry_consent')
    .then((v) => patchSide({ usageConsent: v === true ? true : v === false ? false : null, usageLoaded: true }))
    .catch(() => {});
  invoke('get_diagnostics_consent')
    .then((v) => typeof v === 'boolean' && patchSide({ diagnosticsConsent: v }))
    .catch(() => {});
  invoke('get_web_storage_status')
    .then((v) => typeof v === 'string' && v !== '' && patchSide({ storageRefusal: v }))
    .catch(() => {});
  // The program's words for why AI clients cannot reach it, said once.
  invoke('get_ai_bridge_status')
    .then((v) => typeof v === 'string' && v !== '' && pushToast('error', v))
    .catch(() => {});
  void listen('ai-job', (e) => receiveAiJob(e.payload, true));
  invoke('get_ai_job')
    .then((v) => receiveAiJob(typeof v === 'string' ? JSON.parse(v) : v, false))
    .catch(() => {});
  const channel = await invoke('get_distribution_channel').then((v) => (v === 'store' ? 'store' : 'direct'), () => 'direct' as const);
  patchSide({ channel });
  if (channel === 'store') {
    const found = await invoke('find_web_install').catch(() => null);
    const f = (typeof found === 'string' ? JSON.parse(found) : found) as { installLocation?: unknown; version?: unknown } | null;
    if (f && typeof f.installLocation === 'string' && f.installLocation !== '') {
      patchSide({ webInstall: { installLocation: f.installLocation, version: typeof f.version === 'string' ? f.version : null } });
    }
  }
  patchSide({ webInstallSettled: true });
  void fetchAnnouncements();
  const { notice } = await checkForUpdate(channel);
  if (notice) {
    patchSide({ updateNotice: notice });
    if (channel === 'direct') void installUpdate();
  }
}
