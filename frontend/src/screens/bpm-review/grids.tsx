// The two beat-grid views of the BPM review: the editable grid of a track
// with a rhythm, and the read-only rhythm detected by the categorical engine.
import type { Track } from '../../app/types';
import type { GridMode, Rhythm } from '../../state/bpmReview';
import type { CategoricalView } from '../../state/categorical';

export const WINDOW_S = 12;
const WIDTH = 760;

export function gridWindow(position: number, duration: number): { start: number; end: number } {
  const start = Math.max(0, Math.min(position - 3, duration - WINDOW_S));
  return { start, end: Math.min(duration, start + WINDOW_S) };
}

/** Spanish number with up to two decimals. */
export function esNumber(v: number): string {
  return v.toLocaleString('es-ES', { maximumFractionDigits: 2, useGrouping: false });
}

interface WindowProps {
  position: number;
  duration: number;
  onSeek: (s: number) => void;
  label: string;
  beats: Array<{ time: number; inBar: number | null }>;
  levels?: Array<{ time: number; value: number }>;
}

function GridWindow({ position, duration, onSeek, label, beats, levels }: WindowProps) {
  const { start, end } = gridWindow(position, duration);
  const span = Math.max(end - start, 0.001);
  const x = (t: number) => ((t - start) / span) * WIDTH;
  const inside = beats.filter((b) => b.time >= start && b.time <= end);
  return (
    <div
      class="grid-window"
      role="slider"
      tabIndex={0}
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={duration}
      aria-valuenow={position}
      onKeyDown={(e) => {
        if (e.key === 'ArrowLeft') onSeek(Math.max(0, position - 1));
        else if (e.key === 'ArrowRight') onSeek(Math.min(duration, position + 1));
        else return;
        e.preventDefault();
      }}
      onClick={(e) => {
        const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
        onSeek(start + ((e.clientX - r.left) / r.width) * span);
      }}
    >
      <svg viewBox={`0 0 ${WIDTH} 80`} preserveAspectRatio="none" aria-hidden="true">
        {levels?.filter((l) => l.time >= start && l.time <= end).map((l, i) => (
          <rect key={`l${i}`} class="grid-level" x={x(l.time)} y={40 - l.value * 30} width={2} height={Math.max(1, l.value * 60)} />
        ))}
        {inside.map((b, i) => (
          <g key={i}>
            <line class={b.inBar === 1 ? 'downbeat' : 'beat'} x1={x(b.time)} x2={x(b.time)} y1={b.inBar === 1 ? 4 : 18} y2={76} />
            {b.inBar !== null && (
              <text x={x(b.time) + 2} y={12} class="beat-no">
                {b.inBar}
              </text>
            )}
          </g>
        ))}
        <line class="playhead" x1={x(position)} x2={x(position)} y1={0} y2={80} />
      </svg>
      <div class="row spread small muted">
        <span>{`${start.toFixed(1)} s`}</span>
        <span>{`${end.toFixed(1)} s`}</span>
      </div>
    </div>
  );
}

export interface EditableGridProps {
  track: Track;
  rhythm: Rhythm;
  position: number;
  onSeek: (s: number) => void;
  onGridMode: (mode: GridMode) => void;
  onFirstBeat: () => void;
}

export function EditableGrid({ track, rhythm, position, onSeek, onGridMode, onFirstBeat }: EditableGridProps) {
  const section = [...(rhythm.tempo_map ?? [])].reverse().find((s) => s.start <= position);
  const meter = typeof rhythm.meter === 'number' ? rhythm.meter : parseInt(String(rhythm.meter ?? ''), 10);
  const levels = Array.isArray(rhythm.waveform)
    ? rhythm.waveform.map((v, i, all) => ({ time: (i / Math.max(1, all.length)) * rhythm.duration, value: Number(v) || 0 }))
    : undefined;
  const sections = rhythm.tempo_map?.length ?? 0;
  const mode: GridMode = rhythm.grid_mode === 'flexible' ? 'flexible' : 'fixed';
  return (
    <section class="grid-view" aria-label="Rejilla de ritmo">
      <h3>Rejilla de ritmo</h3>
      <p class="row">
        <strong>{`${section ? esNumber(section.bpm) : '—'} BPM`}</strong>
        <span>{Number.isFinite(meter) && meter > 0 ? `Compás ${meter}/4` : 'Compás por confirmar'}</span>
        <span class="muted">{rhythm.source === 'manual' ? 'Rejilla corregida por ti' : 'Analizado por Zelto'}</span>
        {rhythm.complete === false && <span class="muted">{`Fragmento analizado · ${Math.round(rhythm.duration)} s`}</span>}
        <label class="row">
          Rejilla
          <select aria-label="Modo de rejilla" value={mode} onChange={(e) => onGridMode((e.target as HTMLSelectElement).value as GridMode)}>
            <option value="fixed">Fija</option>
            <option value="flexible">Flexible</option>
          </select>
        </label>
      </p>
      <GridWindow
        position={position}
        duration={rhythm.duration}
        onSeek={onSeek}
        label={`Rejilla de ritmo de ${track.title ?? ''}`}
        beats={rhythm.beats.map((b) => ({ time: b.time, inBar: typeof b.beat_in_bar === 'number' ? b.beat_in_bar : null }))}
        levels={levels}
      />
      <div class="row spread">
        <span class="muted">{`${rhythm.beats.length} beats · ${sections} ${sections === 1 ? 'tramo de tempo' : 'tramos de tempo'}`}</span>
        <button
          type="button"
          class="btn"
          title="Coloca el inicio del compás en la posición de escucha"
          disabled={position > rhythm.duration - 4}
          onClick={onFirstBeat}
        >
          Primer tiempo aquí
        </button>
      </div>
    </section>
  );
}

