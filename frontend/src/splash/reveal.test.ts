import { describe, expect, test } from 'vitest';
import { RevealController, wavePath } from './reveal';

// A fake clock: timers fire in order as time moves.
function harness(showFails = false) {
  let now = 0;
  let timers: Array<{ at: number; fn: () => void; id: number }> = [];
  let ids = 0;
  const log: string[] = [];
  const c = new RevealController({
    now: () => now,
    setTimer: (fn, ms) => {
      const id = ++ids;
      timers.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimer: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
    fadeOut: () => log.push(`fade ${now}`),
    showMain: () => {
      log.push(`show ${now}`);
      return showFails ? Promise.reject(new Error('no')) : Promise.resolve();
    },
  });
  const advance = (to: number) => {
    for (;;) {
      const next = timers.filter((t) => t.at <= to).sort((a, b) => a.at - b.at)[0];
      if (!next) break;
      timers = timers.filter((t) => t !== next);
      now = next.at;
      next.fn();
    }
    now = to;
  };
  return { c, log, advance };
}

describe('splash reveal', () => {
  test.each([
    ['ready after 0.2 s', 200, ['fade 1200', 'show 1500']],
    ['ready after 2.5 s', 2500, ['fade 2500', 'show 2800']],
    ['never ready', null, ['fade 4000', 'show 4300']],
  ])('%s', (_n, readyAt, expected) => {
    const { c, log, advance } = harness();
    c.begin();
    if (readyAt !== null) {
      advance(readyAt);
      c.markReady();
    }
    advance(6000);
    expect(log).toEqual(expected);
  });

  test('ready twice changes nothing; a failing show is only logged', () => {
    const { c, log, advance } = harness(true);
    c.begin();
    advance(100);
    c.markReady();
    advance(1000);
    c.markReady();
    advance(6000);
    expect(log).toEqual(['fade 1200', 'show 1500']);
  });

  test.each([
    // Ready before the splash reached the screen: the minimum counts from then.
    ['ready before the count starts', 3000, undefined, ['fade 4200', 'show 4500']],
    // A splash that never drew counts from the page's start: past the longest wait, it goes at once.
    ['counted from an earlier start', 4000, 0, ['fade 4000', 'show 4300']],
  ])('%s', (_n, beginAt, from, expected) => {
    const { c, log, advance } = harness();
    c.markReady();
    advance(beginAt);
    c.begin(from);
    advance(9000);
    expect(log).toEqual(expected);
  });

  test('nothing runs after the page went away', () => {
    const { c, log, advance } = harness();
    c.begin();
    c.dispose();
    advance(6000);
    expect(log).toEqual([]);
  });

  test('the wave has 201 points with one decimal', () => {
    const path = wavePath();
    const points = path.slice(1).split(' L');
    expect(points).toHaveLength(201);
    expect(points[0]).toBe('0.0,12.0');
    expect(points[200]).toBe('400.0,12.0');
    expect(points.every((p) => /^\d+\.\d,-?\d+\.\d$/.test(p))).toBe(true);
  });
});
