// The categorical engine's analysis record ("zelto.categorical-analysis@1")
// as the front end accepts it for display; anything that breaks a rule is
// not shown at all.

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const HEX64 = /^[0-9a-f]{64}$/;

export interface FixedGrid {
  bpm: number;
  anchor_seconds: number;
  first_bar_seconds: number | null;
  beats_per_bar?: number | null;
}

export interface TempoCurvePoint {
  tick: number;
  time_seconds: number;
  bpm: number;
}

export interface TempoCurve {
  anchor_seconds: number;
  ticks_per_beat: 960;
  meter_numerator: number | null;
  meter_denominator: number | null;
  points: TempoCurvePoint[];
}

export interface CategoricalView {
  duration: number;
  bpm: number | null;
  gridMode: 'fixed' | 'flexible' | 'unknown' | null;
  gridReason: string | null;
  meter: 3 | 4 | null;
  beats: Array<{ time: number; beatInBar: number | null; meter: number | null; beatSupport: number; meterSupport: number }>;
  sections: Array<{ start: number; end: number; bpm: number }>;
  fixedGrid: FixedGrid | null;
  tempoCurve: TempoCurve | null;
  transients: number[];
  modelSha256: string;
  manifestSha256: string;
  runtimeRevision: number;
}

class Reject extends Error {}
function need(ok: boolean): void {
  if (!ok) throw new Reject();
}

function fixedGrid(v: unknown): FixedGrid | null {
  if (v === null) return null;
  need(isObj(v));
  const g = v as Record<string, unknown>;
  need(finite(g.bpm) && g.bpm > 0 && finite(g.anchor_seconds));
  need(g.first_bar_seconds === undefined || g.first_bar_seconds === null || finite(g.first_bar_seconds));
  need(g.beats_per_bar === undefined || g.beats_per_bar === null || g.beats_per_bar === 3 || g.beats_per_bar === 4);
  return {
    bpm: g.bpm as number,
    anchor_seconds: g.anchor_seconds as number,
    first_bar_seconds: (g.first_bar_seconds as number | null | undefined) ?? null,
    beats_per_bar: g.beats_per_bar as number | null | undefined,
  };
}

function increasing(list: unknown): list is number[] {
  if (!Array.isArray(list)) return false;
  for (let i = 0; i < list.length; i++) {
    if (!finite(list[i])) return false;
    if (i > 0 && !((list[i] as number) > (list[i - 1] as number))) return false;
  }
  return true;
}

function tempoCurve(v: unknown): TempoCurve | null {
  if (v === null || v === undefined) return null;
  need(isObj(v));
  const c = v as Record<string, unknown>;
  need(finite(c.anchor_seconds) && c.ticks_per_beat === 960);
  const num = c.meter_numerator;
  const den = c.meter_denominator;
  const pos = (x: unknown) => Number.isSafeInteger(x) && (x as number) > 0;
  need((pos(num) && pos(den)) || (num === null && den === null));
  need(Array.isArray(c.points) && c.points.length > 0);
  const points = (c.points as unknown[]).map((p) => {
    need(isObj(p));
    const q = p as Record<string, unknown>;
    need(Number.isSafeInteger(q.tick) && finite(q.time_seconds) && finite(q.bpm) && (q.bpm as number) > 0);
    return { tick: q.tick as number, time_seconds: q.time_seconds as number, bpm: q.bpm as number };
  });
  const anchor = c.anchor_seconds as number;
  const scale = Math.max(1, Math.abs(anchor), ...points.map((p) => Math.abs(p.time_seconds)));
  const tol = 64 * Number.EPSILON * scale;
  need(points.filter((p) => p.tick === 0).length === 1);
  const zero = points.find((p) => p.tick === 0)!;
  need(Math.abs(zero.time_seconds - anchor) <= tol);
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1];
    const b = points[i];
    need(b.tick > a.tick && b.time_seconds > a.time_seconds);
    const expected = a.time_seconds + (60 / a.bpm / 960) * (b.tick - a.tick);
    need(Math.abs(b.time_seconds - expected) <= tol);
  }
  return {
    anchor_seconds: anchor,
    ticks_per_beat: 960,
    meter_numerator: (num as number | null) ?? null,
    meter_denominator: (den as number | null) ?? null,
    points,
  };
}

