import { describe, expect, test } from 'vitest';
import {
  compareVersions,
  errorStatus,
  nativeListNotice,
  normalizeStatus,
  parsePolicyAnswer,
  parseProbe,
  statusLabel,
  verdictFor,
  type ConnectorPolicy,
} from './connectors';

const answer = (brands: string[], extra: Record<string, unknown> = {}) =>
  brands.map((brand) => ({ brand, state: 'ready', code: null, track_count: 5, retryable: false, store: { label: `${brand} lib` }, ...extra }));

describe('probe answers', () => {
  test('four programs parse; three are a failure', () => {
    const four = parseProbe(JSON.stringify(answer(['serato', 'rekordbox', 'virtualDj', 'djay'])));
    expect(Object.keys(four ?? {}).sort()).toEqual(['djay', 'rekordbox', 'serato', 'virtualdj']);
    expect(four?.virtualdj?.capabilities.bpm_alt).toBe(true);
    expect(parseProbe(answer(['serato', 'rekordbox', 'djay']))).toBeNull();
    expect(parseProbe('not json')).toBeNull();
  });

  test.each([
    [{ store: { label: 'C:/x' } }, { store: null }],
    [{ store: { label: 'SHA256:abc' } }, { store: null }],
    [{ track_count: -1 }, { track_count: null }],
    [{ software_version: '7.1.2.3.4' }, { software_version: null }],
    [{ software_version: '7.1' }, { software_version: '7.1' }],
    [{ message: 'secret', warnings: ['x'] }, { message: null, warnings: [] }],
    [{ code: 5 }, { code: null }],
  ])('record fields %j', (extra, expected) => {
    expect(normalizeStatus({ brand: 'serato', state: 'ready', ...extra })).toMatchObject(expected);
  });

  test.each([
    [{ state: 'checking' }, 'Comprobando…'],
    [{ state: 'ready', track_count: null }, 'Lista'],
    [{ state: 'ready', track_count: 12 }, 'Lista · 12 tracks'],
    [{ state: 'empty' }, 'Biblioteca vacía'],
    [{ state: 'error', code: null, retryable: true }, 'No se pudo comprobar · Reintenta'],
    [{ state: 'error', code: 'changed_during_read', retryable: true }, 'La biblioteca cambió; reintenta'],
    [{ state: 'error', code: 'library_busy', retryable: true }, 'En uso por otro programa; reintenta'],
    [{ state: 'error', code: 'malformed', retryable: true }, 'Biblioteca dañada'],
    [{ state: 'error', code: 'nuevo', retryable: false }, null],
  ] as const)('label %j', (s, label) => {
    expect(statusLabel({ code: null, track_count: null, retryable: false, ...s })).toBe(label);
  });

  test('a made-up error record', () => {
    expect(statusLabel(errorStatus('djay'))).toBe('No se pudo comprobar · Reintenta');
  });
});

const policyAnswer = (connectors: Record<string, unknown>, extra: Record<string, unknown> = {}) =>
  JSON.stringify({ platform: 'macos', policy: { schema: 'zelto.connector-policy@1', updated_at: null, connectors, ...extra } });

describe('connector policy', () => {
  test('valid policy is read; platform taken', () => {
    const got = parsePolicyAnswer(policyAnswer({ serato: { tested_up_to: { macos: '3.1' }, broken: [] } }, { copy: { io_error: '  Texto  ' } }));
    expect(got.platform).toBe('macos');
    expect(got.policy.connectors.serato?.tested_up_to.macos).toBe('3.1');
    expect(got.policy.copy?.io_error).toBe('Texto');
  });

  test.each([
    ['eleven broken entries', { serato: { tested_up_to: {}, broken: Array.from({ length: 11 }, () => ({ from: '1', message: 'x' })) } }, {}],
    ['a message with <', { serato: { tested_up_to: {}, broken: [{ from: '1', message: '<b>' }] } }, {}],
    ['to lower than from', { serato: { tested_up_to: {}, broken: [{ from: '2', to: '1.9', message: 'x' }] } }, {}],
    ['bad tested version', { djay: { tested_up_to: { windows: 'v5' }, broken: [] } }, {}],
    ['inactivity outside 60..3600', {}, { analysis: { inactivity_timeout_s: 30 } }],
    ['copy entry not a text', {}, { copy: { io_error: 3 } }],
  ])('%s rejects the whole policy', (_n, connectors, extra) => {
    expect(parsePolicyAnswer(policyAnswer(connectors, extra)).policy).toEqual({ schema: 'zelto.connector-policy@1', updated_at: null, connectors: {} });
  });

  test('version comparison', () => {
    expect(compareVersions('1.2', '1.2.0')).toBe(0);
    expect(compareVersions('1.10', '1.9')).toBe(1);
    expect(compareVersions('2', '2.0.1')).toBe(-1);
  });

  const status = (brand: 'serato' | 'virtualdj', software_version: string | null) => ({ ...normalizeStatus({ brand, state: 'ready' })!, software_version });
  const policy: ConnectorPolicy = {
    schema: 'zelto.connector-policy@1',
    updated_at: null,
    connectors: {
      serato: { tested_up_to: { windows: '3.2' }, broken: [{ from: '3.0', to: '3.0.5', platforms: ['windows'], message: 'Roto' }] },
      virtualdj: { tested_up_to: { windows: '8000' }, broken: [] },
      djay: { tested_up_to: {}, broken: [], disabled: true },
    },
  };

  test.each([
    ['equal to tested', 'serato', '3.2', 'windows', { kind: 'tested', text: 'Serato 3.2 · Compatible' }],
    ['one part higher', 'serato', '3.2.1', 'windows', { kind: 'newer', text: 'Tu Serato 3.2.1 es más nuevo que la última versión que probamos (3.2). Puede funcionar; si falla, avísanos' }],
    ['inside a broken range', 'serato', '3.0.2', 'windows', { kind: 'broken', text: 'Roto' }],
    ['broken range of another platform', 'serato', '3.0.2', 'macos', null],
    ['virtualdj compared by its build', 'virtualdj', '2024.8.8100', 'windows', { kind: 'newer', text: 'Tu VirtualDJ b8100 es más nuevo que la última versión que probamos (b8000). Puede funcionar; si falla, avísanos' }],
    ['no version', 'serato', null, 'windows', null],
  ] as const)('%s', (_n, brand, version, platform, verdict) => {
    expect(verdictFor(brand, status(brand, version), policy, platform)).toEqual(verdict);
  });

  test('disabled without message; native list notice', () => {
    expect(verdictFor('djay', undefined, policy, 'windows')).toEqual({ kind: 'disabled', text: 'djay Pro está desactivado temporalmente. Ya lo estamos arreglando.' });
    expect(nativeListNotice('serato', status('serato', '3.2'), policy, 'windows')).toBeNull();
    expect(nativeListNotice('rekordbox', undefined, policy, 'windows')).toBe('Solo con versiones de Rekordbox que ya probamos. Exporta como archivo .m3u8.');
  });
});
