// One export run: checks of the set, the engine's reply, the history entry,
// and the success or failure the page shows afterwards.
import { pushToast, setPopup } from '../../app/actions';
import { getState, setState } from '../../app/store';
import { errorClass, logDiagnosticEvent } from '../../bridge/diagnostics';
import { invoke } from '../../bridge/invoke';
import { errorText } from '../../support/feedbackLogic';
import {
  EMPTY_OR_INVALID_SET, ExportReplyError, exportableSet, historyEntryFor, LIBRARY_FORMATS, libraryListResult, readExportReply,
  renumbered, takesChosenFolder, type ExportFormat,
} from '../../set/exportLogic';
import { patchSide, recordHistory } from '../../set/sideActions';
import { saveAppSettings } from '../../state/settings';
import { setFailureMessage } from '../support/failureCodes';
import { failureText } from '../../texts/failures';

let latestRun = 0;

export interface ExportRequest {
  format: ExportFormat;
  name: string;
  folder: string;
  rekordboxBlockedText: string | null;
}

const identity = () => {
  const s = getState();
  return `${s.inputRevision}:${s.workingSet.revision}`;
};

export async function runExport(req: ExportRequest, onRunning: (v: boolean) => void): Promise<void> {
  const s0 = getState();
  const folder = takesChosenFolder(req.format) ? req.folder : s0.folder ?? '';
  if (s0.settings.rememberExportFolder && takesChosenFolder(req.format) && folder) {
    const settings = { ...s0.settings, lastExportFolder: folder };
    setState({ settings });
    saveAppSettings(settings);
  }
  const entries = s0.workingSet.tracks;
  const id = identity();
  if (!exportableSet(entries)) {
    pushToast('error', EMPTY_OR_INVALID_SET);
    return;
  }
  if (req.format === 'rekordbox-playlist' && req.rekordboxBlockedText) {
    pushToast('error', req.rekordboxBlockedText);
    return;
  }
  setFailureMessage('export', null);
  patchSide({ exportFailure: null });
  const run = ++latestRun;
  const trackCount = entries.length;
  void logDiagnosticEvent('export', 'export_started', { format: req.format, trackCount });
  const current = () => run === latestRun && identity() === id;
  onRunning(true);
  try {
    const reply = await invoke('export_set', {
      tracksJson: JSON.stringify({ ordered: renumbered(entries) }),
      format: req.format,
      name: req.name,
      folder,
    });
    const read = readExportReply(reply, req.format);
    if (read.kind === 'refused') throw { refusal: read };
    if (read.simulated) {
      pushToast('info', 'Exportación simulada: no se creó ningún archivo');
      void logDiagnosticEvent('export', 'export_simulated', { format: req.format, trackCount });
      return;
    }
    const list = LIBRARY_FORMATS.includes(req.format) ? libraryListResult(read.reply, req.name, trackCount) : null;
    const entry = historyEntryFor(read.path, req.format, req.name, trackCount, list, new Date());
    recordHistory(entry);
    if (!current()) return;
    setState({ stage: 'exported', lastExportFormat: req.format, lastExportPath: read.path, exportFolder: folder, playlistName: entry.name });
    patchSide({ listResult: list });
    setPopup('success');
    void logDiagnosticEvent('export', 'export_completed', { format: req.format, trackCount, hasPath: true });
  } catch (e) {
    const refusal = (e as { refusal?: { text: string; code: string | null } })?.refusal;
    const text = refusal ? refusal.text : e instanceof ExportReplyError ? e.message : errorText(e) || 'Error desconocido';
    void logDiagnosticEvent('export', 'export_failed', { format: req.format, trackCount, error: errorClass(refusal?.code ?? text) });
    if (!current()) return;
    setPopup(null);
    if (refusal?.code === 'restore_failed' && LIBRARY_FORMATS.includes(req.format)) {
      patchSide({ restoreFailure: { program: req.format === 'djay-playlist' ? 'djay Pro' : 'Rekordbox', text: refusal.text } });
      return;
    }
    const message = refusal ? refusal.text : exportFailureText(text);
    patchSide({ exportFailure: message });
    setFailureMessage('export', message);
  } finally {
    onRunning(false);
  }
}

/** A failure of the command itself: the reply classes read as the generic export text. */
function exportFailureText(text: string): string {
  return text.startsWith('export_response_') ? failureText('export', '') : failureText('export', text);
}
