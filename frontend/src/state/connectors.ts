// The DJ programs' connector statuses as the front end trusts them, their
// labels, the remote connector policy and the verdict per program.
import { logDiagnosticEvent } from '../bridge/diagnostics';

export const BRANDS = ['serato', 'rekordbox', 'virtualdj', 'djay'] as const;
export type Brand = (typeof BRANDS)[number];
export type ConnectorState = 'checking' | 'ready' | 'empty' | 'not_found' | 'error';
export const ERROR_CODES = [
  'permission_denied', 'unreadable', 'malformed', 'unsupported_schema', 'unlock_failed', 'dependency_missing', 'changed_during_read', 'io_error',
  'library_busy',
] as const;

export const PROGRAM_NAMES: Record<Brand, string> = {
  rekordbox: 'Rekordbox',
  serato: 'Serato',
  virtualdj: 'VirtualDJ',
  djay: 'djay Pro',
};

export interface ConnectorStatus {
  schema: 'zelto.connector-status@1';
  brand: Brand;
  state: ConnectorState;
  code: string | null;
  message: null;
  capabilities: { bpm: true; key: true; energy: false; bpm_alt: boolean };
  store: { label: string } | null;
  track_count: number | null;
  retryable: boolean;
  warnings: string[];
  software_version: string | null;
}

export type Statuses = Partial<Record<Brand, ConnectorStatus>>;

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const safeCount = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;

export function brandOf(v: unknown): Brand | null {
  if (v === 'virtualDj') return 'virtualdj';
  return typeof v === 'string' && (BRANDS as readonly string[]).includes(v) ? (v as Brand) : null;
}

/** A version text: at most 20 characters, one to four groups of digits. */
export function isVersion(v: unknown): v is string {
  return typeof v === 'string' && v.length <= 20 && /^\d+(\.\d+){0,3}$/.test(v);
}

function baseStatus(brand: Brand, state: ConnectorState): ConnectorStatus {
  return {
    schema: 'zelto.connector-status@1',
    brand,
    state,
    code: null,
    message: null,
    capabilities: { bpm: true, key: true, energy: false, bpm_alt: brand === 'virtualdj' },
    store: null,
    track_count: null,
    retryable: false,
    warnings: [],
    software_version: null,
  };
}

export function checkingStatus(brand: Brand): ConnectorStatus {
  return baseStatus(brand, 'checking');
}

export function errorStatus(brand: Brand): ConnectorStatus {
  return { ...baseStatus(brand, 'error'), code: 'io_error', retryable: true };
}

const PROBE_STATES = ['ready', 'empty', 'not_found', 'error'];

function storeLabel(store: unknown): { label: string } | null {
  if (!isObj(store) || typeof store.label !== 'string') return null;
  const l = store.label;
  if (l.length > 100 || l.includes('/') || l.includes('\\') || l.toLowerCase().includes('sha256:')) return null;
  return { label: l };
}

export function normalizeStatus(v: unknown): ConnectorStatus | null {
  if (!isObj(v)) return null;
  const brand = brandOf(v.brand);
  if (!brand || typeof v.state !== 'string' || !PROBE_STATES.includes(v.state)) return null;
  return {
    ...baseStatus(brand, v.state as ConnectorState),
    code: typeof v.code === 'string' ? v.code : null,
    store: storeLabel(v.store),
    track_count: safeCount(v.track_count) ? v.track_count : null,
    retryable: v.retryable === true,
    software_version: isVersion(v.software_version) ? v.software_version : null,
  };
}

/** Reads a probe answer; null when it does not hold exactly the four programs. */
export function parseProbe(answer: unknown): Statuses | null {
  let list: unknown;
  try {
    list = typeof answer === 'string' ? JSON.parse(answer) : answer;
  } catch {
    return null;
  }
  if (!Array.isArray(list)) return null;
  const out: Statuses = {};
  for (const el of list) {
    const s = normalizeStatus(el);
    if (s) out[s.brand] = s;
  }
  return BRANDS.every((b) => out[b]) && Object.keys(out).length === 4 ? out : null;
}

export function allStatuses(make: (b: Brand) => ConnectorStatus): Statuses {
  return Object.fromEntries(BRANDS.map((b) => [b, make(b)])) as Statuses;
}

const ERROR_LABELS: Record<string, string> = {
  permission_denied: 'Sin permiso de lectura',
  unreadable: 'No se puede leer',
  malformed: 'Biblioteca dañada',
  unsupported_schema: 'Versión no compatible',
  unlock_failed: 'No se pudo desbloquear',
  dependency_missing: 'Falta un componente',
  changed_during_read: 'La biblioteca cambió; reintenta',
  io_error: 'No se pudo comprobar',
  library_busy: 'En uso por otro programa; reintenta',
};

