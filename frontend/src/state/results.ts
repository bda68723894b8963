// The rows of the results view and their CSV text.
import type { FailedFile, Track } from '../app/types';
import { trackDisplayName, valueSourceLabel } from '../texts/failures';
import { SKIPPED_REASONS, reviewStanding } from './analysisRun';
import { correctedGroups } from '../set/sameFile';

export type RowStatus = 'ok' | 'duplicate' | 'excluded';

export interface ResultRow {
  file: string;
  path: string;
  title: string;
  bpm: number | null;
  bpmSource: string;
  key: string;
  keySource: string;
  status: RowStatus;
  reason: string;
}

export const STATUS_LABELS: Record<RowStatus, string> = { ok: 'Analizado', duplicate: 'Duplicado', excluded: 'Fuera del set' };

const EXCLUDED_REASONS: Record<string, string> = {
  consent_discard: 'Descartado: faltaba un dato de la fuente elegida y no se analizó con Zelto',
  partial: 'Análisis incompleto: falta el BPM, la tonalidad o la energía',
  cancelled: 'Análisis cancelado',
  ...SKIPPED_REASONS,
};

const sourceText = (s: unknown) => (typeof s === 'string' && s !== '' ? valueSourceLabel(s) : '');
const bpmOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null);

interface Group {
  chosen_path?: unknown;
  variants?: unknown;
}

/**
 * The rows in their order: analysed tracks, duplicates not listed yet, files
 * the run could not finish. A file the run could not finish whose track was
 * still delivered (for the BPM review) is listed once: as its failure, with
 * the path, title and key the track has, until the review gives it a valid
 * BPM; from then on as the analysed track. `tracks` are the corrected
 * tracks; a duplicate of a corrected file is listed at the corrected BPM.
 */
export function buildRows(tracks: Track[], failed: FailedFile[], groups: unknown[]): ResultRow[] {
  const rows: ResultRow[] = [];
  const noted = new Set<string>();
  const { pending } = reviewStanding(tracks, failed);
  const delivered = new Map<string, Track>();
  for (const t of tracks) {
    const path = typeof t.path === 'string' ? t.path : '';
    if (path) {
      noted.add(path);
      if (!delivered.has(path)) delivered.set(path, t);
    }
    if (pending.has(path)) continue;
    rows.push({
      file: path ? trackDisplayName(path) : t.title ?? '',
      path,
      title: t.title ?? '',
      bpm: bpmOf(t.bpm),
      bpmSource: sourceText(t.bpm_source),
      key: t.camelot || t.key || '',
      keySource: sourceText(t.key_source),
      status: 'ok',
      reason: '',
    });
  }
  // A duplicate that is another path of a corrected file shows the correction.
  for (const g of correctedGroups(groups, tracks) as Group[]) {
    if (!g || !Array.isArray(g.variants)) continue;
    const chosen = typeof g.chosen_path === 'string' ? g.chosen_path : '';
    for (const v of g.variants as Array<Record<string, unknown>>) {
      const path = typeof v.path === 'string' ? v.path : '';
      if (!path || path === chosen || noted.has(path)) continue;
      noted.add(path);
      rows.push({
        file: trackDisplayName(path),
        path,
        title: typeof v.title === 'string' ? v.title : '',
        bpm: bpmOf(v.bpm),
        bpmSource: '',
        key: typeof v.camelot === 'string' ? v.camelot : '',
        keySource: '',
        status: 'duplicate',
        reason: `Duplicado de ${trackDisplayName(chosen)}`,
      });
    }
  }
  for (const f of failed) {
    const track = f.path ? delivered.get(f.path) : undefined;
    if (track && !pending.has(track.path)) continue;
    // A reason of its own, else the engine's words for it.
    const reason = f.reason
      ? EXCLUDED_REASONS[f.reason] ?? (f.error || `No se pudo analizar (${f.reason})`)
      : 'No se pudo analizar';
    rows.push({
      file: f.file,
      path: track?.path ?? '',
      title: track?.title ?? '',
      bpm: null,
      bpmSource: '',
      key: track ? track.camelot || track.key || '' : '',
      keySource: track ? sourceText(track.key_source) : '',
      status: 'excluded',
      reason,
    });
  }
  return rows;
}

export function csvCell(value: string): string {
  let v = /^[=+\-@\t\r]/.test(value) ? `'${value}` : value;
  if (/[";\n\r]/.test(v)) v = `"${v.replace(/"/g, '""')}"`;
  return v;
}

export const CSV_HEADER = 'Archivo;Título;BPM;Fuente BPM;Tonalidad;Fuente tonalidad;Estado;Motivo;Ruta';

export function rowsToCsv(rows: ResultRow[]): string {
  const lines = [CSV_HEADER];
  for (const r of rows) {
    const bpm = r.bpm === null ? '' : r.bpm.toFixed(2).replace('.', ',');
    lines.push([r.file, r.title, bpm, r.bpmSource, r.key, r.keySource, STATUS_LABELS[r.status], r.reason, r.path].map(csvCell).join(';'));
  }
  return `\uFEFF${lines.join('\r\n')}\r\n`;
}

/** BPM in Spanish number format with exactly two decimals, "—" when none. */
export function bpmText(v: number | null): string {
  return v === null ? '—' : v.toLocaleString('es-ES', { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: false });
}

export const PAGE_SIZE = 50;

export function pageCount(n: number, size: number): number {
  return Math.max(1, Math.ceil(n / size));
}
