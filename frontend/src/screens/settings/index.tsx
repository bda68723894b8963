// "Ajustes": the stored defaults, folders, export history, AI clients,
// privacy and resets. Every change is stored at once.
import { useMemo, useState } from 'preact/hooks';
import { pushToast, setPopup } from '../../app/actions';
import { registerPopup } from '../../app/registry';
import { getState, useApp } from '../../app/store';
import { isDemoMode } from '../../bridge/invoke';
import { openDirectoryDialog, revealInFileBrowser } from '../../bridge/platform';
import { shellInvoke } from '../../bridge/shell';
import { Modal } from '../../ui/Modal';
import { historyDescription } from '../../set/exportLogic';
import { clearExportHistory, patchSide } from '../../set/sideActions';
import { defaultAppSettings, DJ_NAME_MAX, resetGeneralSettings, type AppSettings } from '../../state/settings';
import { changeInput, defaultAnalysisChange, updateSettings } from '../../app/project';
import {
  debounced, derivedFromSources, exportFormatLine, FORMAT_OPTIONS, MODE_OPTIONS, SETTINGS_TABS, SOURCE_CHIPS, TARGET_OPTIONS, type SettingsTab,
} from '../../support/settingsLogic';
import { AiRows } from '../aijobs/AiRows';
import { exportDiagnostics, setDiagnosticsConsent, setUsageConsent } from '../support/actions';
import '../../styles/set.css';

const notifySaved = debounced(() => pushToast('success', 'Guardado'), 280);

function save(next: AppSettings, opts: { apply?: boolean; notice?: boolean } = {}) {
  updateSettings(next);
  // A changed analysis input restarts the project from its folder; the window stays open.
  if (opts.apply) changeInput(defaultAnalysisChange(next));
  if (opts.notice !== false) notifySaved();
}

async function systemConfirm(message: string): Promise<boolean> {
  if (isDemoMode()) return window.confirm(message);
  try {
    return (await shellInvoke('plugin:dialog|confirm', { message, title: 'Zelto Key' })) === true;
  } catch {
    return false;
  }
}

function Row({ title, description, children }: { title: string; description?: preact.ComponentChildren; children?: preact.ComponentChildren }) {
  return (
    <div class="setting-row">
      <div>
        <strong>{title}</strong>
        {description && <p class="muted small">{description}</p>}
      </div>
      {children}
    </div>
  );
}

function Select({ label, value, options, onChange }: { label: string; value: string; options: [string, string][]; onChange: (v: string) => void }) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)} class="field-select">
      {options.map(([v, l]) => (
        <option key={v} value={v}>
          {l}
        </option>
      ))}
    </select>
  );
}

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class="switch">
      <input type="checkbox" role="switch" aria-label={label} checked={checked} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
    </label>
  );
}

function Chips({ label, value, options, onChange }: { label: string; value: string; options: [string, string][]; onChange: (v: string) => void }) {
  return (
    <div class="chips" role="radiogroup" aria-label={`Fuente de ${label}`}>
      {options.map(([v, l]) => (
        <label key={v} class={value === v ? 'on' : ''}>
          <input type="radio" name={`src-${label}`} checked={value === v} onChange={() => onChange(v)} />
          {l}
        </label>
      ))}
    </div>
  );
}

function FolderRow(p: { title: string; shown: string; set: boolean; onClear: () => void; dialogTitle: string; start: string | null; onPick: (f: string) => void }) {
  return (
    <Row title={p.title} description={<span class="code">{p.shown}</span>}>
      <div class="row">
        {p.set && (
          <button type="button" class="btn" onClick={p.onClear}>
            Quitar
          </button>
        )}
        <button
          type="button"
          class="btn"
          onClick={async () => {
            const f = await openDirectoryDialog({ title: p.dialogTitle, defaultPath: p.start ?? undefined }).catch(() => null);
            if (f) p.onPick(f);
          }}
        >
          Cambiar
        </button>
      </div>
    </Row>
  );
}

