// "Exporta tu set para cabina": the DJ program, the way into it, the set
// name and folder, then the export; with the success window and the failure
// and restore notices that follow it.
import { useState } from 'preact/hooks';
import { pushToast, setPopup } from '../../app/actions';
import { registerPopup } from '../../app/registry';
import { getState, setState, useApp } from '../../app/store';
import { openDirectoryDialog, revealInFileBrowser } from '../../bridge/platform';
import { Modal } from '../../ui/Modal';
import {
  CARDS, cardForSetting, defaultSetName, effectiveFormat, effectiveWay, exportHint, fileGuide, initialFolder, initialWay, lastSegment,
  LIBRARY_PROGRAM, showsFolderStep, sourceMismatchWarning, successFileLabel, successFormatLine, WAYS, type CardId, backupFolderOf,
} from '../../set/exportLogic';
import { patchSide } from '../../set/sideActions';
import { reportPrefill } from '../../support/feedbackLogic';
import { codeFor } from '../support/failureCodes';
import { resetProject } from '../../app/project';
import { runExport } from './run';
import { nativeListNotice } from '../../state/connectors';
import '../../styles/set.css';

/** The notice that blocks the Rekordbox list until its version is known to work. */
export function rekordboxListNotice(): string | null {
  const s = getState();
  return nativeListNotice('rekordbox', s.connectorStatuses.rekordbox, s.connectorPolicy.policy, s.connectorPolicy.platform);
}

export function openExport(): void {
  const s = getState();
  if (!s.playlistName) {
    const source = s.playlistSource?.name ?? lastSegment(s.folder);
    setState({ playlistName: defaultSetName(source, s.setMode) });
  }
  setPopup('export');
}

