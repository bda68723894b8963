// The landing screen: choose the music (folder or DJ playlists), set where
// each value comes from, and start the analysis.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorClass, logDiagnosticEvent } from '../../bridge/diagnostics';
import { invoke, listen, parseReply } from '../../bridge/invoke';
import type { Unlisten } from '../../bridge/shell';
import { openDirectoryDialog } from '../../bridge/platform';
import { openPopupWhenFree, pushToast, setPopup } from '../../app/actions';
import { analyze } from '../../app/analysis';
import { probeConnectors } from '../../app/connectorProbe';
import { takeGenreGuideDue } from '../../app/guides';
import { Header } from '../../app/Header';
import { changeInput, chooseFolder, defaultAnalysisChange, updateSettings } from '../../app/project';
import { getState, setState, useApp } from '../../app/store';
import { PROGRAM_NAMES, brandOf, statusLabel, verdictFor } from '../../state/connectors';
import { dialogDefaultFolder, preparationSourceOf, type FieldSource } from '../../state/settings';
import { PlaylistPicker, prefetchPlaylists, skippedLine, missingItemText } from '../playlists/PlaylistPicker';
import { L, SOURCE_OPTIONS, TARGET_CARDS, FIELD_ROWS } from './texts';

interface ScanResult {
  count: number | null;
  folderName: string | null;
  error: string | null;
  loading: boolean;
}

const lastPart = (path: string | null) => (path ? path.split(/[/\\]/).filter(Boolean).pop() ?? '' : '');

/** Events of files dragged over and dropped on the window; payload {paths}. */
export const DRAG_EVENTS = {
  enter: 'zelto://drag-enter',
  over: 'zelto://drag-over',
  drop: 'zelto://drag-drop',
  leave: 'zelto://drag-leave',
} as const;

export async function pickFolder(): Promise<void> {
  const s = getState();
  let path: string | null;
  try {
    path = await openDirectoryDialog({ directory: true, multiple: false, title: L.dialogTitle, defaultPath: dialogDefaultFolder(s.settings) });
  } catch (error) {
    console.error('pickFolder:', error);
    void logDiagnosticEvent('folder', 'folder_select_failed', { error: errorClass(error) });
    pushToast('error', L.dialogFailed);
    return;
  }
  if (!path) return;
  takeFolder(path);
}

function takeFolder(path: string): void {
  const s = getState();
  void logDiagnosticEvent('folder', 'folder_selected', { hasFolder: true, recursive: s.input.recursive });
  if (s.settings.rememberLastLibraryFolder) updateSettings({ ...getState().settings, lastLibraryFolder: path });
  chooseFolder(path);
  if (takeGenreGuideDue()) setTimeout(() => openPopupWhenFree('genre'), 200);
}

function Switch({ label, text, checked, disabled, onChange }: { label: string; text: string; checked: boolean; disabled?: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class={`switch-row${disabled ? ' disabled' : ''}`}>
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span class="switch-track" aria-hidden="true" />
      <span class="switch-text">
        <strong>{label}</strong>
        <span class="muted">{text}</span>
      </span>
    </label>
  );
}

function FailureNotice() {
  const notice = useApp((s) => s.failureNotice);
  const code = useApp((s) => s.failureCode);
  const [reported, setReported] = useState(false);
  useEffect(() => {
    if (!notice) return;
    invoke('get_diagnostics_consent')
      .then((v) => setReported(parseReply(v) === true))
      .catch(() => setReported(false));
  }, [notice]);
  if (!notice) return null;
  return (
    <section class="card notice notice-error" role="alert">
      <button type="button" class="notice-close" aria-label={L.closeNotice} onClick={() => setState({ failureNotice: null })}>
        ×
      </button>
      <strong>{L.failureTitle}</strong>
      <p>
        {notice}
        {code && `${L.failureCode}${code}`}
      </p>
      {reported && <p class="muted">{L.failureReported}</p>}
      <div class="row">
        <button
          type="button"
          class="btn"
          onClick={() => {
            setState({ failureReport: { subject: 'el análisis', code, message: notice } });
            setPopup('suggestion');
          }}
        >
          {L.report}
        </button>
        <button
          type="button"
          class="btn btn-primary"
          onClick={() => {
            setState({ failureNotice: null });
            void analyze();
          }}
        >
          {L.retry}
        </button>
      </div>
    </section>
  );
}