export function detectedBpm(view: CategoricalView, position: number): number | null {
  if (view.bpm === null || view.beats.length === 0) return null;
  if (view.gridMode === 'fixed') return view.fixedGrid?.bpm ?? null;
  if (view.gridMode === 'flexible') {
    if (view.tempoCurve) {
      const pts = view.tempoCurve.points;
      const point = [...pts].reverse().find((p) => p.time_seconds <= position) ?? pts[0];
      return point.bpm;
    }
    const s = [...view.sections].reverse().find((x) => x.start <= position);
    return s && position <= s.end ? s.bpm : null;
  }
  return null;
}

export function DetectedRhythm({ track, view, position, onSeek }: { track: Track; view: CategoricalView; position: number; onSeek: (s: number) => void }) {
  const inside = position >= 0 && position < view.duration;
  const beat = inside ? [...view.beats].reverse().find((b) => b.time <= position) : undefined;
  const manual = track.bpm_source === 'manual' && typeof track.bpm === 'number' && track.bpm >= 20 && track.bpm <= 300 ? track.bpm : null;
  const bpm = manual ?? (inside ? detectedBpm(view, position) : null);
  const meter = beat?.meter ?? view.meter;
  const { start, end } = gridWindow(position, view.duration);
  const frames = view.transients.slice(Math.floor(start * 100), Math.ceil(end * 100));
  const per = Math.max(1, Math.ceil(frames.length / 380));
  const bars: Array<{ time: number; value: number }> = [];
  for (let i = 0; i < frames.length; i += per) bars.push({ time: start + i / 100, value: Math.max(...frames.slice(i, i + per)) });
  const max = Math.max(0, ...bars.map((b) => b.value));
  const curve = view.tempoCurve;
  return (
    <section class="grid-view" aria-label="Ritmo detectado por Zelto">
      <h3>Ritmo detectado por Zelto</h3>
      {view.beats.length === 0 ? (
        <p class="muted">No se ha podido determinar una rejilla. Puedes escuchar y ajustar el BPM.</p>
      ) : (
        <>
          <p class="row">
            <strong>{`${bpm === null ? '—' : esNumber(bpm)} BPM`}</strong>
            <span>{meter ? `Compás ${meter}/4 · detectado` : 'Compás sin determinar'}</span>
            <span>{view.gridMode === 'fixed' ? 'Rejilla fija' : view.gridMode === 'flexible' ? 'Rejilla flexible' : 'Rejilla sin determinar'}</span>
            {manual !== null && <span class="muted">BPM corregido · detección original conservada</span>}
          </p>
          <GridWindow
            position={position}
            duration={view.duration}
            onSeek={onSeek}
            label={`Ritmo detectado de ${track.title ?? ''}`}
            beats={view.beats.map((b) => ({ time: b.time, inBar: b.beatInBar }))}
            levels={max > 0 ? bars.map((b) => ({ time: b.time, value: b.value / max })) : undefined}
          />
          <p class="muted small">
            {`${view.beats.length} tiempos detectados · ${view.sections.length} tramos de ${curve ? 'ajuste diagnóstico' : 'tempo'}`}
            {view.gridMode === 'flexible' &&
              curve &&
              ` · Curva final · ${curve.points.length} tramos de tempo · ancla ${curve.anchor_seconds.toFixed(2)} s · ${
                curve.meter_numerator ? `Rejilla ${curve.meter_numerator}/${curve.meter_denominator}` : 'Compás de la rejilla sin determinar'
              }`}
            {view.gridMode === 'flexible' && !curve && ' · Curva final sin determinar'}
            {view.gridMode === 'fixed' &&
              view.fixedGrid?.beats_per_bar &&
              ` · Rejilla ${view.fixedGrid.beats_per_bar}/4 · ancla ${view.fixedGrid.anchor_seconds.toFixed(2)} s`}
            {' · Ataques del audio'}
          </p>
        </>
      )}
    </section>
  );
}