function Settings() {
  const [tab, setTab] = useState<SettingsTab['id']>('general');
  const s = useApp((st) => st.settings);
  const history = useApp((st) => st.side.history);
  const usage = useApp((st) => st.side.usageConsent);
  const diag = useApp((st) => st.side.diagnosticsConsent);
  const exporting = useApp((st) => st.side.diagnosticsExporting);
  const current = SETTINGS_TABS.find((t) => t.id === tab) as SettingsTab;
  const setSource = (key: 'defaultBpmSource' | 'defaultKeySource' | 'defaultEnergySource', v: string) => {
    const next = { ...s, [key]: v } as AppSettings;
    save({ ...next, ...derivedFromSources(next) } as AppSettings, { apply: true });
  };
  const energyShown = s.defaultEnergySource === 'audio' ? 'audio' : 'mixedInKey';
  const libraryDescription = useMemo(() => s.libraryFolder ?? s.lastLibraryFolder ?? 'Sin carpeta predeterminada', [s]);

  return (
    <Modal size="xl" onClose={() => setPopup(null)} labelledBy="settings-title" closeLabel="Cerrar ajustes">
      <div class="settings">
        <nav class="settings-nav" aria-label="Navegación de ajustes">
          <h2>Ajustes</h2>
          {SETTINGS_TABS.map((t) => (
            <button key={t.id} type="button" aria-current={t.id === tab ? 'page' : undefined} onClick={() => setTab(t.id)}>
              <strong>{t.label}</strong>
              <span class="muted small">{t.subtitle}</span>
            </button>
          ))}
          <button
            type="button"
            onClick={() => {
              patchSide({ feedbackType: 'help', feedbackMessage: '' });
              setPopup('suggestion');
            }}
          >
            Ayuda y soporte
          </button>
          <button type="button" onClick={() => setPopup('about')}>
            Acerca de Zelto Key
          </button>
        </nav>
        <section class="settings-main">
          <h2 id="settings-title">{current.label}</h2>
          <p class="muted">{current.description}</p>

          {tab === 'general' && (
            <>
              <Row title="Destino por defecto" description="Software DJ al que exportas el set la mayoría de las veces.">
                <Select label="Destino por defecto" value={s.defaultTargetSoftware} options={TARGET_OPTIONS}
                  onChange={(v) => save({ ...s, defaultTargetSoftware: v as AppSettings['defaultTargetSoftware'] }, { apply: true })} />
              </Row>
              <Row title="Formato de exportación" description={<>“Según destino” sigue al software de arriba. {exportFormatLine(s.defaultExportFormat, s.defaultTargetSoftware)}</>}>
                <Select label="Formato de exportación" value={s.defaultExportFormat} options={FORMAT_OPTIONS}
                  onChange={(v) => save({ ...s, defaultExportFormat: v as AppSettings['defaultExportFormat'] })} />
              </Row>
              <h3>Sets nuevos</h3>
              <Row title="Tipo de set" description="Se preselecciona al armar una sesión nueva. Reglas de transición, curva de energía y duración se ajustan solas según el tipo.">
                <Select label="Tipo de set" value={s.defaultSetMode} options={MODE_OPTIONS} onChange={(v) => save({ ...s, defaultSetMode: v as AppSettings['defaultSetMode'] })} />
              </Row>
              <Row title="Psicología de pista" description="Ordena tensión, recompensa y respiros como lo haría un DJ.">
                <Switch label="Psicología de pista" checked={s.defaultUseCrowdPsychology} onChange={(v) => save({ ...s, defaultUseCrowdPsychology: v })} />
              </Row>
              <Row title="Nombre de DJ" description={`Se muestra arriba en la app. Hasta ${DJ_NAME_MAX} caracteres.`}>
                <input
                  type="text"
                  aria-label="Nombre de DJ"
                  placeholder="Tu nombre de DJ"
                  maxLength={DJ_NAME_MAX}
                  value={s.djDisplayName}
                  onInput={(e) => save({ ...s, djDisplayName: (e.target as HTMLInputElement).value })}
                  class="field-select"
                />
              </Row>
              <div class="modal-actions">
                <button
                  type="button"
                  class="btn"
                  onClick={async () => {
                    const ok = await systemConfirm(
                      '¿Restablecer solo General?\n\nSe vuelven a los valores por defecto de destino, tipo de set, exportación y psicología de pista.\nTus carpetas y el análisis no se tocan.',
                    );
                    if (ok) save(resetGeneralSettings(getState().settings), { apply: true });
                  }}
                >
                  Restablecer General
                </button>
              </div>
            </>
          )}

          {tab === 'analysis' && (
            <>
              <Row title="BPM" description="Tempo usado para cuadrar y ordenar las transiciones.">
                <Chips label="BPM" value={s.defaultBpmSource} options={SOURCE_CHIPS} onChange={(v) => setSource('defaultBpmSource', v)} />
              </Row>
              <Row title="Tonalidad (Camelot)" description="Key usada para el orden armónico.">
                <Chips label="Tonalidad (Camelot)" value={s.defaultKeySource} options={SOURCE_CHIPS} onChange={(v) => setSource('defaultKeySource', v)} />
              </Row>
              <Row title="Energía" description="Solo Mixed In Key la escribe; si falta, Zelto la analiza del audio.">
                <Chips label="Energía" value={energyShown} options={SOURCE_CHIPS.filter(([v]) => v === 'mixedInKey' || v === 'audio')}
                  onChange={(v) => setSource('defaultEnergySource', v)} />
              </Row>
              <Row title="Usar metadata preparada si existe" description="Acelera el análisis usando los datos que ya tienen tus tracks.">
                <Switch label="Usar metadata preparada si existe" checked={s.trustTagsByDefault} onChange={(v) => save({ ...s, trustTagsByDefault: v }, { apply: true })} />
              </Row>
            </>
          )}

          {tab === 'files' && (
            <>
              <h3>Carpetas</h3>
              <FolderRow
                title="Biblioteca musical"
                shown={libraryDescription}
                set={s.libraryFolder !== null}
                onClear={() => save({ ...s, libraryFolder: null })}
                dialogTitle="Elige tu biblioteca predeterminada"
                start={s.libraryFolder ?? s.lastLibraryFolder}
                onPick={(f) => save({ ...getState().settings, libraryFolder: f, lastLibraryFolder: f })}
              />
              <FolderRow
                title="Carpeta de exportación"
                shown={s.exportFolder ?? 'La de la biblioteca actual'}
                set={s.exportFolder !== null}
                onClear={() => save({ ...s, exportFolder: null })}
                dialogTitle="Elige carpeta predeterminada de exportación"
                start={s.exportFolder}
                onPick={(f) => save({ ...getState().settings, exportFolder: f })}
              />
              <Row title="Recordar la última biblioteca usada">
                <Switch label="Recordar la última biblioteca usada" checked={s.rememberLastLibraryFolder} onChange={(v) => save({ ...s, rememberLastLibraryFolder: v })} />
              </Row>
              <Row title="Recordar la última carpeta de exportación">
                <Switch label="Recordar la última carpeta de exportación" checked={s.rememberExportFolder} onChange={(v) => save({ ...s, rememberExportFolder: v })} />
              </Row>
              <div class="row" style={{ justifyContent: 'space-between' }}>
                <h3>Últimas exportaciones</h3>
                {history.length > 0 && (
                  <button type="button" class="btn" onClick={clearExportHistory}>
                    Borrar historial
                  </button>
                )}
              </div>
              {history.length === 0 && <Row title="Aún no has exportado ningún set." description="Aquí verás cada set que exportes desde este equipo." />}
              {history.map((h, i) => (
                <Row
                  key={i}
                  title={h.name}
                  description={
                    <>
                      {h.requestedBy && <span class="chip">Pedido por {h.requestedBy}</span>} {historyDescription(h)}
                    </>
                  }
                >
                  <button
                    type="button"
                    class="btn"
                    aria-label={`Abrir carpeta de ${h.name}`}
                    onClick={() => revealInFileBrowser(h.path).catch(() => pushToast('error', 'No se pudo abrir la carpeta del export.'))}
                  >
                    Abrir carpeta
                  </button>
                </Row>
              ))}
            </>
          )}

          {tab === 'ai' && <AiRows />}

          {tab === 'advanced' && (
            <>
              <h3>Privacidad</h3>
              <Row title="Diagnósticos técnicos" description="Activado por defecto para detectar fallos. No incluye tu música ni tus datos de acceso.">
                <Switch label="Enviar diagnósticos técnicos operativos" checked={diag} onChange={setDiagnosticsConsent} />
              </Row>
              <Row title="Estadísticas de uso" description="Opcional. Nos ayuda a saber qué partes de la app se usan.">
                <Switch label="Compartir estadísticas de uso" checked={usage === true} onChange={setUsageConsent} />
              </Row>
              <h3>Soporte</h3>
              <Row title="Exportar diagnóstico" description="Guarda un archivo con el registro técnico para enviarlo a soporte.">
                <button type="button" class="btn" disabled={exporting} onClick={() => void exportDiagnostics()}>
                  {exporting ? 'Exportando...' : 'Exportar'}
                </button>
              </Row>
              <Row title="Restablecer todos los ajustes" description="Vuelven los valores de fábrica. Tu historial de exportaciones se conserva.">
                <button
                  type="button"
                  class="btn btn-danger"
                  onClick={async () => {
                    const ok = await systemConfirm('¿Restablecer todos los ajustes?\n\nVuelven los valores de fábrica de la app.\nTu historial de exportaciones no se borra.');
                    if (ok) save(defaultAppSettings(), { apply: true });
                  }}
                >
                  Restablecer
                </button>
              </Row>
            </>
          )}
          <p class="muted small">Los cambios se guardan al instante.</p>
        </section>
      </div>
    </Modal>
  );
}

registerPopup('settings', Settings);
