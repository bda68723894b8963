import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { errorClass, installGlobalErrorCapture, sanitizeDiagnosticDetails } from './diagnostics';
import { OPERATION_WAITING_MS, instrumented } from './invoke';

describe('error classes', () => {
  test.each([
    ['disk_full', 'disk_full'],
    ['Operation aborted', 'cancelled'],
    ['analysis_cancelled', 'cancelled'],
    ['request timed out', 'timeout'],
    ['fetch failed', 'network_error'],
    ['Acceso denegado', 'permission_denied'],
    ['connector_status_failed', 'engine_crashed'],
    ['could not spawn child', 'spawn_failed'],
    ['ENOENT: no such file', 'not_found'],
    ['Unexpected token in JSON', 'parse_error'],
    ['invalid args `folder`', 'invalid_input'],
    ['export went wrong', 'export_failed'],
    ['catalog broke', 'analysis_failed'],
    ['something else', 'unknown'],
    [new Error('engine_crashed'), 'engine_crashed'],
    [{ message: 'timeout' }, 'timeout'],
    [42, 'unknown'],
  ])('%j → %s', (error, cls) => {
    expect(errorClass(error)).toBe(cls);
  });
});

describe('diagnostic details', () => {
  test('keys in snake case, private keys dropped, errors classed, private texts redacted', () => {
    expect(
      sanitizeDiagnosticDetails({
        trackCount: 12,
        audioPath: '/m/a.mp3',
        hasFolder: true,
        modelDirectory: '/x',
        error: 'fetch failed',
        nested: { Note: 'C:\\Users\\x', when: 'at 12:30:01', ok: 'fine', list: ['a@b.co', '[1] trace', 3] },
        fileError: 'x',
      }),
    ).toEqual({
      track_count: 12,
      error: 'network_error',
      nested: { note: '[REDACTED]', when: '[REDACTED]', ok: 'fine', list: ['[REDACTED]', '[REDACTED]', 3] },
    });
  });

  test.each([
    [undefined, undefined],
    ['disk_full', { error: 'disk_full' }],
    [null, {}],
    [[1, 2], {}],
    [5, {}],
  ])('%j → %j', (input, out) => {
    expect(sanitizeDiagnosticDetails(input)).toEqual(out);
  });
});

describe('operation instrumentation', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const run = async (operation: string, call: () => Promise<unknown>, advance = 0) => {
    const log = vi.fn((..._args: unknown[]) => Promise.resolve());
    const p = instrumented(operation, call, log).catch((e) => ({ failed: e }));
    await vi.advanceTimersByTimeAsync(advance);
    const result = await p;
    return { result, events: log.mock.calls.map((c) => [c[1], (c[2] as Record<string, unknown>).error ?? null]) };
  };

  test('a closed folder dialog is a cancelled operation', async () => {
    const { events } = await run('select_directory', async () => null);
    expect(events).toEqual([
      ['operation_started', null],
      ['operation_cancelled', null],
    ]);
  });

  test('failures by class, passed on unchanged', async () => {
    const cancelled = await run('prepare_analysis', () => Promise.reject('analysis_cancelled'));
    expect(cancelled.events.at(-1)).toEqual(['operation_cancelled', null]);
    expect(cancelled.result).toEqual({ failed: 'analysis_cancelled' });
    const crashed = await run('prepare_analysis', () => Promise.reject('engine_crashed'));
    expect(crashed.events.at(-1)).toEqual(['operation_failed', 'engine_crashed']);
  });

  test('a call of 61 seconds records one waiting event', async () => {
    const { events } = await run('scan_folder', () => new Promise((r) => setTimeout(() => r('{}'), 61_000)), 61_000);
    expect(events.map((e) => e[0])).toEqual(['operation_started', 'operation_waiting', 'operation_returned']);
    expect(OPERATION_WAITING_MS).toBe(60_000);
  });
});

describe('global error capture', () => {
  test('the 21st uncaught error of a page load is not reported', () => {
    const target = new EventTarget() as unknown as Window;
    const log = vi.fn((_category: string, _event: string, _details?: unknown) => Promise.resolve());
    installGlobalErrorCapture(target, log);
    for (let i = 0; i < 21; i++) {
      const e = new Event('error') as Event & { error?: unknown; message?: string };
      e.error = new Error('fetch failed');
      target.dispatchEvent(e);
    }
    expect(log).toHaveBeenCalledTimes(20);
    expect(log).toHaveBeenCalledWith('runtime', 'ui_runtime_failed', { kind: 'uncaught_error', error: 'network_error' });
  });
});