export function statusLabel(s: Pick<ConnectorStatus, 'state' | 'code' | 'track_count' | 'retryable'> | undefined): string | null {
  if (!s) return null;
  switch (s.state) {
    case 'checking':
      return 'Comprobando…';
    case 'ready':
      return s.track_count === null ? 'Lista' : `Lista · ${s.track_count} tracks`;
    case 'empty':
      return 'Biblioteca vacía';
    case 'not_found':
      return 'No encontrada';
    case 'error': {
      const code = s.code ?? 'io_error';
      const label = ERROR_LABELS[code];
      if (!label) return null;
      if (s.retryable && ['changed_during_read', 'io_error', 'permission_denied'].includes(code) && !label.includes('reintenta'))
        return `${label} · Reintenta`;
      return label;
    }
  }
}

// ---- Connector policy ------------------------------------------------------

export type Platform = 'macos' | 'windows';

export interface BrokenRange {
  from: string;
  to?: string;
  platforms?: Platform[];
  message: string;
}

export interface ConnectorPolicyEntry {
  tested_up_to: { windows?: string; macos?: string };
  broken: BrokenRange[];
  disabled?: boolean;
  disabled_message?: string;
}

export interface ConnectorPolicy {
  schema: 'zelto.connector-policy@1';
  updated_at: string | null;
  connectors: Partial<Record<Brand, ConnectorPolicyEntry>>;
  analysis?: { inactivity_timeout_s?: number; track_timeout_s?: number };
  copy?: Partial<Record<string, string>>;
}

export interface PolicyAnswer {
  platform: Platform;
  policy: ConnectorPolicy;
}

export function emptyPolicy(): ConnectorPolicy {
  return { schema: 'zelto.connector-policy@1', updated_at: null, connectors: {} };
}

