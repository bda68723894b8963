// The set configuration as the front end keeps it, the split of analysed
// tracks into eligible and invalid ones, the status strip, the preset
// recommendation, the order-signal comparison and the preview figures.

import { isHarmonicallyUsable, type TrackLike } from './harmonic';

export type SetMode = 'warmup' | 'full' | 'peak' | 'closing' | 'libre';
export type OrderSignal = 'energy' | 'energy_dance' | 'dance';
export const SET_MODES: SetMode[] = ['warmup', 'full', 'peak', 'closing', 'libre'];
export const ORDER_SIGNALS: OrderSignal[] = ['energy', 'energy_dance', 'dance'];
export const MIN_SET_SIZE = 3;

export interface SetConfig {
  zoneLimit: number;
  bpmTolerance: 'strict' | 'normal' | 'flexible' | string;
  modulationType: 'soft' | 'moderate' | 'drastic' | string;
  maxEnergyDrop: number;
  excludeOutliers: boolean;
  useCrowdPsychology: boolean;
  orderSignal: OrderSignal;
}

export const DEFAULT_SET_CONFIG: SetConfig = {
  zoneLimit: 6,
  bpmTolerance: 'normal',
  modulationType: 'soft',
  maxEnergyDrop: 3.5,
  excludeOutliers: false,
  useCrowdPsychology: true,
  orderSignal: 'energy',
};

export const CONFIG_KEY = 'zelto_last_vexlo_config';
export const KEY_CHANGE_MARKER = 'zelto_key_change_by_t';

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem?(key: string): void;
}

/** Loads the stored configuration once at page start. */
export function loadSetConfig(storage: StorageLike, defaultUseCrowdPsychology: boolean): SetConfig {
  try {
    const raw = storage.getItem(CONFIG_KEY);
    let config: SetConfig = { ...DEFAULT_SET_CONFIG };
    if (raw !== null) {
      const stored = JSON.parse(raw);
      if (stored && typeof stored === 'object' && !Array.isArray(stored)) config = { ...config, ...stored };
      if (!ORDER_SIGNALS.includes(config.orderSignal)) config.orderSignal = 'energy';
    }
    config.useCrowdPsychology = defaultUseCrowdPsychology;
    if (storage.getItem(KEY_CHANGE_MARKER) !== '1') {
      storage.setItem(KEY_CHANGE_MARKER, '1');
      config.modulationType = 'soft';
    }
    return config;
  } catch {
    return { ...DEFAULT_SET_CONFIG, useCrowdPsychology: defaultUseCrowdPsychology };
  }
}

export function saveSetConfig(storage: StorageLike, config: SetConfig): void {
  try {
    storage.setItem(CONFIG_KEY, JSON.stringify(config));
  } catch {
    // A full or refused storage keeps the configuration in memory only.
  }
}

export interface TrackSplit {
  all: number;
  eligible: TrackLike[];
  pending: TrackLike[];
  omitted: TrackLike[];
  blocked: boolean;
}

export function splitTracks(tracks: TrackLike[], omittedPaths: ReadonlySet<string>): TrackSplit {
  const eligible: TrackLike[] = [];
  const pending: TrackLike[] = [];
  const omitted: TrackLike[] = [];
  for (const t of tracks) {
    const skipped = omittedPaths.has(String(t.path ?? ''));
    if (isHarmonicallyUsable(t)) {
      if (!skipped) eligible.push(t);
    } else if (skipped) omitted.push(t);
    else pending.push(t);
  }
  return { all: tracks.length, eligible, pending, omitted, blocked: pending.length > 0 || eligible.length < MIN_SET_SIZE };
}

/** Danceability counts when at least half of the eligible tracks carry a number. */
export function danceabilityKnown(eligible: TrackLike[]): boolean {
  if (eligible.length === 0) return false;
  const withDance = eligible.filter((t) => typeof t.danceability === 'number' && Number.isFinite(t.danceability)).length;
  return 2 * withDance >= eligible.length;
}

export const effectiveSignal = (config: SetConfig, known: boolean): OrderSignal => (known ? config.orderSignal : 'energy');

