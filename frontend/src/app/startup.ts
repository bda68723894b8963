// Start-up of the main page, analysis side: settings and stored analysis
// input, the engine path check and the readiness signal for the splash.
import { errorClass, logDiagnosticEvent } from '../bridge/diagnostics';
import { insideShell, shellInvoke } from '../bridge/shell';
import { loadAnalysisInput, loadAppSettings } from '../state/settings';
import { onStorageLost } from '../state/storage';
import { T } from '../texts/frame';
import { pushToast } from './actions';
import { getState, setState } from './store';

/** Says once, in a toast, that the storage does not keep what the DJ sets. */
export function tellWhenStorageLosesWrites(): () => void {
  return onStorageLost(() => pushToast('warning', T.storageLost));
}

export function loadStoredState(): void {
  const settings = loadAppSettings();
  const stored = loadAnalysisInput(settings);
  setState({
    settings,
    trustTags: stored.trustTags,
    input: { ...getState().input, recursive: stored.recursive, settings: stored.analysisSettings },
  });
}

export async function checkCliPath(): Promise<void> {
  if (!insideShell()) return;
  try {
    const reply = await shellInvoke('get_cli_path');
    if (typeof reply === 'string' && reply !== '' && reply !== '{}')
      void logDiagnosticEvent('startup', 'cli_path_ready', { ready: true });
    else void logDiagnosticEvent('startup', 'cli_path_failed', { empty: true });
  } catch (error) {
    void logDiagnosticEvent('startup', 'cli_path_failed', { error: errorClass(error) });
    console.error('get_cli_path:', error);
  }
}

let signalled = false;

/** Tells the desktop program once that the page is ready (not in demo mode). */
export function signalAppReady(): void {
  if (signalled || !insideShell()) return;
  signalled = true;
  const send = () => {
    shellInvoke('signal_app_ready').catch((error) => console.error('signal_app_ready:', error));
  };
  // The desktop program shows the main window only once its page is drawn:
  // the signal goes in the animation frame after the first one, when the
  // mounted interface has been drawn. A hidden window draws no frames, so a
  // hidden page sends it on a 0 ms timer instead.
  const hidden = typeof document !== 'undefined' && document.visibilityState === 'hidden';
  if (typeof requestAnimationFrame === 'function' && !hidden) requestAnimationFrame(() => requestAnimationFrame(send));
  else setTimeout(send, 0);
}
