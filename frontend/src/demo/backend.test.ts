import { beforeEach, describe, expect, test, vi } from 'vitest';
import { demoInvoke, resetDemoBackend } from './backend';

beforeEach(() => resetDemoBackend());

const json = async (cmd: string, args: Record<string, unknown> = {}) => JSON.parse((await demoInvoke(cmd, args)) as string);

describe('demo backend', () => {
  test('previews: quality cycle, and the oldest of 21 expires', async () => {
    const first = await json('preview_set', { mode: 'peak' });
    expect(first.preview_id).toBe('demo-preview-1');
    expect(first.mode).toBe('peak');
    const held = await json('get_set_preview_result', { previewId: first.preview_id });
    expect(held.result.ordered.map((o: { quality: string }) => o.quality).slice(0, 4)).toEqual(['start', 'perfect', 'perfect', 'acceptable']);
    expect(held.result.ordered[10].quality).toBe('forced');
    expect(held.result.ordered[11].quality).toBe('perfect');
    for (let i = 0; i < 20; i++) await demoInvoke('preview_set', {});
    await expect(demoInvoke('get_set_preview_result', { previewId: 'demo-preview-1' })).rejects.toBe('preview_expired');
    expect((await json('get_set_preview_result', { previewId: 'demo-preview-2' })).result.total).toBe(12);
  });

  test.each([
    [{ format: 'serato', name: 'Mi Set', folder: 'C:/Sets/' }, 'C:/Sets/Mi Set.crate'],
    [{ format: 'm3u8' }, 'C:/Demo/Demo Set.m3u8'],
    [{ format: 'djay', folder: 'D:\\x\\' }, 'D:\\x/Demo Set.crate'],
    [{ format: 'djay-playlist', name: 'N' }, 'C:/Users/Demo/Music/djay/MediaLibrary.db'],
  ])('export %j is simulated at %s', async (args, path) => {
    const r = await json('export_set', args);
    expect(r).toMatchObject({ success: true, simulated: true, path });
  });

  test('the run answers after 2.2 s with twelve tracks; unknown commands answer "{}"', async () => {
    vi.useFakeTimers();
    const p = demoInvoke('execute_prepared_analysis', { sessionId: 'abc' });
    await vi.advanceTimersByTimeAsync(2200);
    const lines = ((await p) as string).split('\n').map((l) => JSON.parse(l));
    vi.useRealTimers();
    expect(lines).toHaveLength(14);
    expect(lines.at(-1)).toMatchObject({ event: 'done', total: 12, analyzed: 12, session_id: 'abc', source: 'prepared' });
    expect(lines.at(-1).tracks[0].path).toBe('C:/Demo/01 - Noche de Travesura.mp3');
    expect(await demoInvoke('nothing_here')).toBe('{}');
    expect(await demoInvoke('discard_prepared_analysis', { sessionId: 'x' })).toBe(false);
  });
});
