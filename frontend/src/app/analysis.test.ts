import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { registerDemoCommand, resetDemoBackend } from '../demo/backend';
import { DEMO_SESSION_ID } from '../demo/data';
import { memoryStore, onStorageLost, useStorageForTests, VERIFY_AFTER_MS, writeItem, type KeyValueStore } from '../state/storage';
import { analyze, cancelAnalysis, confirmConsent, execute } from './analysis';
import { pairBlocks, validateSummary } from '../state/analysisRun';
import { completeSourceGuide, KEY_SOURCE_GUIDE_VERSION } from './guides';
import { changeInput, resetProject } from './project';
import { openPopupWhenFree, setPopup } from './actions';
import { getState, resetState, setState } from './store';

const summary = (over: Record<string, unknown>) =>
  JSON.stringify({
    schema: 'zelto.prepared-summary@1',
    session_id: DEMO_SESSION_ID,
    expires_at_unix_ms: 1,
    total: 12,
    connectors: [
      {
        schema: 'zelto.connector-status@1', brand: 'rekordbox', state: 'error', code: 'unreadable', message: null,
        capabilities: { bpm: true, key: true, energy: false, bpm_alt: false }, store: null, track_count: null, retryable: false, warnings: [],
      },
    ],
    connector_blocks: [],
    holes: { bpm: 0, key: 0, energy: 0 },
    audio_holes_if_fallback_approved: { bpm: 0, key: 0, energy: 0 },
    cache_field_hits: { bpm: 0, key: 0, energy: 0 },
    requires_consent: false,
    ...over,
  });

let calls: Array<[string, unknown]> = [];

beforeEach(() => {
  vi.useFakeTimers();
  useStorageForTests(memoryStore({ [KEY_SOURCE_GUIDE_VERSION]: __APP_VERSION__ }));
  resetState();
  resetDemoBackend();
  calls = [];
  resetProject('C:/Demo');
});
afterEach(() => {
  vi.useRealTimers();
  useStorageForTests(null);
});

function spyCommand(name: string, answer: (args: Record<string, unknown>) => unknown) {
  registerDemoCommand(name, (args) => {
    calls.push([name, args]);
    return answer(args);
  });
}