function ExportModal() {
  const s = getState();
  const blockedText = rekordboxListNotice();
  const blocked = blockedText !== null;
  const entries = useApp((st) => st.workingSet.tracks.length);
  const sources = useApp((st) => st.input.settings);
  const [card, setCard] = useState<CardId>(() => cardForSetting(s.settings.defaultExportFormat, s.input.settings.targetSoftware));
  const [way, setWay] = useState<string | null>(() => initialWay(card, blocked));
  const [name, setName] = useState(s.playlistName || defaultSetName(lastSegment(s.folder), s.setMode));
  const [folder, setFolder] = useState(() => initialFolder(s.settings, s.exportFolder, s.folder));
  const [running, setRunning] = useState(false);
  const chosen = CARDS.find((c) => c.id === card) ?? null;
  const format = effectiveFormat(card, way, blocked);
  const ways = WAYS[card];
  const eff = effectiveWay(card, way, blocked);
  const warning = sourceMismatchWarning(sources.bpmSource, sources.keySource, card);
  const hint = exportHint(card, format);
  const close = running ? undefined : () => setPopup(null);

  const start = () => {
    const finalName = name.trim() || s.playlistName || defaultSetName(lastSegment(s.folder), s.setMode);
    void runExport({ format, name: finalName, folder, rekordboxBlockedText: blockedText }, setRunning);
  };

  return (
    <Modal size="lg" onClose={close} closeOnOverlay={!running} labelledBy="export-title">
      <p class="eyebrow">ÚLTIMO PASO</p>
      <h2 id="export-title">Exporta tu set para cabina</h2>
      <p class="muted">{entries} tracks ordenados · elige dónde lo vas a pinchar</p>
      <section>
        <div class="row" style={{ justifyContent: 'space-between' }}>
          <h3>1 · ELIGE TU SOFTWARE</h3>
          <span class="badge">{eff?.tag ?? chosen?.tag}</span>
        </div>
        <p class="muted small">Te preparamos un archivo compatible con tu software.</p>
        <div class="format-grid" role="radiogroup" aria-label="ELIGE TU SOFTWARE">
          {CARDS.map((c) => (
            <label key={c.id} class={`format-card${card === c.id ? ' on' : ''}`} style={{ '--card': c.colour }}>
              <input
                type="radio"
                name="format-card"
                disabled={running}
                checked={card === c.id}
                onChange={() => {
                  setCard(c.id);
                  setWay(initialWay(c.id, blocked));
                }}
              />
              {c.logo ? <img src={c.logo} alt="" /> : <span aria-hidden="true">♫</span>}
              <strong>{c.name}</strong>
              <span class="small">{c.subtitle}</span>
              <span class="muted small">{c.description}</span>
              <span class="small">{c.tag}</span>
            </label>
          ))}
        </div>
        {ways && chosen && (
          <div class="ways" role="radiogroup" aria-label={`Cómo llega el set a ${chosen.name}`}>
            {ways.map((w) => {
              const disabled = w.format === 'rekordbox-playlist' && blocked;
              return (
                <label key={w.id} class={`way${eff?.id === w.id ? ' on' : ''}${disabled ? ' disabled' : ''}`}>
                  <input type="radio" name="way" disabled={running || disabled} checked={eff?.id === w.id} onChange={() => setWay(w.id)} />
                  <strong>{w.label}</strong> <span class="badge">{w.tag}</span>
                  <br />
                  <span class="muted small">{disabled ? blockedText : w.help}</span>
                </label>
              );
            })}
          </div>
        )}
      </section>
      <label class="field">
        <h3>2 · NOMBRE DEL SET</h3>
        <input type="text" value={name} placeholder={s.playlistName || name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      {showsFolderStep(format) && (
        <section class="field">
          <h3>3 · GUARDAR EN</h3>
          <div class="row">
            <span class="code" style={{ flex: 1 }}>{folder}</span>
            <button
              type="button"
              class="btn"
              disabled={running}
              onClick={async () => {
                const picked = await openDirectoryDialog({ title: 'Elige carpeta destino', defaultPath: folder || undefined }).catch(() => null);
                if (picked) setFolder(picked);
              }}
            >
              Cambiar
            </button>
          </div>
        </section>
      )}
      {warning && <p class="warning-box">{warning}</p>}
      {hint && (
        <p class="hint-box">
          <strong>{hint[0]}</strong> {hint[1]}
        </p>
      )}
      <div class="modal-actions">
        <button type="button" class="btn" disabled={running} onClick={() => setPopup(null)}>
          Cancelar
        </button>
        <button type="button" class="btn btn-primary" disabled={!chosen || running} onClick={start}>
          {running ? 'Exportando…' : chosen ? `Exportar a ${chosen.name}` : 'Elige un formato'}
        </button>
      </div>
    </Modal>
  );
}

function SuccessWindow() {
  const format = useApp((s) => s.lastExportFormat) ?? '';
  const path = useApp((s) => s.lastExportPath);
  const exportFolder = useApp((s) => s.exportFolder);
  const name = useApp((s) => s.playlistName);
  const entries = useApp((s) => s.workingSet.tracks.length);
  const list = useApp((s) => s.side.listResult);
  const lib = LIBRARY_PROGRAM[format];
  const again = () => {
    setPopup(null);
    setState({ stage: 'folder', configureDismissed: false });
  };
  const newFolder = () => {
    resetProject(null);
  };
  const buttons = (
    <div class="modal-actions">
      {!lib && (
        <button
          type="button"
          class="btn"
          onClick={() => revealInFileBrowser(path ?? exportFolder ?? '').catch(() => pushToast('error', 'No se pudo abrir la carpeta del export.'))}
        >
          Abrir carpeta
        </button>
      )}
      <button type="button" class="btn" onClick={again}>
        Otro set con esta biblioteca
      </button>
      <button type="button" class="btn" onClick={newFolder}>
        Nueva carpeta
      </button>
      {lib && (
        <button type="button" class="btn btn-primary" onClick={() => setPopup(null)}>
          Listo
        </button>
      )}
    </div>
  );
  if (lib && list) {
    return (
      <Modal size="md" closeOnOverlay={false} labelledBy="success-title">
        <p class="eyebrow">Exportación completa</p>
        <h2 id="success-title">Tu set ya está en {lib.program}</h2>
        <p>
          {list.written} tracks · {list.name}
        </p>
        <p class="muted">
          {lib.program} · {lib.list}
        </p>
        <dl class="summary-grid">
          <dt>Destino</dt>
          <dd>{lib.destination}</dd>
          <dt>Tracks</dt>
          <dd>{list.written}</dd>
          <dt>Estado</dt>
          <dd>Listo</dd>
        </dl>
        <h3>Cómo abrir el set en {lib.program}</h3>
        <ol>
          <li>{lib.open}</li>
          <li>Busca la lista {list.name}. Los temas están en el orden del set.</li>
        </ol>
        {list.warnings.map((w) => (
          <p key={w} class="warning-box">
            {w}
          </p>
        ))}
        {list.skipped > 0 && <p class="warning-box">{list.skipped === 1 ? lib.skippedOne : lib.skippedMany(list.skipped)}</p>}
        {buttons}
      </Modal>
    );
  }
  const shownName = name || 'Mi Set';
  const guide = fileGuide(format, shownName);
  return (
    <Modal size="md" closeOnOverlay={false} labelledBy="success-title">
      <p class="eyebrow">Exportación completa</p>
      <h2 id="success-title">Tu set ya está listo para pinchar</h2>
      <p>
        {entries} tracks · {shownName}
      </p>
      <p class="muted">{successFormatLine(format)}</p>
      <dl class="summary-grid">
        <dt>Archivo</dt>
        <dd>{successFileLabel(format)}</dd>
        <dt>Tracks</dt>
        <dd>{entries}</dd>
        <dt>Estado</dt>
        <dd>Listo</dd>
      </dl>
      {path && <p class="code small">{path}</p>}
      {guide && (
        <>
          <h3>{guide.title}</h3>
          <ol>
            {guide.steps.map((st) => (
              <li key={st}>{st}</li>
            ))}
          </ol>
          <p class="muted small">{guide.note}</p>
        </>
      )}
      {buttons}
    </Modal>
  );
}

/** The failure notice and the restore window of the last export run. */
export function ExportNotices() {
  const failure = useApp((s) => s.side.exportFailure);
  const restore = useApp((s) => s.side.restoreFailure);
  useApp((s) => s.side.failureCodes.export);
  if (restore) {
    const backup = backupFolderOf(restore.text);
    return (
      <Modal size="md" onClose={() => patchSide({ restoreFailure: null })} labelledBy="restore-title">
        <p class="eyebrow">Exportación fallida</p>
        <h2 id="restore-title">Restaura tu biblioteca de {restore.program}</h2>
        <p>{restore.text}</p>
        {backup && (
          <p>
            Copia de seguridad: <span class="code" style={{ userSelect: 'all' }}>{backup}</span>
          </p>
        )}
        <div class="modal-actions">
          <button type="button" class="btn btn-primary" onClick={() => patchSide({ restoreFailure: null })}>
            Entendido
          </button>
        </div>
      </Modal>
    );
  }
  if (!failure) return null;
  const code = codeFor('export', failure);
  return (
    <Modal size="md" onClose={() => patchSide({ exportFailure: null })} labelledBy="failure-title">
      <p class="eyebrow">Exportación fallida</p>
      <h2 id="failure-title">La exportación no terminó</h2>
      <p role="alert">
        {failure}
        {code && ` · código ${code}`}
      </p>
      <div class="modal-actions">
        <button
          type="button"
          class="btn"
          onClick={() => {
            patchSide({ exportFailure: null, feedbackType: 'bug', feedbackMessage: reportPrefill('la exportación', code) });
            setPopup('suggestion');
          }}
        >
          Reportar este problema
        </button>
        <button type="button" class="btn btn-primary" onClick={() => patchSide({ exportFailure: null })}>
          Entendido
        </button>
      </div>
    </Modal>
  );
}

registerPopup('export', ExportModal);
registerPopup('success', SuccessWindow);
