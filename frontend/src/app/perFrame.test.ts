import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { perFrame } from './perFrame';

describe('perFrame', () => {
  let frames: Array<() => void>;
  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    vi.stubGlobal('requestAnimationFrame', (cb: () => void) => frames.push(cb));
    vi.stubGlobal('cancelAnimationFrame', (id: number) => {
      frames[id - 1] = () => {};
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('makes many asks before a frame one call, and asks after it another', () => {
    const fn = vi.fn();
    const shown = perFrame(fn);
    for (let i = 0; i < 1000; i++) shown.request();
    expect(fn).not.toHaveBeenCalled();
    frames.forEach((f) => f());
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(500); // the stand-in timer was dropped with the frame
    expect(fn).toHaveBeenCalledTimes(1);
    shown.request();
    frames.forEach((f) => f());
    expect(fn).toHaveBeenCalledTimes(2);
  });

  it('calls on the timer when no frame comes (a hidden window)', () => {
    const fn = vi.fn();
    const shown = perFrame(fn, 100);
    shown.request();
    vi.advanceTimersByTime(99);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
    frames.forEach((f) => f()); // the late frame finds nothing to do
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it('flush calls at once and drops the asked call; cancel only drops it', () => {
    const fn = vi.fn();
    const shown = perFrame(fn);
    shown.request();
    shown.flush();
    expect(fn).toHaveBeenCalledTimes(1);
    frames.forEach((f) => f());
    vi.advanceTimersByTime(500);
    expect(fn).toHaveBeenCalledTimes(1);
    shown.request();
    shown.cancel();
    frames.forEach((f) => f());
    vi.advanceTimersByTime(500);
    expect(fn).toHaveBeenCalledTimes(1);
  });
});