describe('analysis run against the demo backend', () => {
  test('consent, then twelve tracks about 2.2 s after the execution starts', async () => {
    await analyze();
    expect(getState().popup).toBe('hole-consent');
    expect(getState().currentOperation).toEqual({ stage: 'awaiting-consent', sessionId: DEMO_SESSION_ID });
    expect(getState().consentPrompt?.questions.map((q) => [q.field, q.count])).toEqual([
      ['bpm', 2],
      ['energy', 1],
    ]);
    const run = confirmConsent({ bpm: true, key: false, energy: true });
    expect(getState().stage).toBe('analyzing');
    await vi.advanceTimersByTimeAsync(2100);
    expect(getState().analyzedTracks).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(200);
    await run;
    const s = getState();
    expect(s.analyzedTracks).toHaveLength(12);
    expect(s.stage).toBe('folder');
    expect(s.catalogInsight).not.toBeNull();
    expect(s.currentOperation).toBeNull();
    expect(s.popup).toBeNull();
  });

  test('blocks without a required consent run at once, approving the fallback', async () => {
    spyCommand('prepare_analysis', () =>
      summary({ connector_blocks: [{ brand: 'rekordbox', state: 'error', code: 'unreadable', fields: ['bpm'] }] }),
    );
    spyCommand('execute_prepared_analysis', () => JSON.stringify({ event: 'done', tracks: [{ path: '/a.mp3', bpm: 120 }], total: 1, analyzed: 1 }));
    await analyze();
    const exec = calls.find(([n]) => n === 'execute_prepared_analysis')?.[1] as { consent: Record<string, unknown> };
    expect(exec.consent.connector_fallbacks).toEqual({ rekordbox: true });
    expect(getState().analyzedTracks.map((t) => t.path)).toEqual(['/a.mp3']);
    expect(getState().stage).toBe('folder');
  });

  test("a run whose results the cache cannot keep tells so once a start, with the desktop's reason", async () => {
    const full = 'No se pudo abrir la caché de análisis (disco lleno): los resultados de este análisis no se guardarán.';
    const other = 'No se pudo abrir la caché de bailabilidad (disco lleno): la bailabilidad no se guardará.';
    // Each run of one start, with the notice its done record carries, and
    // every toast shown so far.
    const runs: Array<[string | null, string[]]> = [
      [null, []],
      [full, [full]],
      [full, [full]],
      [null, [full]],
      [other, [full, other]],
      [full, [full, other]],
    ];
    for (const [notice, shown] of runs) {
      setState({ analyzedTracks: [] });
      spyCommand('prepare_analysis', () => summary({}));
      spyCommand('execute_prepared_analysis', () =>
        JSON.stringify({
          event: 'done', tracks: [{ path: '/a.mp3', bpm: 120 }], total: 1, analyzed: 1, ...(notice ? { cache_notice: notice } : {}),
        }),
      );
      await analyze();
      expect(getState().analyzedTracks.map((t) => t.path)).toEqual(['/a.mp3']);
      const notices = getState().toasts.filter((t) => t.msg === full || t.msg === other);
      expect(notices.map((t) => [t.level, t.msg])).toEqual(shown.map((m) => ['warning', m]));
    }
  });

  test('a consent required with every hole in audio fields runs at once', async () => {
    changeInput({ settings: { bpmSource: 'audio', keySource: 'audio', energySource: 'audio' } });
    spyCommand('prepare_analysis', () => summary({ requires_consent: true, audio_holes_if_fallback_approved: { bpm: 3, key: 1, energy: 0 } }));
    spyCommand('execute_prepared_analysis', () => JSON.stringify({ event: 'done', tracks: [{ path: '/a.mp3' }] }));
    await analyze();
    const exec = calls.find(([n]) => n === 'execute_prepared_analysis')?.[1] as { consent: Record<string, unknown> };
    expect(exec.consent.audio_fill).toEqual({ bpm: true, key: true, energy: true });
    expect(getState().popup).toBeNull();
  });

  test('an invalid summary ends on the landing screen with its failure text', async () => {
    spyCommand('prepare_analysis', () => summary({ session_id: DEMO_SESSION_ID.toUpperCase() }));
    await analyze();
    const s = getState();
    expect(s.stage).toBe('folder');
    expect(s.failureNotice).toBe('La preparación del análisis caducó. Vuelve a analizar la carpeta.');
    expect(s.currentOperation).toBeNull();
  });

  test('cancel while waiting for consent discards the session', async () => {
    spyCommand('discard_prepared_analysis', () => true);
    await analyze();
    await cancelAnalysis();
    expect(calls).toContainEqual(['discard_prepared_analysis', { sessionId: DEMO_SESSION_ID }]);
    expect(getState().popup).toBeNull();
    expect(getState().currentOperation).toBeNull();
    expect(getState().toasts.map((t) => t.msg)).toContain('Cancelando. Podrás reintentar con la caché cuando termine el análisis anterior.');
  });

  test('a failure "analysis_cancelled" is an info toast, not a failure notice', async () => {
    spyCommand('prepare_analysis', () => {
      throw 'analysis_cancelled';
    });
    await analyze();
    expect(getState().failureNotice).toBeNull();
    expect(getState().toasts.map((t) => [t.level, t.msg])).toContainEqual(['info', 'Análisis cancelado. Lo ya analizado quedó guardado.']);
  });

  test('analyze while a cancel is in flight is refused', async () => {
    setState({ cancelInFlight: true });
    await analyze();
    expect(getState().toasts.map((t) => t.msg)).toEqual(['El análisis anterior sigue cerrándose. Espera a que termine y vuelve a analizar.']);
  });

  test('a blocking connector verdict opens the connector popup', async () => {
    setState({
      connectorPolicy: {
        platform: 'windows',
        policy: { schema: 'zelto.connector-policy@1', updated_at: null, connectors: { rekordbox: { tested_up_to: {}, broken: [], disabled: true } } },
      },
    });
    await analyze();
    expect(getState().popup).toBe('connector-unavailable');
    expect(getState().connectorEntries).toEqual([
      { brand: 'rekordbox', text: 'Rekordbox está desactivado temporalmente. Ya lo estamos arreglando.', fields: ['bpm'] },
    ]);
    await analyze(['bpm']);
    expect(getState().popup).toBe('hole-consent');
  });

  test('results of a run are dropped after the input changed', async () => {
    await analyze();
    const run = confirmConsent({ bpm: true, key: false, energy: true });
    changeInput({ settings: { targetSoftware: 'djay' } });
    await vi.advanceTimersByTimeAsync(2500);
    await run;
    expect(getState().analyzedTracks).toHaveLength(0);
  });

  test('a consent without approval for a blocked program is refused', async () => {
    spyCommand('execute_prepared_analysis', () => '');
    const s = validateSummary(summary({ requires_consent: true, connector_blocks: [{ brand: 'rekordbox', state: 'error', code: 'unreadable', fields: ['bpm'] }] }));
    await execute(s, pairBlocks(s), { bpm: true, key: false, energy: false }, new Set());
    expect(calls).toEqual([]);
    expect(getState().toasts.map((t) => [t.level, t.msg])).toContainEqual(['warning', 'Aprueba cada fallback de conector o cambia la fuente.']);
    expect(getState().stage).toBe('folder');
  });
});

