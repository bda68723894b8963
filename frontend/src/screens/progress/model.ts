// What the progress screen derives from the progress record and the log.
import type { LogItem, Progress } from '../../app/types';

export const ROTATING = [
  'Cargando audio…',
  'Detectando beats por minuto…',
  'Analizando tonalidad armónica…',
  'Midiendo energía espectral…',
  'Procesando con IA musical…',
  'Identificando key Camelot…',
  'Calculando RMS y dinámica…',
];
export const ROTATE_MS = 3500;
export const CANCEL_ARM_MS = 4000;

export function totalOf(p: Progress): number {
  return Number.isFinite(p.total) && p.total > 0 ? p.total : 0;
}

export function countOf(p: Progress): number {
  const total = totalOf(p);
  const c = Number.isFinite(p.current) ? Math.max(0, p.current) : 0;
  return total > 0 ? Math.min(c, total) : c;
}

export function percentOf(p: Progress): number {
  const total = totalOf(p);
  return total > 0 ? Math.min(100, Math.round((countOf(p) / total) * 100)) : 0;
}

export function elapsedText(seconds: number): string {
  return seconds < 60 ? `${seconds}s` : `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
}

export function remainingText(p: Progress, elapsedSeconds: number): string {
  const count = countOf(p);
  if (count === 0 || totalOf(p) === 0 || elapsedSeconds < 2) return '—';
  const left = Math.round((totalOf(p) - count) * (elapsedSeconds / count));
  if (left <= 0) return 'casi listo';
  return left < 60 ? `~${left}s` : `~${Math.floor(left / 60)}m ${left % 60}s`;
}

export interface LogStats {
  tracks: LogItem[];
  fresh: number;
  cached: number;
  warnings: number;
  errors: number;
  meanEnergy: number | null;
  keys: number;
}

export function logStats(log: LogItem[]): LogStats {
  const tracks = log.filter((l) => l.kind === 'track');
  const energies = tracks.map((t) => t.energy).filter((e): e is number => typeof e === 'number' && Number.isFinite(e));
  const keys = new Set(tracks.map((t) => t.camelot).filter((c) => c && c !== '?'));
  return {
    tracks,
    fresh: tracks.filter((t) => !t.cached).length,
    cached: tracks.filter((t) => t.cached).length,
    warnings: log.filter((l) => l.kind === 'warning').length,
    errors: log.filter((l) => l.kind === 'error').length,
    meanEnergy: energies.length ? energies.reduce((a, b) => a + b, 0) / energies.length : null,
    keys: keys.size,
  };
}

export function headingText(p: Progress, requester?: string): string {
  const total = totalOf(p);
  if (requester && total > 0) return `Analizando ${countOf(p)} de ${total} canciones`;
  if (p.phase === 'metadata') return 'Leyendo metadata de tu librería';
  return total > 0 && countOf(p) >= total ? 'Procesando catálogo final…' : 'Detectando BPM, tonalidad y energía';
}

export function currentLine(p: Progress, rotation: number): string {
  if (p.name && p.name !== 'Iniciando...') return p.name;
  if (p.phase === 'metadata') return 'Leyendo tags y conectores DJ…';
  return ROTATING[rotation % ROTATING.length];
}

/** Energy dot class for dot i (1..10). */
export function dotLevel(i: number): 'low' | 'mid' | 'high' {
  return i <= 4 ? 'low' : i <= 7 ? 'mid' : 'high';
}
