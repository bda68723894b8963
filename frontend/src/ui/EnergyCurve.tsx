// The expected energy curve of a set: guides at 2.5, 5 and 7.5, axis labels,
// the curve coloured by the preset's phases (phase chips above it), the
// filled area, dots at the ends and at peaks and valleys, and time labels.
import {
  areaPath, curvePath, curvePoints, CURVE_HEIGHT, CURVE_WIDTH, GUIDE_LEVELS, markedIndices, PHASES, phaseMinutes,
  SINGLE_PHASE_GRADIENT, timeLabels,
} from '../set/energyCurve';
import type { SetMode } from '../set/setConfig';

export function EnergyCurve({ values, mode, total }: { values: number[]; mode: SetMode; total: number }) {
  if (values.length < 2) {
    return <p class="curve-empty muted">Configura el set para ver la curva esperada</p>;
  }
  const points = curvePoints(values);
  const phases = PHASES[mode];
  const duration = 4 * total;
  const gradientId = `curve-${mode}`;
  const stops =
    phases.length === 1
      ? SINGLE_PHASE_GRADIENT.map((c, i) => ({ offset: (i / (SINGLE_PHASE_GRADIENT.length - 1)) * 100, colour: c }))
      : phases.flatMap((p) => [
          { offset: p.from, colour: p.colour },
          { offset: p.to, colour: p.colour },
        ]);
  return (
    <figure class="energy-curve">
      <figcaption class="visually-hidden">Curva de energía esperada</figcaption>
      <ol class="phase-chips" aria-label="Fases del set">
        {phases.map((p) => (
          <li key={p.label} style={{ borderColor: p.colour, color: p.colour, flexGrow: p.to - p.from }}>
            <span>{p.label}</span> <span class="phase-min">{phaseMinutes(p, duration)}</span>
          </li>
        ))}
      </ol>
      <div class="curve-frame">
        <div class="curve-axis" aria-hidden="true">
          <span>10</span>
          <span>5</span>
          <span>0</span>
        </div>
        <svg
          viewBox={`0 0 ${CURVE_WIDTH} ${CURVE_HEIGHT}`}
          preserveAspectRatio="none"
          role="img"
          aria-label={`Curva de energía esperada: ${values.map((v) => Math.round(v * 10) / 10).join(', ')}`}
        >
          <defs>
            <linearGradient id={gradientId} x1="0" x2="1" y1="0" y2="0">
              {stops.map((s, i) => (
                <stop key={i} offset={`${s.offset}%`} stop-color={s.colour} />
              ))}
            </linearGradient>
            <linearGradient id={`${gradientId}-fill`} x1="0" x2="0" y1="0" y2="1">
              <stop offset="0%" stop-color="#ffffff" stop-opacity="0.22" />
              <stop offset="100%" stop-color="#ffffff" stop-opacity="0" />
            </linearGradient>
          </defs>
          {GUIDE_LEVELS.map((g) => (
            <line key={g} x1="0" x2={CURVE_WIDTH} y1={CURVE_HEIGHT - g * 10} y2={CURVE_HEIGHT - g * 10} class="curve-guide" />
          ))}
          <path d={areaPath(points)} fill={`url(#${gradientId})`} opacity="0.18" />
          <path d={areaPath(points)} fill={`url(#${gradientId}-fill)`} />
          <path d={curvePath(points)} fill="none" stroke={`url(#${gradientId})`} stroke-width="3" vector-effect="non-scaling-stroke" />
        </svg>
        <div class="curve-dots" aria-hidden="true">
          {markedIndices(values).map((i) => (
            <span
              key={i}
              class="curve-dot"
              style={{ left: `${(points[i].x / CURVE_WIDTH) * 100}%`, top: `${(points[i].y / CURVE_HEIGHT) * 100}%` }}
            />
          ))}
        </div>
      </div>
      <div class="curve-times" aria-hidden="true">
        {timeLabels(total).map((t, i) => (
          <span key={i}>{t}</span>
        ))}
      </div>
    </figure>
  );
}