// Storages that cannot keep what the page writes, as they behave: one whose
// write throws as a full quota does, and WebKitGTK's on a full disk, which
// takes the write and a moment later puts back what its storage process
// could keep (nothing).
const throwingStore = (): KeyValueStore => ({
  ...memoryStore(),
  setItem: () => {
    throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
  },
});
const webkitOnAFullDisk = (): KeyValueStore => {
  const kept = memoryStore();
  const shown = memoryStore();
  return {
    getItem: (k) => shown.getItem(k),
    setItem: (k, v) => {
      shown.setItem(k, v);
      setTimeout(() => {
        shown.data.clear();
        for (const [key, value] of kept.data) shown.data.set(key, value);
      }, 20);
    },
    removeItem: (k) => shown.removeItem(k),
  };
};

describe('a storage that cannot keep the guide’s mark', () => {
  test.each([
    ['a write that throws QuotaExceededError', throwingStore],
    ['a write WebKit takes and then loses', webkitOnAFullDisk],
  ])('%s: the guide shows once, then the analysis goes on, and the loss is told once', async (_name, make) => {
    useStorageForTests(make());
    let told = 0;
    onStorageLost(() => ++told);
    await analyze();
    expect(getState().popup).toBe('source-guide');
    completeSourceGuide('audio', 'audio', 'audio');
    expect(getState().popup).toBeNull();
    await vi.advanceTimersByTimeAsync(VERIFY_AFTER_MS + 100);
    expect(told).toBe(1);
    // The next press analyses, with the sources the guide chose.
    spyCommand('prepare_analysis', () => summary({}));
    const run = analyze();
    expect(getState().popup).not.toBe('source-guide');
    await vi.advanceTimersByTimeAsync(3000);
    await run;
    expect(calls.find(([name]) => name === 'prepare_analysis')?.[1]).toMatchObject({ bpmSource: 'audio', keySource: 'audio' });
    expect(getState().analyzedTracks).toHaveLength(12);
    expect(told).toBe(1);
  });

  test('the one-genre guide asked for meanwhile waits for the guide, whose answers are kept', async () => {
    useStorageForTests(webkitOnAFullDisk());
    await analyze();
    expect(getState().popup).toBe('source-guide');
    openPopupWhenFree('genre');
    expect(getState().popup).toBe('source-guide');
    completeSourceGuide('audio', 'audio', 'audio');
    expect(getState().popup).toBe('genre');
    setPopup(null);
    spyCommand('prepare_analysis', () => summary({}));
    const run = analyze();
    expect(getState().popup).not.toBe('source-guide');
    await vi.advanceTimersByTimeAsync(3000);
    await run;
    expect(getState().analyzedTracks).toHaveLength(12);
  });

  test('a page that keeps writing to a storage that loses its writes is still told of the loss', async () => {
    useStorageForTests(webkitOnAFullDisk());
    let told = 0;
    onStorageLost(() => ++told);
    for (let i = 0; i < 8; ++i) {
      writeItem('zk.volume', String(i));
      await vi.advanceTimersByTimeAsync(VERIFY_AFTER_MS / 2);
    }
    expect(told).toBe(1);
  });

  test('a storage that keeps its writes is never said to lose them', async () => {
    useStorageForTests(memoryStore());
    let told = 0;
    onStorageLost(() => ++told);
    await analyze();
    completeSourceGuide('audio', 'audio', 'audio');
    await vi.advanceTimersByTimeAsync(VERIFY_AFTER_MS * 3);
    expect(told).toBe(0);
  });
});
