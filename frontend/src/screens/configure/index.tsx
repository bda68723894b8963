// "Configura el set": preset, behaviour controls, live preview with the
// energy curve, the order-signal comparison, and "Generar set".
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Header } from '../../app/Header';
import { pushToast } from '../../app/actions';
import { registerScreen } from '../../app/registry';
import { getState, setState, useApp } from '../../app/store';
import { correctedTracks, useCorrectedTracks } from '../../app/corrections';
import { EnergyCurve } from '../../ui/EnergyCurve';
import { ConfirmDialog } from '../../ui/ConfirmDialog';
import { SidePanel } from '../../ui/SidePanel';
import { keyColour } from '../../texts/failures';
import { lastSegment } from '../../set/exportLogic';
import type { TrackLike } from '../../set/harmonic';
import {
  activeSignals, balanceText, bestCounts, compatibility, COUNT_KEYS, countOf, danceabilityKnown, effectiveSignal, energyFigure,
  generationTip, metadataCounts, ORDER_SIGNALS, PRESETS, presetEnergyText, presetTooltip, recommendedPreset, recommendedSignal,
  rowCountText, SIGNAL_LABELS, signalVerdict, splitTracks, statusStrip, statusTitle, topKeys, transitionsDetail,
  type CatalogInsight, type OrderSignal, type SetConfig,
} from '../../set/setConfig';
import { setSetConfig, setSetMode } from '../../set/sideActions';
import { generationIdentity, runGeneration, setConfigureMounted } from './generate';
import { usePreviews } from './previews';
import { ConfigureTopRow } from '../configure-top';
import '../../styles/set.css';

const STEP_MS = 2000;
const OPTIMISE_STEPS = ['Calculando la energía de tus tracks…', 'Comparando energía y bailabilidad…', 'Optimizando las transiciones…', 'Seleccionando la mejor recomendación…'];
export const GENERATE_STEPS = ['Ordenando por tonalidad y energía…', 'Comprobando las transiciones…', 'Preparando tu set…'];

function useStepper(steps: string[], running: boolean): string {
  const [i, setI] = useState(0);
  useEffect(() => {
    setI(0);
    if (!running) return;
    const t = setInterval(() => setI((k) => Math.min(k + 1, steps.length - 1)), STEP_MS);
    return () => clearInterval(t);
  }, [running, steps.length]);
  return steps[Math.min(i, steps.length - 1)];
}

export function ProgressOverlay({ title, step, children }: { title: string; step: string; children?: preact.ComponentChildren }) {
  return (
    <div class="progress-overlay" role="alertdialog" aria-modal="true" aria-labelledby="overlay-title" aria-describedby="overlay-step">
      <div class="progress-card">
        <span class="spinner" aria-hidden="true" />
        <h2 id="overlay-title">{title}</h2>
        {children}
        <p id="overlay-step" aria-live="polite">
          {step}
        </p>
      </div>
    </div>
  );
}

interface SegmentOption<T> {
  value: T;
  label: string;
}

function Segmented<T extends string | number>({ name, tooltip, options, value, edges, onChange, disabled }: {
  name: string; tooltip: string; options: SegmentOption<T>[]; value: T; edges: [string, string]; onChange: (v: T) => void; disabled: boolean;
}) {
  return (
    <fieldset class="control" disabled={disabled}>
      <legend title={tooltip}>{name}</legend>
      <div class="segmented" role="radiogroup" aria-label={name}>
        {options.map((o) => (
          <label key={String(o.value)} class={`segment${o.value === value ? ' on' : ''}`}>
            <input type="radio" name={name} checked={o.value === value} onChange={() => onChange(o.value)} />
            <span class="dot" aria-hidden="true" />
            <span>{o.label}</span>
          </label>
        ))}
      </div>
      <div class="edges" aria-hidden="true">
        <span>{edges[0]}</span>
        <span>{edges[1]}</span>
      </div>
    </fieldset>
  );
}