function view(v: unknown): CategoricalView {
  need(isObj(v));
  const a = v as Record<string, unknown>;
  need(a.schema === 'zelto.categorical-analysis@1' && a.version === 1 && a.source === 'audio' && a.complete === true && a.sample_rate === 44100);
  need(isObj(a.engine));
  const engine = a.engine as Record<string, unknown>;
  need(engine.name === 'zelto-categorical-v1');
  need(Number.isInteger(engine.runtime_revision) && (engine.runtime_revision as number) >= 1 && (engine.runtime_revision as number) <= 7);
  need(isObj(engine.model));
  const model = engine.model as Record<string, unknown>;
  need(typeof model.model_sha256 === 'string' && HEX64.test(model.model_sha256));
  need(typeof model.manifest_sha256 === 'string' && HEX64.test(model.manifest_sha256));
  need(isObj(a.index_context) && isObj(a.result));
  const ic = a.index_context as Record<string, Record<string, unknown>>;
  need(isObj(ic.beats_seconds) && ic.beats_seconds.clock === 'original_file_seconds' && ic.beats_seconds.minimum === 0);
  need(
    isObj(ic.tempo_fit) &&
      ic.tempo_fit.clock === 'original_file_seconds' &&
      ic.tempo_fit.beat_indices_address === 'result.tempo_fit_beats_seconds' &&
      ic.tempo_fit.leading_negative_context_allowed === true,
  );
  need(
    isObj(ic.transient_energy) &&
      ic.transient_energy.clock === 'original_file_seconds' &&
      ic.transient_energy.frames_per_second === 100 &&
      ic.transient_energy.origin_seconds === 0,
  );
  const r = a.result as Record<string, unknown>;
  need(finite(r.coverage_seconds) && r.coverage_seconds > 0);
  const coverage = r.coverage_seconds as number;
  need(r.bpm === null || (finite(r.bpm) && r.bpm > 0));
  need(r.inconclusive_reason === null || typeof r.inconclusive_reason === 'string');
  need(increasing(r.beats_seconds));
  const beats = r.beats_seconds as number[];
  need(beats.every((b) => b >= 0 && b < coverage));
  const n = beats.length;
  const ints = (x: unknown) => Array.isArray(x) && x.length === n && x.every((i) => Number.isInteger(i));
  const supports = (x: unknown) => Array.isArray(x) && x.length === n && x.every((i) => finite(i) && i >= 0);
  need(ints(r.beat_positions) && ints(r.meters) && supports(r.beat_support) && supports(r.meter_support));
  const positions = r.beat_positions as number[];
  const meters = r.meters as number[];
  for (let i = 0; i < n; i++) {
    if (meters[i] === 0) need(positions[i] === 0);
    else need((meters[i] === 3 || meters[i] === 4) && positions[i] >= 1 && positions[i] <= meters[i]);
  }
  need(Array.isArray(r.transient_energy) && (r.transient_energy as unknown[]).every((x) => finite(x) && x >= 0));
  need((r.transient_energy as number[]).length === Math.ceil(coverage * 100 - 0.0000001));
  need(r.tempo_fit_beats_seconds === null || r.tempo_fit_beats_seconds === undefined || increasing(r.tempo_fit_beats_seconds));
  const fitBeats = (r.tempo_fit_beats_seconds as number[] | null | undefined) ?? null;
  const sections: CategoricalView['sections'] = [];
  if (r.tempo_fit !== null && r.tempo_fit !== undefined) {
    need(isObj(r.tempo_fit) && Array.isArray((r.tempo_fit as Record<string, unknown>).sections));
    let prevEnd = -Infinity;
    for (const s of (r.tempo_fit as { sections: unknown[] }).sections) {
      need(isObj(s));
      const q = s as Record<string, unknown>;
      need(Number.isInteger(q.start_beat) && (q.start_beat as number) >= 0);
      need(Number.isInteger(q.end_beat) && (q.end_beat as number) > (q.start_beat as number));
      need(fitBeats !== null && (q.end_beat as number) < fitBeats.length);
      need(finite(q.start_seconds) && finite(q.end_seconds) && (q.start_seconds as number) < (q.end_seconds as number));
      need((q.start_seconds as number) >= prevEnd);
      need(finite(q.bpm) && (q.bpm as number) > 0 && finite(q.maximum_residual) && (q.maximum_residual as number) >= 0);
      need(Number.isInteger(q.region) && (q.region as number) >= 0);
      prevEnd = q.end_seconds as number;
      sections.push({ start: q.start_seconds as number, end: q.end_seconds as number, bpm: q.bpm as number });
    }
  }
  let gridMode: CategoricalView['gridMode'] = null;
  let gridReason: string | null = null;
  if (r.grid_mode !== null && r.grid_mode !== undefined) {
    need(isObj(r.grid_mode));
    const g = r.grid_mode as Record<string, unknown>;
    need((g.mode === 'fixed' || g.mode === 'flexible' || g.mode === 'unknown') && typeof g.reason === 'string');
    gridMode = g.mode as CategoricalView['gridMode'];
    gridReason = g.reason as string;
  }
  let fixed = fixedGrid(r.fixed_grid_candidate ?? null);
  if (r.selected_fixed_grid_candidate !== undefined) {
    const selected = fixedGrid(r.selected_fixed_grid_candidate);
    if (gridMode === 'fixed') fixed = selected;
  }
  need(r.selected_grid_meter_annotations_reset === undefined || r.selected_grid_meter_annotations_reset === null || typeof r.selected_grid_meter_annotations_reset === 'boolean');
  const curve = r.selected_tempo_curve === undefined ? null : tempoCurve(r.selected_tempo_curve);
  const common = n > 0 && meters.every((m) => m === meters[0]) && (meters[0] === 3 || meters[0] === 4) ? (meters[0] as 3 | 4) : null;
  return {
    duration: coverage,
    bpm: (r.bpm as number | null) ?? null,
    gridMode,
    gridReason,
    meter: common,
    beats: beats.map((time, i) => ({
      time,
      beatInBar: positions[i] === 0 ? null : positions[i],
      meter: meters[i] === 0 ? null : meters[i],
      beatSupport: (r.beat_support as number[])[i],
      meterSupport: (r.meter_support as number[])[i],
    })),
    sections,
    fixedGrid: fixed,
    tempoCurve: curve,
    transients: r.transient_energy as number[],
    modelSha256: model.model_sha256 as string,
    manifestSha256: model.manifest_sha256 as string,
    runtimeRevision: engine.runtime_revision as number,
  };
}

/** The displayed view of an accepted analysis, or null. */
export function acceptCategorical(v: unknown): CategoricalView | null {
  try {
    return view(v);
  } catch (e) {
    if (e instanceof Reject) return null;
    throw e;
  }
}