/** Order signals whose preview runs. */
export function activeSignals(hasTracks: boolean, known: boolean, effective: OrderSignal): OrderSignal[] {
  if (!hasTracks) return [];
  return ORDER_SIGNALS.filter((s) => known || s === effective);
}

// ---- Metadata issues and the status strip ----

export type Level = 'info' | 'warning' | 'critical';

export interface StatusMessage {
  level: Level;
  title: string;
  message: string;
  count?: number;
  omitButton?: boolean;
}

export interface AnalysisSettingsLike {
  targetSoftware: string;
  preparationSource: string;
  trustPreparedMetadata: boolean;
  bpmSource: string;
  keySource: string;
  energySource: string;
}

const PREPARED_WORDS = ['tag', 'tags', 'metadata', 'serato', 'rekordbox', 'virtualdj', 'djay', 'tbpm', 'filename', 'nombre', 'comment', 'geob', 'mixedinkey'];
export const isPreparedSource = (s: unknown): boolean =>
  typeof s === 'string' && PREPARED_WORDS.some((w) => s.toLowerCase().includes(w));

const SOURCE_NAMES: Record<string, string> = {
  mixedInKey: 'Mixed In Key', rekordbox: 'Rekordbox', serato: 'Serato', virtualDj: 'VirtualDJ', djay: 'djay Pro',
};
export const sourceName = (s: string): string => SOURCE_NAMES[s] ?? 'Zelto';

export interface MetadataCounts {
  total: number;
  conflicts: number;
  preparedBpm: number;
  manualBpm: number;
  preparedKey: number;
  trusted: number;
}

export function metadataCounts(tracks: TrackLike[]): MetadataCounts {
  const c: MetadataCounts = { total: tracks.length, conflicts: 0, preparedBpm: 0, manualBpm: 0, preparedKey: 0, trusted: 0 };
  for (const t of tracks) {
    if (t.conflict || t.key_source === 'error') c.conflicts++;
    const bpmPrepared = isPreparedSource(t.bpm_source);
    const keyPrepared = isPreparedSource(t.key_source);
    if (bpmPrepared) c.preparedBpm++;
    if (t.bpm_source === 'manual') c.manualBpm++;
    if (keyPrepared) c.preparedKey++;
    if (bpmPrepared && keyPrepared) c.trusted++;
  }
  return c;
}

export function metadataIssues(tracks: TrackLike[], s: AnalysisSettingsLike): StatusMessage[] {
  if (tracks.length === 0) return [];
  const c = metadataCounts(tracks);
  const allAudio = s.bpmSource === 'audio' && s.keySource === 'audio' && s.energySource === 'audio';
  if (!s.trustPreparedMetadata || allAudio || s.preparationSource === 'audio') {
    return [{ level: 'info', title: 'Modo análisis de audio', message: 'Zelto Key usará su propio análisis de audio en vez de priorizar la metadata preparada.' }];
  }
  const out: StatusMessage[] = [];
  if (c.conflicts > 0) {
    out.push({ level: 'critical', title: 'Algunos tracks no se pudieron validar', message: 'Revisa o quita los tracks con errores antes de confiar en el orden final.', count: c.conflicts });
  }
  const missingBpm = c.total - c.preparedBpm - c.manualBpm;
  if (s.bpmSource !== 'audio' && missingBpm > 0) {
    const src = sourceName(s.bpmSource);
    out.push({ level: 'warning', title: `Falta BPM de ${src} en algunos tracks`, message: `Zelto Key intentará respetar el BPM de ${src}; revisa los tracks que tuvieron fallback de audio.`, count: missingBpm });
  }
  const missingKey = c.total - c.preparedKey;
  if (s.keySource !== 'audio' && missingKey > 0) {
    const src = sourceName(s.keySource);
    out.push({ level: 'warning', title: `Key de ${src} incompleta`, message: `Algunos tracks usaron detección de audio/key en vez de la fuente elegida: ${src}.`, count: missingKey });
  }
  if (s.targetSoftware === 'rekordbox') {
    out.push({ level: 'info', title: 'Revisa diferencias de medio/doble tempo en Rekordbox', message: 'Si Rekordbox muestra medio/doble BPM respecto al archivo preparado, corrígelo en Rekordbox antes de exportar la playlist.' });
  }
  if (out.length === 0) {
    out.push({ level: 'info', title: 'Metadata preparada consistente', message: 'Zelto Key encontró metadata de BPM/key para el flujo seleccionado.' });
  }
  return out;
}