export function compareVersions(a: string, b: string): number {
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

class PolicyInvalid extends Error {}

function policyText(v: unknown): string {
  if (typeof v !== 'string') throw new PolicyInvalid();
  const t = v.trim();
  if (t === '' || t.length > 240 || t.includes('<') || t.includes('>')) throw new PolicyInvalid();
  return t;
}

function checkVersion(v: unknown): string {
  if (!isVersion(v)) throw new PolicyInvalid();
  return v;
}

function readEntry(v: unknown): ConnectorPolicyEntry {
  if (!isObj(v) || !isObj(v.tested_up_to)) throw new PolicyInvalid();
  const tested: ConnectorPolicyEntry['tested_up_to'] = {};
  for (const p of ['windows', 'macos'] as const) if (v.tested_up_to[p] !== undefined) tested[p] = checkVersion(v.tested_up_to[p]);
  if (!Array.isArray(v.broken) || v.broken.length > 10) throw new PolicyInvalid();
  const broken = v.broken.map((b): BrokenRange => {
    if (!isObj(b)) throw new PolicyInvalid();
    const range: BrokenRange = { from: checkVersion(b.from), message: policyText(b.message) };
    if (b.to !== undefined) {
      range.to = checkVersion(b.to);
      if (compareVersions(range.to, range.from) < 0) throw new PolicyInvalid();
    }
    if (b.platforms !== undefined) {
      if (!Array.isArray(b.platforms) || b.platforms.length === 0) throw new PolicyInvalid();
      for (const p of b.platforms) if (p !== 'windows' && p !== 'macos') throw new PolicyInvalid();
      range.platforms = [...new Set(b.platforms as Platform[])];
    }
    return range;
  });
  const entry: ConnectorPolicyEntry = { tested_up_to: tested, broken };
  if (v.disabled !== undefined) {
    if (typeof v.disabled !== 'boolean') throw new PolicyInvalid();
    entry.disabled = v.disabled;
  }
  if (v.disabled_message !== undefined) entry.disabled_message = policyText(v.disabled_message);
  return entry;
}

function readPolicy(v: unknown): ConnectorPolicy {
  if (!isObj(v) || v.schema !== 'zelto.connector-policy@1' || !isObj(v.connectors)) throw new PolicyInvalid();
  if (v.updated_at !== undefined && v.updated_at !== null && typeof v.updated_at !== 'string') throw new PolicyInvalid();
  const policy: ConnectorPolicy = { schema: 'zelto.connector-policy@1', updated_at: (v.updated_at as string | null) ?? null, connectors: {} };
  for (const b of BRANDS) if (v.connectors[b] !== undefined) policy.connectors[b] = readEntry(v.connectors[b]);
  if (v.analysis !== undefined) {
    if (!isObj(v.analysis)) throw new PolicyInvalid();
    const a: NonNullable<ConnectorPolicy['analysis']> = {};
    const int = (x: unknown, lo: number, hi: number) => {
      if (!Number.isInteger(x) || (x as number) < lo || (x as number) > hi) throw new PolicyInvalid();
      return x as number;
    };
    if (v.analysis.inactivity_timeout_s !== undefined) a.inactivity_timeout_s = int(v.analysis.inactivity_timeout_s, 60, 3600);
    if (v.analysis.track_timeout_s !== undefined) a.track_timeout_s = int(v.analysis.track_timeout_s, 60, 7200);
    policy.analysis = a;
  }
  if (v.copy !== undefined) {
    if (!isObj(v.copy)) throw new PolicyInvalid();
    const copy: Record<string, string> = {};
    for (const code of ERROR_CODES) if (v.copy[code] !== undefined) copy[code] = policyText(v.copy[code]);
    policy.copy = copy;
  }
  return policy;
}

/** Reads a `get_connector_policy` answer; an invalid policy becomes the empty one. */
export function parsePolicyAnswer(answer: unknown): PolicyAnswer {
  let v: unknown;
  try {
    v = typeof answer === 'string' ? JSON.parse(answer) : answer;
  } catch {
    return { platform: 'windows', policy: emptyPolicy() };
  }
  const platform: Platform = isObj(v) && v.platform === 'macos' ? 'macos' : 'windows';
  try {
    return { platform, policy: readPolicy(isObj(v) ? v.policy : undefined) };
  } catch {
    return { platform, policy: emptyPolicy() };
  }
}

function comparableVersion(brand: Brand, version: string): string {
  if (brand !== 'virtualdj') return version;
  const parts = version.split('.');
  for (let i = parts.length - 1; i >= 0; i--) if (parts[i].length >= 3) return parts[i];
  return parts[parts.length - 1];
}

function displayVersion(brand: Brand, version: string): string {
  const v = comparableVersion(brand, version);
  return brand === 'virtualdj' ? `b${v}` : v;
}

export type VerdictKind = 'disabled' | 'broken' | 'tested' | 'newer';
export interface Verdict {
  kind: VerdictKind;
  text: string;
}

export function verdictFor(brand: Brand, status: ConnectorStatus | undefined, policy: ConnectorPolicy, platform: Platform): Verdict | null {
  const entry = policy.connectors[brand];
  if (!entry) return null;
  const name = PROGRAM_NAMES[brand];
  if (entry.disabled === true)
    return { kind: 'disabled', text: entry.disabled_message ?? `${name} está desactivado temporalmente. Ya lo estamos arreglando.` };
  const version = status?.software_version;
  if (!version) return null;
  const v = comparableVersion(brand, version);
  for (const b of entry.broken) {
    if (b.platforms && !b.platforms.includes(platform)) continue;
    if (compareVersions(v, b.from) < 0) continue;
    if (b.to !== undefined && compareVersions(v, b.to) > 0) continue;
    return { kind: 'broken', text: b.message };
  }
  const tested = entry.tested_up_to[platform];
  if (!tested) return null;
  if (compareVersions(v, comparableVersion(brand, tested)) <= 0)
    return { kind: 'tested', text: `${name} ${displayVersion(brand, version)} · Compatible` };
  return {
    kind: 'newer',
    text: `Tu ${name} ${displayVersion(brand, version)} es más nuevo que la última versión que probamos (${displayVersion(brand, tested)}). Puede funcionar; si falla, avísanos`,
  };
}

export function isBlocking(v: Verdict | null): boolean {
  return v !== null && (v.kind === 'disabled' || v.kind === 'broken');
}

export function nativeListNotice(brand: Brand, status: ConnectorStatus | undefined, policy: ConnectorPolicy, platform: Platform): string | null {
  const v = verdictFor(brand, status, policy, platform);
  if (v?.kind === 'tested') return null;
  if (v && isBlocking(v)) return v.text;
  return `Solo con versiones de ${PROGRAM_NAMES[brand]} que ya probamos. Exporta como archivo .m3u8.`;
}

export function policyCopy(code: string | null | undefined, policy: ConnectorPolicy): string | null {
  return (code && policy.copy?.[code]) || null;
}

/** One diagnostics event per program of a parsed probe answer. */
export function logProbeResults(answer: unknown): void {
  let list: unknown;
  try {
    list = typeof answer === 'string' ? JSON.parse(answer) : answer;
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  for (const brand of BRANDS) {
    const el = list.find((e) => isObj(e) && e.brand === brand && PROBE_STATES.includes(e.state as string)) as Record<string, unknown> | undefined;
    if (!el) continue;
    const details: Record<string, unknown> = {
      brand,
      state: el.state,
      code: typeof el.code === 'string' && (ERROR_CODES as readonly string[]).includes(el.code) ? el.code : 'none',
      track_count: safeCount(el.track_count) ? el.track_count : 0,
      count_known: safeCount(el.track_count),
    };
    if (
      el.state === 'error' &&
      el.code === 'dependency_missing' &&
      typeof el.missing_module === 'string' &&
      el.missing_module.length <= 100 &&
      /^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$/.test(el.missing_module)
    )
      details.missing_module = el.missing_module;
    if (isVersion(el.software_version)) details.software_version = el.software_version;
    void logDiagnosticEvent('connector', 'connector_probe_result', details).catch(() => {});
  }
}
