// Geometry of the expected energy curve: energies (0..10) drawn on a
// 1000 x 100 canvas as a smooth cubic curve, with the area under it, the
// marked points (ends, strict peaks and valleys), the time labels and the
// phase chips of the chosen preset.

import type { SetMode } from './setConfig';

export const CURVE_WIDTH = 1000;
export const CURVE_HEIGHT = 100;
export const GUIDE_LEVELS = [2.5, 5, 7.5];

export interface Point {
  x: number;
  y: number;
}

const clampEnergy = (v: number): number => (Number.isFinite(v) ? Math.min(10, Math.max(0, v)) : 0);

export function curvePoints(values: number[]): Point[] {
  const n = values.length;
  return values.map((v, i) => ({
    x: n === 1 ? 0 : (i / (n - 1)) * CURVE_WIDTH,
    y: CURVE_HEIGHT - (clampEnergy(v) / 10) * CURVE_HEIGHT,
  }));
}

const r = (v: number): string => String(Math.round(v * 100) / 100);

/** SVG path of the curve; control points lie one sixth of the way towards the neighbours. */
export function curvePath(points: Point[]): string {
  if (points.length < 2) return '';
  let d = `M${r(points[0].x)},${r(points[0].y)}`;
  for (let i = 0; i < points.length - 1; i++) {
    const p0 = points[Math.max(0, i - 1)];
    const p1 = points[i];
    const p2 = points[i + 1];
    const p3 = points[Math.min(points.length - 1, i + 2)];
    const c1 = { x: p1.x + (p2.x - p0.x) / 6, y: p1.y + (p2.y - p0.y) / 6 };
    const c2 = { x: p2.x - (p3.x - p1.x) / 6, y: p2.y - (p3.y - p1.y) / 6 };
    d += ` C${r(c1.x)},${r(c1.y)} ${r(c2.x)},${r(c2.y)} ${r(p2.x)},${r(p2.y)}`;
  }
  return d;
}

export function areaPath(points: Point[]): string {
  const line = curvePath(points);
  if (line === '') return '';
  return `${line} L${r(points[points.length - 1].x)},${CURVE_HEIGHT} L${r(points[0].x)},${CURVE_HEIGHT} Z`;
}

/** Indices that get a dot: the first, the last and strict local peaks and valleys. */
export function markedIndices(values: number[]): number[] {
  const v = values.map(clampEnergy);
  const out: number[] = [];
  for (let i = 0; i < v.length; i++) {
    if (i === 0 || i === v.length - 1) out.push(i);
    else if ((v[i] > v[i - 1] && v[i] > v[i + 1]) || (v[i] < v[i - 1] && v[i] < v[i + 1])) out.push(i);
  }
  return out;
}

/** Five time labels from 0 to 4 x total minutes in equal steps. */
export function timeLabels(total: number): string[] {
  const end = 4 * Math.max(0, total);
  return [0, 1, 2, 3, 4].map((k) => `${Math.round((end * k) / 4)} min`);
}

export interface Phase {
  label: string;
  from: number; // percent of the set
  to: number;
  colour: string;
}

export const PHASES: Record<SetMode, Phase[]> = {
  warmup: [
    { label: 'INICIO', from: 0, to: 33, colour: '#4DD0C4' },
    { label: 'MEDIO', from: 33, to: 66, colour: '#7BC67E' },
    { label: 'FINAL', from: 66, to: 100, colour: '#F5C842' },
  ],
  peak: [
    { label: 'ENTRADA', from: 0, to: 25, colour: '#F48FB1' },
    { label: 'PICO ALTO', from: 25, to: 75, colour: '#EF5350' },
    { label: 'BAJADA', from: 75, to: 100, colour: '#F48FB1' },
  ],
  closing: [
    { label: 'ÚLTIMA HORA', from: 0, to: 33, colour: '#7EB8F0' },
    { label: 'BAJADA', from: 33, to: 66, colour: '#7B9FE0' },
    { label: 'CIERRE', from: 66, to: 100, colour: '#B39DDB' },
  ],
  full: [
    { label: 'WARMUP · ENTRADA', from: 0, to: 16, colour: '#4DD0C4' },
    { label: 'SUBIDA', from: 16, to: 50, colour: '#7BC67E' },
    { label: 'PEAK · PICO', from: 50, to: 75, colour: '#F48FB1' },
    { label: 'CLOSING · CIERRE', from: 75, to: 100, colour: '#7EB8F0' },
  ],
  libre: [{ label: 'LIBRE · FREE', from: 0, to: 100, colour: '#CE93D8' }],
};

export const SINGLE_PHASE_GRADIENT = ['#00E676', '#FFD234', '#FF7A30'];

/** Minute range of a phase within a set of estimated duration (minutes). */
export function phaseMinutes(phase: Phase, durationMinutes: number): string {
  const from = Math.round((phase.from / 100) * durationMinutes);
  const to = Math.round((phase.to / 100) * durationMinutes);
  return `${from}–${to} min`;
}
