// What the set view derives from the working set: the summary figures, the
// tracks outside the set with their reasons, whether a track can be inserted,
// the fit warning shown before appending, and the algorithm report.

import { camelotNeighbours, isHarmonicallyUsable, type TrackLike } from './harmonic';
import type { SetEntry, WorkingSet } from './workingSet';
import { correctedGroups, reviewedRecords, withReview } from './sameFile';
import type { FailedFile } from '../app/types';
import { reviewStanding } from '../state/analysisRun';

const es2 = new Intl.NumberFormat('es-ES', { maximumFractionDigits: 2 });
const es1 = new Intl.NumberFormat('es-ES', { maximumFractionDigits: 1 });
const esFixed1 = new Intl.NumberFormat('es-ES', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const esFixed2 = new Intl.NumberFormat('es-ES', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

export const MINUTES_PER_TRACK = 4;

/** "{m} min" under an hour, else "{h} h {m} min". */
export function durationText(entries: number): string {
  const minutes = entries * MINUTES_PER_TRACK;
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

export const bpmText = (bpm: unknown): string =>
  typeof bpm === 'number' && Number.isFinite(bpm) && bpm > 0 ? esFixed2.format(bpm) : '—';

export const energyText = (e: unknown): string =>
  typeof e === 'number' && Number.isFinite(e) ? esFixed1.format(e) : '—';

export const danceText = (d: unknown): string =>
  typeof d === 'number' && Number.isFinite(d) ? es1.format(d) : '—';

export const QUALITY_CHIP: Record<string, string> = { perfect: 'Perfecta', acceptable: 'Muy buena', forced: 'Difícil' };
export const qualityChip = (q: unknown): string => QUALITY_CHIP[String(q)] ?? 'Inicio';

export interface SetSummary {
  tracks: number;
  duration: string;
  bpm: string;
  energy: string;
  perfect: string;
}

export function setSummary(entries: SetEntry[]): SetSummary {
  const n = entries.length;
  const mean = (pick: (e: SetEntry) => unknown) =>
    n === 0 ? 0 : entries.reduce((s, e) => s + (typeof pick(e) === 'number' && Number.isFinite(pick(e)) ? (pick(e) as number) : 0), 0) / n;
  const bpm = Math.round(mean((e) => e.bpm));
  const energy = mean((e) => e.energy);
  const perfect = entries.filter((e) => e.quality === 'perfect').length;
  return {
    tracks: n,
    duration: durationText(n),
    bpm: bpm === 0 ? '—' : String(bpm),
    energy: energy === 0 ? '—' : esFixed1.format(energy),
    perfect: `${Math.round((perfect / Math.max(n - 1, 1)) * 100)}%`,
  };
}

/** Why a track cannot be inserted, or null when it can. */
export function insertBlockReason(t: TrackLike): string | null {
  if (typeof t.energy !== 'number' || !Number.isFinite(t.energy)) return 'Energía desconocida: no se puede insertar en el set';
  const probe = { ...t, bpm: t.bpm ?? 0, camelot: t.camelot ?? '' };
  return isHarmonicallyUsable(probe) ? null : 'BPM o tonalidad desconocidos: no se puede insertar en el set';
}

const EPS = 1e-9;

/** Reasons why a track does not fit the current set; empty when it fits. */
export function fitWarnings(track: TrackLike, entries: SetEntry[], danceability?: unknown): string[] {
  const reasons: string[] = [];
  const bpm = typeof track.bpm === 'number' ? track.bpm : 0;
  const bpms = entries.map((e) => e.bpm).filter((b) => typeof b === 'number' && b > 0);
  if (bpms.length > 0) {
    const max = Math.max(...bpms);
    const min = Math.min(...bpms);
    if (bpm > max + 8 + EPS) reasons.push(`${es2.format(bpm)} BPM: el set llega hasta ${es2.format(max)}`);
    else if (bpm < min - 8 - EPS) reasons.push(`${es2.format(bpm)} BPM: el set arranca en ${es2.format(min)}`);
  }
  const energies = entries.map((e) => e.energy).filter((x) => typeof x === 'number' && Number.isFinite(x));
  const e = track.energy;
  if (energies.length > 0 && typeof e === 'number') {
    const max = Math.max(...energies);
    const min = Math.min(...energies);
    const range = `(${esFixed1.format(min)}–${esFixed1.format(max)})`;
    if (e > max + 1 + EPS) reasons.push(`Energía ${esFixed1.format(e)}: muy alta para este set ${range}`);
    else if (e < min - 1 - EPS) reasons.push(`Energía ${esFixed1.format(e)}: muy baja para este set ${range}`);
  }
  const codes = entries.map((x) => String(x.camelot ?? '').trim().toUpperCase()).filter((c) => c !== '' && c !== '??');
  if (codes.length > 0) {
    const own = String(track.camelot ?? '').trim().toUpperCase();
    const sets = camelotNeighbours(own);
    const near = new Set([own, ...sets.primary, ...sets.extended]);
    if (!codes.some((c) => near.has(c))) reasons.push(`Key ${own}: sin vecinos armónicos en el set`);
  }
  if (entries.length > 0 && typeof danceability === 'number' && Number.isFinite(danceability) && danceability <= 2) {
    reasons.push(`Bailabilidad casi nula (${Number.isInteger(danceability) ? String(danceability) : es1.format(danceability)}/10)`);
  }
  return reasons;
}

export const REJECTED_REASON = 'BPM, key o energía no encajaron con el set generado';
export const MODE_REASON = 'No quedó dentro del tamaño o curva del modo seleccionado';

export interface LeftOutTrack {
  kind: 'rejected' | 'mode';
  track: TrackLike;
  reason: string;
}

/** The rejected tracks outside the set, then the analysed tracks neither in the set nor rejected. */
export function leftOutTracks(ws: WorkingSet, analysed: TrackLike[], groups: unknown = []): LeftOutTrack[] {
  const reviewed = reviewedRecords(analysed, groups);
  const inSet = new Set(ws.tracks.map((t) => t.path));
  const rejectedPaths = new Set(ws.rejected.map((r) => r.path));
  const out: LeftOutTrack[] = [];
  for (const r of ws.rejected) {
    if (inSet.has(r.path)) continue;
    const reason = typeof r.reason === 'string' && r.reason.trim() !== '' ? r.reason : REJECTED_REASON;
    out.push({ kind: 'rejected', track: withReview(r, reviewed), reason });
  }
  for (const t of analysed) {
    const path = String(t.path ?? '');
    if (inSet.has(path) || rejectedPaths.has(path)) continue;
    out.push({ kind: 'mode', track: withReview(t, reviewed), reason: MODE_REASON });
  }
  return out;
}

export interface DuplicateVariant extends TrackLike {
  path: string;
  is_extended?: boolean;
}

export interface DuplicateGroup {
  /** The card's title: the canonical title, "Canción duplicada" without one. */
  title: string;
  canonicalTitle: string | null;
  variants: DuplicateVariant[];
}

/** Groups worth reviewing: more than one variant with a path, at least one outside the set. */
export function reviewableGroups(groups: unknown, ws: WorkingSet, analysed: TrackLike[]): DuplicateGroup[] {
  if (!Array.isArray(groups)) return [];
  const inSet = new Set(ws.tracks.map((t) => t.path));
  const out: DuplicateGroup[] = [];
  for (const g of correctedGroups(groups, analysed)) {
    if (!g || typeof g !== 'object') continue;
    const raw = (g as { variants?: unknown; tracks?: unknown }).variants ?? (g as { tracks?: unknown }).tracks;
    const variants = (Array.isArray(raw) ? raw : [])
      .filter((v): v is DuplicateVariant => !!v && typeof v === 'object' && typeof (v as TrackLike).path === 'string' && (v as TrackLike).path !== '');
    if (variants.length <= 1 || !variants.some((v) => !inSet.has(v.path))) continue;
    const title = (g as { canonical_title?: unknown; title?: unknown }).canonical_title ?? (g as { title?: unknown }).title;
    const canonicalTitle = typeof title === 'string' && title.trim() !== '' ? title : null;
    out.push({ title: canonicalTitle ?? 'Canción duplicada', canonicalTitle, variants });
  }
  return out;
}

export interface AlgorithmReport {
  scan: string;
  scanDetail: string;
  dedup: string;
  dedupDetail: string;
  set: string;
  setDetail: string;
}

export interface RunCounts {
  removed?: number | null;
  analysedCount?: number | null;
  totalFiles?: number | null;
  failed: number;
  /** Failures of the run whose delivered track the BPM review has completed since. */
  completedReview?: number;
}

/**
 * The report's three lines over one count of tracks: `counted` are the
 * analysed tracks without those the run could not finish and that still lack
 * a BPM (those are counted once, among the scan's failures); a track the BPM
 * review completed counts as analysed in every line.
 */
export function algorithmReport(ws: WorkingSet, counted: TrackLike[], counts: RunCounts, modeLeftOut: number, rejectedLeftOut: number): AlgorithmReport {
  const tracks = counted.length;
  const completed = counts.completedReview ?? 0;
  const delivered = tracks - completed;
  const removed = counts.removed ?? Math.max(0, (counts.analysedCount ?? delivered) - delivered);
  const ok = (counts.analysedCount ?? delivered + removed) + completed;
  const failed = Math.max(0, counts.failed - completed);
  const scanned = counts.totalFiles ?? ok + failed;
  const entries = ws.tracks.length;
  return {
    scan: String(scanned),
    scanDetail: `${ok} OK + ${failed} incidencia`,
    dedup: String(tracks),
    dedupDetail: `${tracks} base + ${removed} duplicados = ${ok}`,
    set: String(entries),
    setDetail: `${entries} set + ${rejectedLeftOut} criterio + ${modeLeftOut} modo = ${tracks}`,
  };
}

export interface SetViewCounts {
  left: LeftOutTrack[];
  report: AlgorithmReport;
}

/** Paths of the tracks whose duplicate group has another variant in the set. */
function standInsInSet(groups: unknown, ws: WorkingSet): Set<string> {
  const inSet = new Set(ws.tracks.map((t) => t.path));
  const out = new Set<string>();
  for (const g of Array.isArray(groups) ? groups : []) {
    const variants = g && typeof g === 'object' ? (g as { variants?: unknown }).variants : undefined;
    const paths = (Array.isArray(variants) ? variants : [])
      .map((v) => (v && typeof v === 'object' ? (v as TrackLike).path : undefined))
      .filter((p): p is string => typeof p === 'string' && p !== '');
    if (!paths.some((p) => inSet.has(p))) continue;
    for (const p of paths) if (!inSet.has(p)) out.add(p);
  }
  return out;
}

/**
 * The tracks outside the set and the report of a run. A track the run could
 * not finish and that still waits for its BPM is one of the run's failures:
 * it is neither a base track nor a track left out. A track whose duplicate
 * the DJ put in the set in its place is that group's duplicate, not a track
 * left out: the set's entry stands for it.
 */
export function setViewCounts(ws: WorkingSet, analysed: TrackLike[], failedFiles: FailedFile[], run: Omit<RunCounts, 'completedReview'>, groups: unknown = []): SetViewCounts {
  const standing = reviewStanding(analysed, failedFiles);
  const counted = analysed.filter((t) => !standing.pending.has(String(t.path ?? '')));
  const replaced = standInsInSet(groups, ws);
  const left = leftOutTracks(ws, counted, groups).filter((l) => !replaced.has(String(l.track.path ?? '')));
  const rejectedLeft = left.filter((l) => l.kind === 'rejected').length;
  const report = algorithmReport(ws, counted, { ...run, completedReview: standing.completed }, left.length - rejectedLeft, rejectedLeft);
  return { left, report };
}

/** Rows of the timeline whose path, code and tempo contain the query. */
export function filterEntries(entries: SetEntry[], query: string): SetEntry[] {
  const q = query.trim().toLowerCase();
  if (q === '') return entries;
  return entries.filter((e) => `${e.path} ${e.camelot} ${e.bpm}`.toLowerCase().includes(q));
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where a popover of `size` opens for an anchor (window pixels): below it
 * and aligned with its right edge, above it when the room below is too
 * small and above is larger, always `margin` inside the window. Placed in
 * window coordinates, the popover is never cut by a scrolling ancestor.
 */
export function popoverPlacement(anchor: Box, size: { width: number; height: number }, win: { width: number; height: number }, margin = 8): { left: number; top: number } {
  const below = win.height - (anchor.top + anchor.height);
  const above = anchor.top;
  const up = below < size.height + margin && above > below;
  const top = up ? anchor.top - size.height : anchor.top + anchor.height;
  const left = anchor.left + anchor.width - size.width;
  const clamp = (v: number, max: number) => Math.max(margin, Math.min(v, max - margin));
  return { left: clamp(left, win.width - size.width), top: clamp(top, win.height - size.height) };
}

/**
 * Whether some of the anchor shows inside every one of `views` (the window
 * and the anchor's clipping scroll boxes, window pixels). A popover whose
 * anchor has scrolled out of sight closes rather than float over other rows.
 */
export function anchorInView(anchor: Box, views: Box[]): boolean {
  return views.every(
    (v) => anchor.left < v.left + v.width && anchor.left + anchor.width > v.left && anchor.top < v.top + v.height && anchor.top + anchor.height > v.top,
  );
}