function Configure() {
  const folder = useApp((s) => s.folder);
  const tracks = useCorrectedTracks() as TrackLike[];
  const insight = useApp((s) => s.catalogInsight) as CatalogInsight | null;
  const settings = useApp((s) => s.input.settings);
  const mode = useApp((s) => s.setMode);
  const config = useApp((s) => s.setConfig);
  const generating = useApp((s) => s.side.generating);
  const hasSet = useApp((s) => s.workingSet.present);
  const updateOpen = useApp((s) => s.side.updateNotice !== null);
  const [omitted, setOmitted] = useState<Set<string>>(new Set());
  const [confirm, setConfirm] = useState<null | (() => void)>(null);
  const [showKeys, setShowKeys] = useState(false);

  useEffect(() => {
    setConfigureMounted(true);
    return () => setConfigureMounted(false);
  }, []);

  const split = useMemo(() => splitTracks(tracks, omitted), [tracks, omitted]);
  const known = danceabilityKnown(split.eligible);
  const effective = effectiveSignal(config, known);
  const active = activeSignals(tracks.length > 0, known, effective);
  const slots = usePreviews(split.eligible, mode, config, active, split.eligible);
  const preview = slots[effective];

  // The overlay shows until every active slot finished once for this list of tracks.
  const finishedFor = useRef<unknown>(null);
  const allDone = active.every((s) => !slots[s].loading && (slots[s].result !== null || slots[s].error !== null));
  if (allDone && split.eligible.length > 0 && finishedFor.current !== tracks) finishedFor.current = tracks;
  const firstRun = finishedFor.current !== tracks && !split.blocked && !generating && split.eligible.length > 0;
  const optimiseSteps = known ? OPTIMISE_STEPS : OPTIMISE_STEPS.filter((_, i) => i !== 1);
  const optimiseStep = useStepper(optimiseSteps, firstRun);
  const generateStep = useStepper(GENERATE_STEPS, generating);

  // The recommendation sets the order signal once per list of tracks, unless the DJ chose.
  const results = { energy: slots.energy.result, energy_dance: slots.energy_dance.result, dance: slots.dance.result };
  const recommendation = known && !active.some((s) => slots[s].loading) ? recommendedSignal(results) : null;
  const recommendedFor = useRef<unknown>(null);
  useEffect(() => {
    if (recommendation && recommendedFor.current !== tracks) {
      recommendedFor.current = tracks;
      if (config.orderSignal !== recommendation) setSetConfig({ ...config, orderSignal: recommendation });
    }
  }, [recommendation, tracks]);

  const change = (patch: Partial<SetConfig>) => {
    if (patch.orderSignal) recommendedFor.current = tracks;
    setSetConfig({ ...getState().setConfig, ...patch });
  };

  const strip = statusStrip(split, tracks, settings, preview.error);
  const total = typeof insight?.total_tracks === 'number' ? insight.total_tracks : tracks.length;
  const recommended = recommendedPreset(insight);
  const compat = compatibility(insight);
  const keys = topKeys(insight?.camelot_distribution);
  const canGenerate = !generating && !split.blocked && !preview.loading && (preview.result !== null || preview.error !== null);
  const stats = preview.result?.stats;
  // The estimate counts the tracks the engine's preview put in the set, which
  // is what "Generar set" commits; the library's count only until it answered.
  const setCount = typeof preview.result?.total === 'number' ? preview.result.total : total;
  const trusted = strip.length > 0 ? metadataTrusted(tracks) : null;

  const generate = () => {
    if (generating || updateOpen) return;
    const captured = {
      identity: generationIdentity(getState()),
      previewResult: preview.result,
      mode,
      config,
      tracks: correctedTracks() as TrackLike[],
    };
    const go = () => {
      setConfirm(null);
      const s = getState();
      if (generationIdentity(s) !== captured.identity || s.side.updateNotice !== null) {
        pushToast('info', 'El proyecto cambió. Revisa la configuración y vuelve a generar.');
        return;
      }
      void runGeneration(captured);
    };
    if (getState().workingSet.present) setConfirm(() => go);
    else go();
  };

  const rowsWithStats = ORDER_SIGNALS.map((s) => slots[s].result).filter((r): r is NonNullable<typeof r> => !!r?.stats);
  const best = bestCounts(rowsWithStats);
  const verdict = recommendation ? signalVerdict(recommendation, results) : null;

  return (
    <>
      <Header step="configure" />
      <div class="set-layout">
        <main class="screen set-main" aria-busy={generating}>
          <p class="library-row">
            <span class="eyebrow">LIBRERÍA</span> {lastSegment(folder) || 'Librería'}
          </p>
          <div class="title-row">
            <div>
              <h1 data-workflow-heading tabIndex={-1}>
                Configura el set
              </h1>
              <p class="muted">Preset, comportamiento y preview antes de generar el set.</p>
            </div>
            <ConfigureTopRow />
          </div>
          <fieldset class="config-form" disabled={generating}>
            <section class="status-strip" aria-label="Validación de metadata">
              {strip.map((m, i) => (
                <div key={i} class={`status status-${m.level}`} role={m.level === 'critical' ? 'alert' : undefined}>
                  <span class="status-icon" aria-hidden="true">
                    {m.level === 'critical' ? '⛔' : m.level === 'warning' ? '⚠' : 'ℹ'}
                  </span>
                  <div>
                    <strong>{statusTitle(m)}</strong>
                    <p>{m.message}</p>
                    {i === 0 && trusted && <p class="muted small">{trusted}</p>}
                  </div>
                  {m.omitButton && (
                    <button type="button" class="btn" onClick={() => setOmitted(new Set([...omitted, ...split.pending.map((t) => String(t.path))]))}>
                      Omitir tracks
                    </button>
                  )}
                </div>
              ))}
            </section>

            <section class="step" aria-labelledby="step1">
              <h2 id="step1">
                <span class="step-no">1</span> Preset del set
              </h2>
              <p class="muted">Elige el arco de energía que va a seguir la noche.</p>
              <div class="preset-grid" role="radiogroup" aria-label="Preset del set">
                {PRESETS.map((p) => (
                  <label key={p.mode} class={`preset${mode === p.mode ? ' on' : ''}`} style={{ '--preset': p.colour }} title={presetTooltip(p)}>
                    <input type="radio" name="preset" checked={mode === p.mode} onChange={() => setSetMode(p.mode)} />
                    <span class="check" aria-hidden="true">{mode === p.mode ? '✓' : ''}</span>
                    <strong>{p.label}</strong>
                    {recommended === p.mode && mode !== p.mode && <span class="badge">RECOMENDADO</span>}
                    <span class="muted">{p.description}</span>
                    <span class="arc">{presetEnergyText(p)}</span>
                  </label>
                ))}
              </div>
            </section>

            <section class="step" aria-labelledby="step2">
              <h2 id="step2">
                <span class="step-no">2</span> Comportamiento
              </h2>
              <p class="muted">Ajusta cómo mezcla y evoluciona el motor.</p>
              <div class="controls">
                <fieldset class="control">
                  <legend title="PSICOLOGÍA DE PISTA">PSICOLOGÍA DE PISTA</legend>
                  <label class="switch">
                    <input
                      type="checkbox"
                      role="switch"
                      aria-label="Activar psicología de pista"
                      checked={config.useCrowdPsychology}
                      onChange={(e) => change({ useCrowdPsychology: (e.target as HTMLInputElement).checked })}
                    />
                    <span>{config.useCrowdPsychology ? 'Activada' : 'Desactivada'}</span>
                  </label>
                  <p class="muted small">Ordena tensión, recompensa y respiros como lo haría un DJ.</p>
                </fieldset>
                <Segmented
                  name="FLUIDEZ DE MEZCLA" tooltip="Qué tan suaves van a ser las transiciones." disabled={generating}
                  options={[{ value: 'strict', label: 'Estable' }, { value: 'normal', label: 'Normal' }, { value: 'flexible', label: 'Flexible' }]}
                  value={config.bpmTolerance} edges={['Estable', 'Flexible']} onChange={(v) => change({ bpmTolerance: v })}
                />
                <Segmented
                  name="EVOLUCIÓN DE ENERGÍA" tooltip="Cómo evoluciona la energía a lo largo del set." disabled={generating}
                  options={[{ value: 1.5, label: 'Lineal' }, { value: 3.5, label: 'Normal' }, { value: 5, label: 'Dinámica' }]}
                  value={config.maxEnergyDrop} edges={['Lineal', 'Dinámica']} onChange={(v) => change({ maxEnergyDrop: v })}
                />
                <Segmented
                  name="CAMBIO DE TONALIDAD" disabled={generating}
                  tooltip="Cómo sale el set de una tonalidad cuando toca cambiar: Suave va por la T (vecinas en la rueda Camelot); Drástico permite saltos de tonalidad."
                  options={[{ value: 'soft', label: 'Suave' }, { value: 'moderate', label: 'Moderado' }, { value: 'drastic', label: 'Drástico' }]}
                  value={config.modulationType} edges={['Por la T', 'Con saltos']} onChange={(v) => change({ modulationType: v })}
                />
              </div>
              {known && (
                <fieldset class="signal-panel">
                  <legend>QUÉ SIGUE LA CURVA</legend>
                  <p class="muted small">La tonalidad y el BPM se respetan siempre; esto solo decide la subida y bajada del set.</p>
                  <div role="radiogroup" aria-label="Qué sigue la curva del set" class="signal-rows">
                    {ORDER_SIGNALS.map((s: OrderSignal) => {
                      const slot = slots[s];
                      return (
                        <label key={s} class={`signal-row${config.orderSignal === s ? ' on' : ''}`} title={SIGNAL_TIPS[s]}>
                          <input type="radio" name="signal" checked={config.orderSignal === s} onChange={() => change({ orderSignal: s })} />
                          <strong>{SIGNAL_LABELS[s]}</strong>
                          {recommendation === s && <span class="badge">★ Recomendado</span>}
                          <span class="signal-counts">
                            {slot.loading
                              ? 'Calculando…'
                              : !slot.result
                                ? '—'
                                : COUNT_KEYS.map((k) => {
                                    const n = countOf(slot.result!, k);
                                    return (
                                      <span key={k} class={best[k] === n && slot.result?.stats ? 'best' : ''}>
                                        {rowCountText(k, n)}
                                      </span>
                                    );
                                  })}
                          </span>
                          {recommendation === s && verdict && <span class="verdict">{verdict}</span>}
                        </label>
                      );
                    })}
                  </div>
                </fieldset>
              )}
            </section>

            <section class="step" aria-labelledby="step3">
              <h2 id="step3">
                <span class="step-no">3</span> Preview del resultado
              </h2>
              <p class="muted">Así se va a sentir el set con esta configuración.</p>
              <div class="figures">
                <div class="figure">
                  <span class="eyebrow">DURACIÓN ESTIMADA</span>
                  <strong>{preview.loading ? 'Calculando…' : `${4 * setCount} min`}</strong>
                  <span class="muted small">{setCount} tracks · 4 min por track</span>
                </div>
                <div class="figure">
                  <span class="eyebrow">ENERGÍA DEL SET</span>
                  <strong>{preview.loading ? 'Calculando…' : energyFigure(preview.result, insight)}</strong>
                  <span class="muted small">{balanceText(stats?.energy_balance) ?? ''}</span>
                </div>
                <div class="figure">
                  <span class="eyebrow">TRANSICIONES PERFECTAS</span>
                  <strong>{preview.loading ? 'Calculando…' : stats ? `${stats.perfect_pct ?? 0}%` : '—'}</strong>
                  <span class="muted small">{stats ? transitionsDetail(stats) : ''}</span>
                </div>
              </div>
              <EnergyCurve values={stats?.energy_curve ?? []} mode={mode} total={preview.result?.total ?? 0} />
              <p class="muted small">La duración final depende de tus mezclas.</p>
            </section>
          </fieldset>

          <div class="action-bar">
            <p class="muted small tip">{generationTip(split)}</p>
            <div class="row">
              <button type="button" class="btn" onClick={() => !generating && setState({ configureDismissed: true, stage: 'folder' })}>
                Biblioteca
              </button>
              {hasSet && (
                <button type="button" class="btn" onClick={() => !generating && setState({ stage: 'analyzed' })}>
                  Volver a tu set
                </button>
              )}
              <button type="button" class="btn btn-primary" disabled={!canGenerate} onClick={generate}>
                {generating ? 'Generando…' : 'Generar set'}
              </button>
            </div>
          </div>
        </main>
        <SidePanel title="Tu biblioteca">
          <h3>{total} tracks</h3>
          <p class="muted small">Compatibilidad estimada según la distribución de tonalidades; no garantiza cada transición.</p>
          <section aria-label="COMPATIBILIDAD ARMÓNICA">
            <span class="eyebrow">COMPATIBILIDAD ARMÓNICA</span>
            {compat && (
              <p class={compat.good ? 'compat good' : 'compat'}>
                <strong>{compat.label}</strong> {compat.percent}% compatible
              </p>
            )}
            {keys.total > 0 && (
              <button type="button" class="btn btn-ghost" aria-expanded={showKeys} onClick={() => setShowKeys(!showKeys)}>
                {showKeys ? 'Ocultar claves' : `Ver claves detectadas (${keys.total})`}
              </button>
            )}
            {showKeys && (
              <ul class="key-bars">
                {keys.bars.map((b) => (
                  <li key={b.code}>
                    <span class="key-chip" style={{ background: keyColour(b.code) }}>{b.code}</span>
                    <span class="bar" style={{ width: `${Math.round(b.share * 100)}%`, background: keyColour(b.code) }} />
                    <span>{b.count} {b.count === 1 ? 'track' : 'tracks'}</span>
                  </li>
                ))}
                {keys.rest > 0 && <li class="muted">+ {keys.rest} {keys.rest === 1 ? 'clave más' : 'claves más'}</li>}
              </ul>
            )}
          </section>
        </SidePanel>
      </div>
      {firstRun && <ProgressOverlay title="Optimizando tu set" step={optimiseStep} />}
      {generating && <ProgressOverlay title="Generando tu set" step={generateStep} />}
      {confirm && (
        <ConfirmDialog
          title="¿Reemplazar tu set?"
          description="Se reemplazará el orden y los cambios del set actual solo si la generación termina correctamente."
          cancelLabel="Conservar mi set"
          confirmLabel="Reemplazar y generar"
          onCancel={() => setConfirm(null)}
          onConfirm={confirm}
        />
      )}
    </>
  );
}

const SIGNAL_TIPS: Record<OrderSignal, string> = {
  energy: 'La curva sigue la energía de cada tema.',
  energy_dance: 'La energía marca la curva y la bailabilidad evita que la pista se enfríe.',
  dance: 'La curva sigue lo constante y bailable del ritmo.',
};

function metadataTrusted(tracks: TrackLike[]): string | null {
  if (tracks.length === 0) return null;
  return `${metadataCounts(tracks).trusted}/${tracks.length} con metadata preparada`;
}

registerScreen('configure', Configure);