export function statusStrip(split: TrackSplit, tracks: TrackLike[], s: AnalysisSettingsLike, previewError: string | null): StatusMessage[] {
  const out: StatusMessage[] = [];
  const eligible = split.eligible.length;
  const pending = split.pending.length;
  if (previewError !== null && !split.blocked) {
    out.push({ level: 'critical', title: 'No se pudo simular el set', message: `${previewError} Puedes ajustar un parámetro para reintentar, o generar el set igual.` });
  }
  if (split.blocked && pending > 0 && eligible > 0) {
    out.push({ level: 'critical', title: 'Tracks con metadata incompleta', count: pending, omitButton: true,
      message: `Generate sigue bloqueado hasta omitir los tracks inválidos. Usables para generar: ${eligible}/${split.all}.` });
  } else if (split.blocked) {
    out.push({ level: 'critical', title: 'No hay tracks armónicos usables', omitButton: pending > 0,
      message: 'Zelto Key necesita BPM mayor a 0, key Camelot válida y energía mayor a 0 para generar un set.' });
  }
  if (split.blocked && pending === 0 && eligible >= 1 && eligible <= 2) {
    out.push({ level: 'critical', title: 'Set muy chico', message: `Necesitas al menos 3 tracks válidos para generar un set (tienes ${eligible}). Suma más tracks a la librería.` });
  }
  if (!split.blocked && split.omitted.length > 0) {
    out.push({ level: 'warning', title: 'Tracks fuera del set', count: split.omitted.length,
      message: `Se omiten tracks con BPM, key o energía incompleta. Usables para generar: ${eligible}/${split.all}.` });
  }
  out.push(...metadataIssues(tracks, s));
  return out;
}

export const statusTitle = (m: StatusMessage): string => (m.count !== undefined ? `${m.title} · ${m.count}` : m.title);

export function generationTip(split: TrackSplit): string {
  if (split.blocked && split.pending.length === 0 && split.eligible.length >= 1 && split.eligible.length <= 2) {
    return 'Suma más tracks a la librería — necesitas al menos 3 válidos para generar el set';
  }
  if (split.blocked) return 'Corrige u omite los tracks con metadata incompleta para generar el set';
  return 'Puedes ajustar cualquier parámetro y ver cómo cambia el resultado';
}

// ---- Presets ----

export interface CatalogInsight {
  total_tracks?: number;
  energy_mean?: number;
  camelot_distribution?: Record<string, number>;
}

export function recommendedPreset(insight: CatalogInsight | null | undefined): SetMode | null {
  if (!insight) return null;
  const total = insight.total_tracks ?? 0;
  const mean = insight.energy_mean ?? NaN;
  if (total >= 20) return 'full';
  if (mean >= 7) return 'peak';
  if (mean <= 4) return 'warmup';
  return 'full';
}

export interface Preset {
  mode: SetMode;
  label: string;
  arc: string;
  description: string;
  colour: string;
}

export const PRESETS: Preset[] = [
  { mode: 'warmup', label: 'Warmup (Entrada)', arc: '3 - 7', description: 'Ideal para abrir la noche', colour: '#4DD0C4' },
  { mode: 'peak', label: 'Peak (Pico)', arc: '7.5 - 9.5', description: 'Máxima energía en el clímax', colour: '#F48FB1' },
  { mode: 'closing', label: 'Closing (Cierre)', arc: '7.5 - 3', description: 'Cierre gradual y elegante', colour: '#7EB8F0' },
  { mode: 'full', label: 'Full (Completo)', arc: '4 - 9.5 - 5', description: 'Progresión natural y balanceada', colour: '#00E676' },
  { mode: 'libre', label: 'Libre (Free)', arc: 'Libre', description: 'Total libertad creativa, tú decides', colour: '#CE93D8' },
];