export function Landing() {
  const folder = useApp((s) => s.folder);
  const playlist = useApp((s) => (s.folder ? s.playlistSource : null));
  const input = useApp((s) => s.input);
  const trustTags = useApp((s) => s.trustTags);
  const statuses = useApp((s) => s.connectorStatuses);
  const policy = useApp((s) => s.connectorPolicy);
  const settings = useApp((s) => s.settings);
  const canContinue = useApp(
    (s) =>
      !!s.folder &&
      s.analyzedTracks.length > 0 &&
      !!s.catalogInsight &&
      !s.currentOperation &&
      !s.setGenerating &&
      !s.popup &&
      !s.analysisBusy,
  );
  const [scan, setScan] = useState<ScanResult | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [drag, setDrag] = useState<'idle' | 'over' | 'validating'>('idle');
  const [pendingDrop, setPendingDrop] = useState<string | null>(null);
  const scanRequest = useRef(0);
  const dropCheck = useRef(0);
  const mounted = useRef(true);
  const recursiveRef = useRef(input.recursive);
  recursiveRef.current = input.recursive;

  // Folders dropped on the window (inside the desktop program).
  useEffect(() => {
    const offs: Unlisten[] = [];
    let live = true;
    const on = (name: string, fn: (paths: string[]) => void) =>
      listen(name, ({ payload }) => {
        const paths = (payload as { paths?: unknown } | null)?.paths;
        fn(Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p !== '') : []);
      }).then((off) => (live ? offs.push(off) : off()));
    void on(DRAG_EVENTS.enter, () => setDrag('over'));
    void on(DRAG_EVENTS.over, () => setDrag('over'));
    void on(DRAG_EVENTS.leave, () => setDrag('idle'));
    void on(DRAG_EVENTS.drop, (paths) => {
      if (paths.length === 0) {
        setDrag('idle');
        pushToast('error', L.noFiles);
        return;
      }
      if (paths.length > 1) pushToast('error', L.severalDropped);
      const path = paths[0];
      const check = ++dropCheck.current;
      setPendingDrop(path);
      setDrag('validating');
      invoke('scan_folder', { folder: path, recursive: recursiveRef.current })
        .then((reply) => {
          if (!mounted.current || check !== dropCheck.current) return;
          const count = parseReply<{ count?: number }>(reply)?.count ?? 0;
          setPendingDrop(null);
          if (count === 0 && recursiveRef.current) {
            pushToast('error', L.emptyDropped);
            setScan(null);
            return;
          }
          takeFolder(path);
        })
        .catch(() => {
          if (!mounted.current || check !== dropCheck.current) return;
          pushToast('error', L.unreadableDropped);
          setPendingDrop(null);
        })
        .finally(() => {
          if (mounted.current && check === dropCheck.current) setDrag('idle');
        });
    });
    return () => {
      live = false;
      dropCheck.current++;
      for (const off of offs) off();
    };
  }, []);

  useEffect(() => {
    mounted.current = true;
    prefetchPlaylists();
    return () => {
      mounted.current = false;
    };
  }, []);

  // Scan the folder whenever it, the subfolder switch or the playlist source changes.
  useEffect(() => {
    const request = ++scanRequest.current;
    setPendingDrop(null);
    if (!folder || playlist) {
      setScan(null);
      return;
    }
    setScan({ count: null, folderName: null, error: null, loading: true });
    invoke('scan_folder', { folder, recursive: input.recursive })
      .then((reply) => {
        if (!mounted.current || request !== scanRequest.current) return;
        const r = parseReply<{ count?: number; folder_name?: string }>(reply) ?? {};
        setScan({ count: typeof r.count === 'number' ? r.count : 0, folderName: typeof r.folder_name === 'string' ? r.folder_name : folder, error: null, loading: false });
      })
      .catch((error) => {
        if (!mounted.current || request !== scanRequest.current) return;
        const text = typeof error === 'string' ? error : error instanceof Error ? error.message : L.scanFailed;
        setScan({ count: null, folderName: null, error: text || L.scanFailed, loading: false });
      });
  }, [folder, input.recursive, !!playlist]);

  const playlistTracks = playlist?.tracks;
  useEffect(() => {
    void probeConnectors(folder, input.recursive, playlist ? playlistTracks ?? [] : undefined);
  }, [folder, input.recursive, JSON.stringify(playlistTracks ?? null)]);

  const trackCount = playlist ? playlistTracks?.length ?? 0 : scan?.count ?? null;
  const ready = !!folder && (trackCount ?? 0) > 0;
  const s = input.settings;
  const allAudio = s.bpmSource === 'audio' && s.keySource === 'audio' && s.energySource === 'audio';

  const setSource = (field: 'bpm' | 'key' | 'energy', value: FieldSource) => {
    const next = {
      bpmSource: field === 'bpm' ? value : s.bpmSource,
      keySource: field === 'key' ? value : s.keySource,
      energySource: (field === 'energy' ? value : s.energySource) as 'mixedInKey' | 'audio',
    };
    const someNonAudio = [next.bpmSource, next.keySource, next.energySource].some((x) => x !== 'audio');
    changeInput({
      trustTags: someNonAudio,
      settings: { ...next, preparationSource: preparationSourceOf(next.bpmSource, next.keySource, next.energySource) },
    });
  };

  const musicCard = () => {
    if (ready && playlist) {
      const p = playlist;
      const skipped = skippedLine(p);
      return (
        <section class="card music-card">
          <span class="eyebrow">{p.count > 1 ? L.playlistsActive : L.playlistActive}</span>
          <h2 class="music-name">{p.name}</h2>
          <p class="muted">{PROGRAM_NAMES[brandOf(p.brand) ?? 'serato']}</p>
          {skipped && (
            <details>
              <summary>
                {skipped} {(p.missingItems?.length ?? 0) > 1 ? 'Ver cuáles' : 'Ver cuál'}
              </summary>
              <ul>
                {(p.missingItems ?? []).map((m, i) => (
                  <li key={i}>{missingItemText(m)}</li>
                ))}
              </ul>
            </details>
          )}
          <p>
            <strong>{trackCount}</strong> {trackCount === 1 ? 'track' : 'tracks'}
          </p>
          <div class="row">
            <button type="button" class="btn" onClick={() => setPickerOpen(true)}>
              {L.change}
            </button>
            <button type="button" class="btn" onClick={() => void pickFolder()}>
              {L.chooseFolder}
            </button>
          </div>
        </section>
      );
    }
    if (ready && folder) {
      return (
        <section class="card music-card">
          <span class="eyebrow">{L.folderActive}</span>
          <h2 class="music-name">{scan?.folderName || lastPart(folder) || L.library}</h2>
          <p class="muted path">{folder}</p>
          <p>
            <strong>{trackCount}</strong> {trackCount === 1 ? L.trackFound : L.tracksFound}
          </p>
          <div class="row">
            <button type="button" class="btn" onClick={() => void pickFolder()}>
              {L.changeFolder}
            </button>
            <button type="button" class="btn" onClick={() => setPickerOpen(true)}>
              {L.fromDj}
            </button>
          </div>
        </section>
      );
    }
    const selected = folder ?? pendingDrop;
    const title = scan?.error
      ? scan.error
      : selected
        ? L.folderReady
        : drag === 'over'
          ? L.dropHere
          : drag === 'validating'
            ? L.validating
            : L.dragHere;
    const sub = scan?.error ? L.tryOther : selected ? selected : L.formats;
    return (
      <section class="card drop-zone">
        <div class="drop-icon" aria-hidden="true">
          ♫
        </div>
        <h2 class="drop-title">{title}</h2>
        <p class="muted path">{sub}</p>
        <div class="row center">
          <button type="button" class="btn btn-primary" onClick={() => void pickFolder()}>
            {folder ? L.changeFolderCaps : L.selectFolderCaps}
          </button>
          <button type="button" class="btn" onClick={() => setPickerOpen(true)}>
            {L.fromDj}
          </button>
        </div>
      </section>
    );
  };

  const optionDetail = (field: string, value: string) => {
    const brand = brandOf(value === 'virtualDj' ? 'virtualdj' : value);
    if (brand && field !== 'energy') {
      const verdict = verdictFor(brand, statuses[brand], policy.policy, policy.platform);
      return (
        <>
          <span class="opt-status">{statusLabel(statuses[brand]) ?? ''}</span>
          {verdict && <span class={`opt-verdict verdict-${verdict.kind}`}>{verdict.text}</span>}
        </>
      );
    }
    if (value === 'mixedInKey') return <span class="opt-status">{L.fileTags}</span>;
    if (value === 'audio') return <span class="opt-status">{`${L.engine}${__APP_VERSION__}`}</span>;
    return null;
  };

  const energyMarked = s.energySource === 'audio' ? 'audio' : 'mixedInKey';
  const sourceSummary = allAudio ? L.sourceAudio : [s.bpmSource, s.keySource, s.energySource].every((x) => x !== 'audio') ? L.sourcePrepared : L.sourceMixed;

  return (
    <>
      <Header step="library" />
      <main class="screen landing">
        <div class="landing-top">
          {folder ? (
            <h1 data-workflow-heading tabIndex={-1}>
              {L.library}
            </h1>
          ) : (
            <>
              <h1 data-workflow-heading tabIndex={-1}>
                {L.titleA}
                <mark>{L.titleHighlight}</mark>
                {L.titleB}
              </h1>
              <p class="muted lead">{L.subtitle}</p>
            </>
          )}
        </div>
        <FailureNotice />
        {musicCard()}

        {ready && (
          <section class="card settings-panel" aria-label={L.settingsLabel}>
            <div class="panel-head">
              <div>
                <span class="eyebrow">{L.settingsKicker}</span>
                <h2>{L.settingsTitle}</h2>
                <p class="muted">{L.settingsText}</p>
              </div>
              <button
                type="button"
                class="btn btn-ghost"
                onClick={() => changeInput({ ...defaultAnalysisChange(settings), forceReanalyze: false })}
              >
                {L.reset}
              </button>
            </div>
            <div class="step-block">
              <h3>
                <span class="step-no">1</span> {L.destination}
              </h3>
              <p class="muted">{L.destinationText}</p>
              <div class="option-grid" role="group" aria-label={L.destination}>
                {TARGET_CARDS.map(([value, label, sub]) => (
                  <button
                    key={value}
                    type="button"
                    class="option"
                    aria-pressed={s.targetSoftware === value}
                    onClick={() => changeInput({ settings: { targetSoftware: value } })}
                  >
                    <strong>{label}</strong>
                    <span class="muted">{sub}</span>
                  </button>
                ))}
              </div>
            </div>
            <div class="step-block">
              <h3>
                <span class="step-no">2</span> {L.sources}
              </h3>
              <p class="muted">{L.sourcesText}</p>
              {FIELD_ROWS.map(([field, label, help]) => {
                const current = field === 'bpm' ? s.bpmSource : field === 'key' ? s.keySource : energyMarked;
                const options = field === 'energy' ? SOURCE_OPTIONS.slice(4) : SOURCE_OPTIONS;
                return (
                  <div class="source-row" key={field}>
                    <div class="source-label">
                      <strong>{label}</strong>
                      <span class="muted">{help}</span>
                    </div>
                    <div class="option-grid" role="group" aria-label={label}>
                      {options.map(([value, optLabel, sub]) => (
                        <button
                          key={value}
                          type="button"
                          class="option"
                          aria-pressed={current === value}
                          title={`${label}: ${optLabel} (${sub})`}
                          onClick={() => setSource(field, value)}
                        >
                          <strong>{optLabel}</strong>
                          {optionDetail(field, value)}
                        </button>
                      ))}
                    </div>
                  </div>
                );
              })}
              <p class="muted small">{L.sourcesNote}</p>
            </div>
          </section>
        )}

        <section class="card library-actions" aria-label={L.actionsLabel}>
          {folder && <h2>{L.prepare}</h2>}
          {folder && !playlist && (
            <Switch label={L.subfolders} text={L.subfoldersText} checked={input.recursive} onChange={(v) => changeInput({ recursive: v })} />
          )}
          {folder && !playlist && !input.recursive && scan?.count === 0 && <p class="notice notice-warning">{L.firstLevel}</p>}
          {ready && (
            <>
              <Switch
                label={L.metadata}
                text={L.metadataText}
                checked={trustTags && !allAudio}
                disabled={allAudio}
                onChange={(v) => changeInput({ trustTags: v })}
              />
              <div role="group" aria-label={L.cacheGroup}>
                <Switch label={L.force} text={L.forceText} checked={input.forceReanalyze} onChange={(v) => changeInput({ forceReanalyze: v })} />
              </div>
            </>
          )}
          {canContinue && (
            <button
              type="button"
              class="btn"
              onClick={() => {
                setState({ configureDismissed: false });
                const st = getState();
                if (!st.preparing && !st.cancelInFlight && !st.analysisBusy) setState({ stage: 'folder' });
              }}
            >
              {L.continue}
            </button>
          )}
          <button type="button" class="btn btn-primary btn-analyze" disabled={!ready} onClick={() => void analyze()}>
            <span class="analyze-title">{!ready ? L.analyzeIdle : playlist ? L.analyzePlaylist : L.analyzeFolder}</span>
            <span class="analyze-help">
              {ready ? `${L.helpReadyA}${trackCount}${L.helpReadyB}` : folder ? L.helpNoTracks : L.helpNoFolder}
            </span>
          </button>
        </section>

        {!folder && (
          <section class="info-strip" aria-label={L.aboutLabel}>
            <div class="card">
              <h2>{L.how}</h2>
              <ol class="how">
                <li>
                  <span class="step-no">1</span>
                  <div>
                    <strong>{L.step1}</strong>
                    <p class="muted">{L.step1Text}</p>
                  </div>
                </li>
                <li>
                  <span class="step-no">2</span>
                  <div>
                    <strong>{L.step2}</strong>
                    <p class="muted">{L.step2Text}</p>
                  </div>
                </li>
              </ol>
            </div>
            <div class="card">
              <h2>{L.tip}</h2>
              <p class="muted">{L.tipText}</p>
            </div>
            <div class="card">
              <h2>{L.compatible}</h2>
              <ul class="brand-list">
                <li>Rekordbox</li>
                <li>Serato DJ Pro</li>
                <li>VirtualDJ</li>
                <li title={L.djayTip}>djay Pro</li>
              </ul>
            </div>
          </section>
        )}

        <footer class="project-footer" aria-label={L.footerLabel}>
          <div>
            <span class="muted">{folder ? L.libraryActive : L.projectWaiting}</span>
            <strong>{folder ? lastPart(folder) : L.noFolder}</strong>
          </div>
          <div>
            <span class="muted">{L.catalog}</span>
            <strong>{trackCount !== null && folder ? `${trackCount} tracks` : L.waitingTracks}</strong>
          </div>
          <div>
            <span class="muted">{L.cache}</span>
            <strong>{input.forceReanalyze ? L.forced : L.reuse}</strong>
          </div>
          <div>
            <span class="muted">{L.source}</span>
            <strong>{sourceSummary}</strong>
          </div>
        </footer>
      </main>
      {pickerOpen && <PlaylistPicker onClose={() => setPickerOpen(false)} />}
    </>
  );
}
