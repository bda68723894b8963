// The update check against the maker's version service and the public
// release host, and the self-installation through the shell's updater.
import { pushToast } from '../../app/actions';
import { getState } from '../../app/store';
import { errorClass, logDiagnosticEvent } from '../../bridge/diagnostics';
import { openUrl } from '../../bridge/platform';
import { shellInvoke, shellListen } from '../../bridge/shell';
import { patchSide } from '../../set/sideActions';
import {
  CHECK_FAILED_TEXT, compareVersions, downloadProgress, highlightsFromNotes, isNewer, manualCheckOutcome, parseVersion, UP_TO_DATE_TEXT, updateFailureReason, updateNotice,
  type AvailableUpdate, type DownloadEvent, type UpdateNotice, type VersionPolicy,
} from '../../support/updates';

// Addresses of the maker's service (the same base the desktop program uses)
// and of the public release host.
export const MAKER_SERVICE = 'https://service.zelto-key.invalid';
export const RELEASES_API = 'https://releases.zelto-key.invalid/api/releases';
export const RELEASES_PAGE = 'https://releases.zelto-key.invalid/releases';
export const STORE_PAGE = 'ms-windows-store://pdp/?productid=9ZELTOKEY';

/** Where a check asks: the maker's service, the release host's API and its release page. */
export interface UpdateSources {
  service: string;
  releasesApi: string;
  releasesPage: string;
}
export const UPDATE_SOURCES: UpdateSources = { service: MAKER_SERVICE, releasesApi: RELEASES_API, releasesPage: RELEASES_PAGE };
const HIGHLIGHTS_LIMIT_MS = 3000;

const version = (): string => __APP_VERSION__;
const stripV = (t: string): string => t.trim().replace(/^[vV]/, '');

async function fetchJson(url: string, signal?: AbortSignal): Promise<{ ok: boolean; body: unknown }> {
  const res = await fetch(url, { headers: { Accept: 'application/json' }, signal });
  return { ok: res.ok, body: res.ok ? await res.json() : null };
}

async function highlightsOf(sources: UpdateSources, tag: string): Promise<string[]> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), HIGHLIGHTS_LIMIT_MS);
  try {
    const r = await fetchJson(`${sources.releasesApi}/tags/${encodeURIComponent(tag)}`, ctl.signal);
    return r.ok ? highlightsFromNotes((r.body as { body?: unknown })?.body) : [];
  } catch {
    return [];
  } finally {
    clearTimeout(timer);
  }
}

/** A finished check: the notice to show (or null), and whether an answer named the latest version. */
export interface UpdateCheck {
  notice: UpdateNotice | null;
  latestKnown: boolean;
}

/** Runs the check. */
export async function checkForUpdate(channel: 'store' | 'direct', sources: UpdateSources = UPDATE_SOURCES): Promise<UpdateCheck> {
  const current = version();
  let policy: VersionPolicy | null = null;
  try {
    const r = await fetchJson(`${sources.service}/app-version`);
    policy = r.ok ? (r.body as VersionPolicy) : null;
  } catch (e) {
    void logDiagnosticEvent('updates', 'version_policy_fetch_failed', { error: errorClass(e) });
  }
  let forced: { minimum: string; latest?: string; downloadUrl?: string } | null = null;
  if (policy?.minimum_version && compareVersions(current, policy.minimum_version) < 0) {
    void logDiagnosticEvent('updates', 'forced_update_required', { currentVersion: current, minimumVersion: policy.minimum_version });
    forced = { minimum: policy.minimum_version, latest: policy.latest_version, downloadUrl: policy.download_url };
  }
  let update: AvailableUpdate | null = null;
  let latestKnown = false;
  if (policy?.latest_version) {
    latestKnown = parseVersion(policy.latest_version) !== null;
    if (isNewer(policy.latest_version, current)) {
      const v = stripV(policy.latest_version);
      update = { version: v, releaseUrl: policy.download_url ?? sources.releasesPage, highlights: await highlightsOf(sources, `v${v}`) };
      void logDiagnosticEvent('updates', 'update_available', { currentVersion: current, latestVersion: v });
    }
  } else {
    void logDiagnosticEvent('updates', 'update_check_started', { currentVersion: current });
    try {
      const r = await fetchJson(`${sources.releasesApi}/latest`);
      const body = r.body as { tag_name?: unknown; body?: unknown; html_url?: unknown } | null;
      if (!r.ok || typeof body?.tag_name !== 'string') throw new Error('release_unavailable');
      const v = stripV(body.tag_name);
      latestKnown = parseVersion(v) !== null;
      if (isNewer(v, current)) {
        update = { version: v, releaseUrl: typeof body.html_url === 'string' ? body.html_url : sources.releasesPage, highlights: highlightsFromNotes(body.body) };
        void logDiagnosticEvent('updates', 'update_available', { currentVersion: current, latestVersion: v });
      }
    } catch (e) {
      void logDiagnosticEvent('updates', 'update_check_failed', { error: errorClass(e) });
    }
  }
  return { notice: updateNotice(channel, forced, update), latestKnown };
}

/** Downloads and installs through the shell's updater, then restarts. */
export async function installUpdate(): Promise<void> {
  patchSide({ updateFailed: false, updateFailReason: null, updateProgress: null, updating: true });
  let result: 'none' | 'failed' | 'installed' = 'none';
  let reason: string | null = null;
  const fold = downloadProgress();
  const unlisten = await shellListen('updater-progress', ({ payload }) => {
    patchSide({ updateProgress: fold(payload as DownloadEvent) });
  });
  try {
    const found = (await shellInvoke('plugin:updater|check')) as { version?: string } | null;
    if (found) {
      void logDiagnosticEvent('updates', 'update_install_started', { version: found.version ?? 'unknown' });
      await shellInvoke('plugin:updater|download_and_install', {});
      patchSide({ updateProgress: 100 });
      await shellInvoke('plugin:process|restart');
      result = 'installed';
    }
  } catch (e) {
    void logDiagnosticEvent('updates', 'update_install_failed', { error: errorClass(e) });
    result = 'failed';
    const n = getState().side.updateNotice;
    reason = updateFailureReason(e, version(), n?.latestVersion || n?.minimumVersion || '');
  } finally {
    unlisten();
  }
  if (result === 'installed') return;
  patchSide({ updating: false, updateFailed: result === 'failed', updateFailReason: reason });
  if (result === 'none') await openDownload();
}

export async function openDownload(): Promise<void> {
  const n = getState().side.updateNotice;
  try {
    await openUrl(n?.downloadUrl || RELEASES_PAGE);
    void logDiagnosticEvent('updates', 'update_opened', { version: n?.latestVersion ?? 'unknown' });
  } catch {
    pushToast('error', 'No se pudo abrir la página de descarga.');
  }
}

/** "Buscar actualización" from the about window. */
export async function manualUpdateCheck(sources: UpdateSources = UPDATE_SOURCES): Promise<void> {
  const channel = getState().side.channel;
  if (channel === 'store') {
    await openUrl(STORE_PAGE).catch(() => pushToast('error', 'No se pudo abrir Microsoft Store.'));
    return;
  }
  const { notice, latestKnown } = await checkForUpdate(channel, sources);
  switch (manualCheckOutcome(notice, latestKnown)) {
    case 'notice':
      patchSide({ updateNotice: notice });
      void installUpdate();
      break;
    case 'up_to_date':
      pushToast('success', UP_TO_DATE_TEXT);
      break;
    case 'failed':
      pushToast('error', CHECK_FAILED_TEXT);
  }
}