export const presetLabel = (mode: unknown): string | null => PRESETS.find((p) => p.mode === mode)?.label ?? null;
export const presetEnergyText = (p: Preset): string => (p.mode === 'libre' ? 'Energía libre' : `Energía ${p.arc.replace(/ - /g, ' → ')}`);
export const presetTooltip = (p: Preset): string =>
  p.mode === 'libre' ? 'Sin arco de energía fijo' : `Arco de energía (1-10): ${p.arc.replace(/ - /g, ' → ')}`;

// ---- Order-signal comparison ----

export interface PreviewStats {
  perfect_pct?: number;
  acceptable_pct?: number;
  forced_pct?: number;
  avg_energy?: number;
  energy_balance?: number;
  energy_curve?: number[];
  key_clash_count?: number;
  bpm_jump_count?: number;
  dance_drop_count?: number;
}

export interface PreviewResult {
  preview_id?: string;
  total?: number;
  rejected_count?: number;
  mode?: string;
  stats?: PreviewStats;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function previewPenalty(r: PreviewResult | null | undefined): number | null {
  const s = r?.stats;
  if (!s || typeof s.key_clash_count !== 'number') return null;
  return 3 * num(s.key_clash_count) + 2 * num(s.bpm_jump_count) + num(s.dance_drop_count) + 1.5 * num(r?.rejected_count);
}

/** The signal with the lowest penalty; an earlier signal wins ties. */
export function recommendedSignal(results: Partial<Record<OrderSignal, PreviewResult | null>>): OrderSignal | null {
  let best: OrderSignal | null = null;
  let bestPenalty = Infinity;
  for (const s of ORDER_SIGNALS) {
    const p = previewPenalty(results[s]);
    if (p !== null && p < bestPenalty) {
      best = s;
      bestPenalty = p;
    }
  }
  return best;
}

export const SIGNAL_LABELS: Record<OrderSignal, string> = {
  energy: 'Energía', energy_dance: 'Energía + bailabilidad', dance: 'Bailabilidad',
};

type CountKey = 'total' | 'key_clash_count' | 'bpm_jump_count' | 'dance_drop_count';
export const COUNT_KEYS: CountKey[] = ['total', 'key_clash_count', 'bpm_jump_count', 'dance_drop_count'];

export const countOf = (r: PreviewResult, k: CountKey): number => (k === 'total' ? num(r.total) : num(r.stats?.[k]));

const ROW_FORMS: Record<CountKey, [string, string]> = {
  total: ['tema en el set', 'temas en el set'],
  key_clash_count: ['cambio brusco de tonalidad', 'cambios bruscos de tonalidad'],
  bpm_jump_count: ['salto de BPM', 'saltos de BPM'],
  dance_drop_count: ['bajón de pista', 'bajones de pista'],
};
export const rowCountText = (k: CountKey, n: number): string => `${n} ${ROW_FORMS[k][n === 1 ? 0 : 1]}`;

/** Per count, the best value among the rows with stats, when it differs between them. */
export function bestCounts(results: PreviewResult[]): Partial<Record<CountKey, number>> {
  const withStats = results.filter((r) => r.stats);
  const out: Partial<Record<CountKey, number>> = {};
  if (withStats.length < 2) return out;
  for (const k of COUNT_KEYS) {
    const values = withStats.map((r) => countOf(r, k));
    if (values.every((v) => v === values[0])) continue;
    out[k] = k === 'total' ? Math.max(...values) : Math.min(...values);
  }
  return out;
}

const VERDICT_FORMS: Record<CountKey, [string, string]> = {
  total: ['tema', 'temas'],
  key_clash_count: ['cambio brusco', 'cambios bruscos'],
  bpm_jump_count: ['salto de BPM', 'saltos de BPM'],
  dance_drop_count: ['bajón', 'bajones'],
};

/** The recommended row's comparison with the other signal of lowest penalty. */
export function signalVerdict(recommended: OrderSignal, results: Partial<Record<OrderSignal, PreviewResult | null>>): string | null {
  const mine = results[recommended];
  if (!mine) return null;
  let other: OrderSignal | null = null;
  let otherPenalty = Infinity;
  for (const s of ORDER_SIGNALS) {
    if (s === recommended) continue;
    const p = previewPenalty(results[s]);
    if (p !== null && p < otherPenalty) {
      other = s;
      otherPenalty = p;
    }
  }
  if (other === null) return null;
  const theirs = results[other] as PreviewResult;
  const items: string[] = [];
  for (const k of COUNT_KEYS) {
    const d = countOf(mine, k) - countOf(theirs, k);
    if (d === 0) continue;
    const n = Math.abs(d);
    items.push(`${n} ${VERDICT_FORMS[k][n === 1 ? 0 : 1]} ${d > 0 ? 'más' : 'menos'}`);
  }
  const label = SIGNAL_LABELS[other];
  if (items.length === 0) return `Mismo resultado que ${label}`;
  const joined = items.length === 1 ? items[0] : `${items.slice(0, -1).join(', ')} y ${items[items.length - 1]}`;
  return `Frente a ${label}: ${joined}`;
}

// ---- Preview figures ----

const esFixed1 = new Intl.NumberFormat('es-ES', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

export function energyFigure(r: PreviewResult | null, insight: CatalogInsight | null): string {
  const avg = r?.stats?.avg_energy;
  if (typeof avg === 'number' && Number.isFinite(avg)) return `${esFixed1.format(avg)} / 10`;
  const mean = insight?.energy_mean;
  if (typeof mean === 'number' && Number.isFinite(mean)) return `${esFixed1.format(mean)} / 10`;
  return '—';
}

export function balanceText(b: unknown): string | null {
  if (typeof b !== 'number' || !Number.isFinite(b)) return null;
  const a = Math.abs(b);
  if (a <= 0.05) return 'Balance perfecto';
  if (b > 0) return a <= 0.15 ? 'Ligeramente más energético' : 'Claramente más energético';
  return a <= 0.15 ? 'Ligeramente más calmo' : 'Claramente más calmo';
}

export function transitionsDetail(s: PreviewStats): string {
  const perfect = num(s.perfect_pct);
  const acceptable = num(s.acceptable_pct);
  return `${acceptable}% aceptables · ${Math.max(0, 100 - perfect - acceptable)}% forzadas`;
}

// ---- Harmonic compatibility of the catalogue ----

export interface Compatibility {
  percent: number;
  label: string;
  good: boolean;
}

export function compatibility(insight: CatalogInsight | null | undefined): Compatibility | null {
  const total = insight?.total_tracks;
  const dist = insight?.camelot_distribution;
  if (!insight || typeof total !== 'number' || total <= 0 || !dist) return null;
  const top = Object.values(dist).filter((v) => typeof v === 'number').sort((a, b) => b - a).slice(0, 3);
  const p = top.reduce((s, v) => s + v, 0) / total;
  const percent = Math.round(Math.min(100, 40 + 80 * p));
  if (percent >= 80) return { percent, label: 'Alta coherencia armónica', good: false };
  if (percent >= 60) return { percent, label: 'Buena coherencia armónica', good: true };
  return { percent, label: 'Coherencia armónica básica', good: false };
}

export interface KeyBar {
  code: string;
  count: number;
  share: number;
}

export function topKeys(dist: Record<string, number> | undefined): { bars: KeyBar[]; rest: number; total: number } {
  const entries = Object.entries(dist ?? {}).filter(([, v]) => typeof v === 'number').sort((a, b) => b[1] - a[1]);
  const max = entries.length > 0 ? entries[0][1] : 1;
  return {
    bars: entries.slice(0, 6).map(([code, count]) => ({ code, count, share: max > 0 ? count / max : 0 })),
    rest: Math.max(0, entries.length - 6),
    total: entries.length,
  };
}

// ---- Generation ----

/** Set entries from a kept preview: unusable entries dropped, missing fields defaulted. */
export function orderedFromResult(raw: unknown): Record<string, unknown>[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((e) => e && typeof e === 'object' && isHarmonicallyUsable(e as TrackLike))
    .map((e) => ({ position: 0, title: '', bpm: 0, camelot: '', energy: 5, transition: '', quality: '', path: '', ...(e as object) }));
}

export function rejectedFromResult(raw: unknown): Record<string, unknown>[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((e) => e && typeof e === 'object')
    .map((e) => ({ path: '', title: '', bpm: 0, camelot: '', energy: 0, reason: '', ...(e as object) }));
}
