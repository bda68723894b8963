// Harmonic rules the set screens share: which tracks can take part in a set,
// the Camelot neighbour sets, each track's entry and exit tempo, and the local
// transition label the set view shows after every edit (no engine call).
// Tempos are in BPM; Camelot codes are "1A".."12B".

export type Quality = 'perfect' | 'acceptable' | 'forced' | '';

/** A track record as the desktop program delivers it; only the fields read here are typed. */
export interface TrackLike {
  path?: string;
  title?: string;
  bpm?: unknown;
  camelot?: unknown;
  energy?: unknown;
  conflict?: unknown;
  key_source?: unknown;
  bpm_source?: unknown;
  bpm_review?: unknown;
  bpm_ver?: unknown;
  tempo_change?: unknown;
  categorical?: unknown;
  danceability?: unknown;
  [key: string]: unknown;
}

const isPositiveFinite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;

/** A track can enter a set only with a usable tempo, key and energy and no conflict. */
export function isHarmonicallyUsable(t: TrackLike): boolean {
  if (t.conflict) return false;
  if (t.key_source === 'error') return false;
  if (!isPositiveFinite(t.bpm)) return false;
  const code = typeof t.camelot === 'string' ? t.camelot.trim() : '';
  if (code === '' || code === '?' || code === '??') return false;
  return isPositiveFinite(t.energy);
}

interface ParsedCode {
  n: number;
  letter: string;
}

function parseCode(code: unknown): ParsedCode | null {
  if (typeof code !== 'string') return null;
  if (code.length < 2 || code === '??') return null;
  const numberPart = code.slice(0, -1);
  if (!/^\s*[+-]?\d+\s*$/.test(numberPart)) return null;
  return { n: parseInt(numberPart.trim(), 10), letter: code.slice(-1).toUpperCase() };
}

const wrap = (k: number): number => (((k % 12) + 12) % 12) + 1;

export interface NeighbourSets {
  primary: string[];
  extended: string[];
  modulation: string[];
  lastResort: string[];
}

/** Neighbour sets of a Camelot code; a malformed code has none. */
export function camelotNeighbours(code: unknown): NeighbourSets {
  const p = parseCode(code);
  if (!p) return { primary: [], extended: [], modulation: [], lastResort: [] };
  const { n, letter: L } = p;
  const other = L === 'A' ? 'B' : L === 'B' ? 'A' : L;
  return {
    primary: [`${wrap(n - 2)}${L}`, `${wrap(n)}${L}`, `${n}${other}`],
    extended: [`${wrap(n - 3)}${L}`, `${wrap(n + 1)}${L}`],
    modulation: [`${wrap(n + 6)}${L}`, `${wrap(n + 6)}${other}`],
    lastResort: [`${wrap(n - 5)}${L}`, `${wrap(n + 3)}${L}`],
  };
}

export type Relation = 'same' | 'primary' | 'extended' | 'modulation' | 'lastResort' | 'none';

function canonical(code: unknown): string | null {
  const p = parseCode(code);
  return p ? `${p.n}${p.letter}` : null;
}

export function keyRelation(prevCode: unknown, nextCode: unknown): Relation {
  const prev = canonical(prevCode);
  const next = canonical(nextCode);
  if (prev === null || next === null) return 'none';
  if (prev === next) return 'same';
  const sets = camelotNeighbours(prevCode);
  for (const r of ['primary', 'extended', 'modulation', 'lastResort'] as const) {
    if (sets[r].includes(next)) return r;
  }
  return 'none';
}

const RELATION_TEXT: Record<Relation, [string, Quality]> = {
  same: ['Misma key', 'perfect'],
  primary: ['±1 rueda', 'perfect'],
  extended: ['±2 rueda', 'acceptable'],
  modulation: ['Dominante', 'acceptable'],
  lastResort: ['Último recurso', 'forced'],
  none: ['Puente', 'forced'],
};

const TEMPO_RATIO_TOLERANCE = 0.05;

function keepOrPair(bpm: number, entry: number, exit: number): [number, number] {
  return Math.abs(exit / entry - 1) <= TEMPO_RATIO_TOLERANCE ? [bpm, bpm] : [entry, exit];
}

/** Entry and exit tempo of a track; [bpm, bpm] unless the audio engine saw a tempo change. */
export function tempoPair(t: TrackLike): [number, number] {
  const bpm = typeof t.bpm === 'number' && Number.isFinite(t.bpm) ? t.bpm : 0;
  if (t.bpm_source !== 'audio' || t.bpm_review !== undefined && t.bpm_review !== null || !isPositiveFinite(t.bpm)) {
    return [bpm, bpm];
  }
  const change = t.tempo_change;
  if (t.bpm_ver === 20 && Array.isArray(change) && change.length === 2 && isPositiveFinite(change[0]) && isPositiveFinite(change[1])) {
    let best = 1;
    let bestDistance = Infinity;
    for (const factor of [1, 0.5, 2]) {
      const d = Math.min(Math.abs(change[0] * factor - bpm), Math.abs(change[1] * factor - bpm));
      if (d < bestDistance) {
        best = factor;
        bestDistance = d;
      }
    }
    return keepOrPair(bpm, change[0] * best, change[1] * best);
  }
  const result = (t.categorical as { result?: Record<string, unknown> } | null | undefined)?.result;
  if (result && isPositiveFinite(result.bpm) && Math.abs(result.bpm - bpm) <= 1e-7) {
    const sections = (result.grid_mode as { stable_sections?: unknown } | undefined)?.stable_sections;
    if (Array.isArray(sections) && sections.length > 0 &&
        sections.every((s) => s && isPositiveFinite(s.duration) && isPositiveFinite(s.bpm))) {
      const first = sections.find((s) => s.duration >= 8);
      const last = [...sections].reverse().find((s) => s.duration >= 12);
      if (!first || !last) return [bpm, bpm];
      const entry = first.bpm as number;
      let exit = last.bpm as number;
      for (const candidate of [last.bpm / 2, last.bpm * 2]) {
        if (Math.abs(candidate - entry) < Math.abs(exit - entry)) exit = candidate;
      }
      return keepOrPair(bpm, entry, exit);
    }
  }
  return [bpm, bpm];
}

/** A difference with a sign ("+" for zero or more), at most six significant digits. */
export function signedBpm(d: number): string {
  const text = String(Number(d.toPrecision(6)));
  return d >= 0 ? `+${text}` : text;
}

export interface TransitionLabel {
  transition: string;
  quality: Quality;
}

export function transitionBetween(prev: TrackLike, next: TrackLike): TransitionLabel {
  if (!isHarmonicallyUsable(prev) || !isHarmonicallyUsable(next)) {
    return { transition: 'Metadata armónica incompleta', quality: 'forced' };
  }
  const diff = tempoPair(next)[0] - tempoPair(prev)[1];
  const step = Math.abs(diff);
  let [label, quality] = RELATION_TEXT[keyRelation(prev.camelot, next.camelot)];
  if (step > 8) {
    quality = 'forced';
    label += ' · salto BPM';
  } else if (step > 3) {
    if (quality === 'perfect') quality = 'acceptable';
    label += ' · BPM amplio';
  }
  if (step > 0) label += ` | ${signedBpm(diff)} BPM`;
  return { transition: label, quality };
}
