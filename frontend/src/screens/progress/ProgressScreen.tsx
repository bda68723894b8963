// The progress screen of a running analysis: how far it is, the time left,
// running statistics, the analysis log and the two-click cancel.
import { Component, type RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { cancelAnalysis } from '../../app/analysis';
import { Header } from '../../app/Header';
import { useApp } from '../../app/store';
import type { LogItem } from '../../app/types';
import { keyColour, keyTextColour, valueSourceLabel } from '../../texts/failures';
import {
  CANCEL_ARM_MS,
  ROTATE_MS,
  countOf,
  currentLine,
  dotLevel,
  elapsedText,
  headingText,
  logStats,
  percentOf,
  remainingText,
  totalOf,
} from './model';
import { shownText } from '../../texts/shown';

const KEY_TAGS: Record<string, [string, string | undefined]> = {
  tag_fallback: ['del tag', 'El audio no tuvo confianza suficiente — usamos el tag del archivo'],
  audio_mixed: ['audio dudoso', 'Tag y audio difieren — usamos audio con confianza media'],
  low_confidence: ['key sin confianza', undefined],
};

function TrackRow({ item }: { item: LogItem }) {
  const code = item.camelot || '?';
  const tag = item.key_source ? KEY_TAGS[item.key_source] : undefined;
  const energy = typeof item.energy === 'number' && Number.isFinite(item.energy) ? item.energy : null;
  const lit = energy === null ? 0 : Math.round(energy);
  return (
    <li class="log-track">
      <span class="log-mark" aria-hidden="true">
        {item.cached ? '⚡' : '✓'}
      </span>
      <span
        class={`key-badge${item.key_source === 'tag_fallback' ? ' with-dot' : ''}`}
        style={{ background: keyColour(code), color: keyTextColour(code) }}
        title={`Tonalidad: ${valueSourceLabel(item.key_source)}`}
      >
        {code}
      </span>
      <div class="log-body">
        <strong class="log-title">{shownText(item.title ?? '')}</strong>
        <span class="log-values">
          <span title={`BPM: ${valueSourceLabel(item.bpm_source)}`}>{`${item.bpm ?? 0} BPM`}</span> · {`E: ${energy === null ? '?' : energy.toFixed(1)}`}
          {tag && (
            <span class="chip small" title={tag[1]}>
              {tag[0]}
            </span>
          )}
        </span>
        <span class="muted small">{`BPM: ${valueSourceLabel(item.bpm_source)} · Key: ${valueSourceLabel(item.key_source)}`}</span>
        <span class="energy-dots" aria-hidden="true">
          {Array.from({ length: 10 }, (_, i) => (
            <span key={i} class={`dot ${dotLevel(i + 1)}${i < lit ? ' lit' : ''}`} />
          ))}
        </span>
      </div>
    </li>
  );
}

// A log item is rendered once: the log only grows, its items never change,
// and a long run adds thousands, so neither a new item nor the screen's
// clock renders the items already shown again.
class TrackItem extends Component<{ item: LogItem }> {
  shouldComponentUpdate(next: { item: LogItem }) {
    return next.item !== this.props.item;
  }
  render() {
    return <TrackRow item={this.props.item} />;
  }
}

class MessageItem extends Component<{ item: LogItem }> {
  shouldComponentUpdate(next: { item: LogItem }) {
    return next.item !== this.props.item;
  }
  render() {
    const { item } = this.props;
    return (
      <li class={`log-msg log-${item.kind}`}>
        <span aria-hidden="true">{item.kind === 'error' ? '✕' : item.kind === 'warning' ? '⚠' : 'ℹ'}</span> {item.text}
      </li>
    );
  }
}

class LogList extends Component<{ log: LogItem[]; end: RefObject<HTMLLIElement | null> }> {
  shouldComponentUpdate(next: { log: LogItem[] }) {
    return next.log !== this.props.log;
  }
  render() {
    const { log, end } = this.props;
    return (
      <ul class="log-list">
        {log.length === 0 && <li class="muted">Esperando análisis…</li>}
        {log.map((item) =>
          item.kind === 'track' ? <TrackItem key={item.id} item={item} /> : <MessageItem key={item.id} item={item} />,
        )}
        <li ref={end} class="log-end" aria-hidden="true" />
      </ul>
    );
  }
}

export interface ProgressScreenProps {
  requester?: string;
  onClose?: () => void;
}

export function ProgressScreen({ requester, onClose }: ProgressScreenProps) {
  const folder = useApp((s) => s.folder);
  const progress = useApp((s) => s.progress);
  const log = useApp((s) => s.analysisLog);
  const [elapsed, setElapsed] = useState(0);
  const [rotation, setRotation] = useState(0);
  const [armed, setArmed] = useState(false);
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const logEnd = useRef<HTMLLIElement>(null);

  useEffect(() => {
    const started = Date.now();
    const tick = setInterval(() => setElapsed(Math.floor((Date.now() - started) / 1000)), 1000);
    const rotate = setInterval(() => setRotation((r) => r + 1), ROTATE_MS);
    return () => {
      clearInterval(tick);
      clearInterval(rotate);
      if (armTimer.current) clearTimeout(armTimer.current);
    };
  }, []);
  useEffect(() => {
    logEnd.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [log.length]);

  const stats = logStats(log);
  const total = totalOf(progress);
  const count = countOf(progress);
  const pct = percentOf(progress);
  const bigCount = progress.phase === 'metadata' ? stats.tracks.length : count;
  const folderName = (folder ?? '').split(/[/\\]/).filter(Boolean).pop() || 'Librería';

  const onCancel = () => {
    if (armed) {
      setArmed(false);
      if (armTimer.current) clearTimeout(armTimer.current);
      void cancelAnalysis();
      return;
    }
    setArmed(true);
    armTimer.current = setTimeout(() => setArmed(false), CANCEL_ARM_MS);
  };

  return (
    <>
      <Header step="library" />
      <div class="subheader">
        <span class="eyebrow">LIBRERÍA</span> <strong>{folderName}</strong>
      </div>
      <main class="screen progress-screen">
        <aside class="progress-left">
          <div class="card">
            <span class="eyebrow">PROGRESO</span>
            <p class="big-count">
              {bigCount}
              <span class="muted">/{total}</span>
            </p>
            <p class="muted">tracks analizados</p>
            <div class="bar" aria-hidden="true">
              <span style={{ width: `${pct}%` }} />
            </div>
          </div>
          <div class="card figures">
            <div>
              <span class="muted">Tiempo transcurrido</span>
              <strong>{elapsedText(elapsed)}</strong>
            </div>
            <div class="highlight">
              <span class="muted">Tiempo restante</span>
              <strong>{remainingText(progress, elapsed)}</strong>
            </div>
          </div>
          <div class="card figures">
            <div>
              <span class="muted">Nuevos analizados</span>
              <strong>{stats.fresh}</strong>
            </div>
            <div>
              <span class="muted">Desde caché</span>
              <strong>{stats.cached}</strong>
            </div>
            {stats.warnings > 0 && (
              <div>
                <span class="muted">Sin key detectada</span>
                <strong>{stats.warnings}</strong>
              </div>
            )}
            {stats.errors > 0 && (
              <div>
                <span class="muted">Errores</span>
                <strong>{stats.errors}</strong>
              </div>
            )}
          </div>
          <div class="card">
            <span class="eyebrow">CARPETA</span>
            <p class="path">{folder}</p>
          </div>
        </aside>
        <section class="progress-centre">
          <span class="eyebrow">ANALIZANDO LIBRERÍA</span>
          {requester && <span class="chip">{`Pedido por ${requester}`}</span>}
          <h1 data-workflow-heading tabIndex={-1}>
            {headingText(progress, requester)}
          </h1>
          <p class="muted">{requester ? `${requester} te pidió analizar la carpeta «${folderName}».` : 'Tu librería se está transformando en datos musicales'}</p>
          <p class="current-line" aria-live="polite">
            {currentLine(progress, rotation)}
          </p>
          <div
            class="bar big"
            role="progressbar"
            aria-label={requester ? `Análisis pedido por ${requester}` : 'Progreso del análisis'}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={pct}
          >
            <span style={{ width: `${pct}%` }} />
          </div>
          <p class="row spread">
            <strong>{`${pct}%`}</strong>
            <span class="muted">{`${count} de ${total}`}</span>
          </p>
          <div class="figure-grid">
            <div class="card">
              <span class="eyebrow">TRACKS</span>
              <strong>{stats.tracks.length}</strong>
              <span class="muted">Cargados</span>
            </div>
            <div class="card">
              <span class="eyebrow">DURACIÓN</span>
              <strong>
                {stats.tracks.length * 4}
                <small>min</small>
              </strong>
              <span class="muted">Total</span>
            </div>
            <div class="card">
              <span class="eyebrow">ENERGÍA PROM.</span>
              <strong>{stats.meanEnergy === null ? '0.0' : stats.meanEnergy.toFixed(1)}</strong>
              <span class="muted">Estimada</span>
            </div>
            <div class="card">
              <span class="eyebrow">CLAVES</span>
              <strong>{stats.keys}</strong>
              <span class="muted">Detectadas</span>
            </div>
          </div>
          {stats.warnings > 0 && (
            <p class="notice notice-warning">
              {`${stats.warnings}${stats.warnings === 1 ? ' track' : ' tracks'} sin key detectable. El set se construirá con BPM y energía pero esos tracks tendrán `}
              <code>?</code>
              {' de tonalidad.'}
            </p>
          )}
          <div class="row">
            <button type="button" class={`btn ${armed ? 'btn-danger armed' : 'btn-ghost'}`} onClick={onCancel}>
              {armed ? (requester ? `¿Seguro? Pulsa otra vez para cancelar lo que pidió ${requester}` : '¿Seguro? Click de nuevo para cancelar') : 'Cancelar análisis'}
            </button>
            {onClose && (
              <button type="button" class="btn" aria-label="Cerrar la pantalla de análisis; el análisis sigue" onClick={onClose}>
                Cerrar
              </button>
            )}
          </div>
          {requester && <p class="muted small">Lo analizado queda guardado.</p>}
        </section>
        <section class="progress-log" aria-label="LOG DE ANÁLISIS">
          <h2 class="eyebrow">
            LOG DE ANÁLISIS <span class="muted">{log.length}</span>
          </h2>
          <LogList log={log} end={logEnd} />
        </section>
      </main>
    </>
  );
}
