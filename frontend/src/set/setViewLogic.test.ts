import { describe, expect, it } from 'vitest';
import { anchorInView, popoverPlacement } from './setViewLogic';

describe('the details popover in the window', () => {
  const win = { width: 480, height: 320 };
  const size = { width: 200, height: 120 };
  it.each<[string, { left: number; top: number; width: number; height: number }, { left: number; top: number }]>([
    ['below the cell, right edges aligned', { left: 300, top: 40, width: 100, height: 30 }, { left: 200, top: 70 }],
    ['above when the room below is short', { left: 300, top: 250, width: 100, height: 30 }, { left: 200, top: 130 }],
    ['kept inside on the left', { left: 0, top: 40, width: 60, height: 30 }, { left: 8, top: 70 }],
    ['kept inside when neither side has room', { left: 300, top: 110, width: 100, height: 100 }, { left: 200, top: 192 }],
  ])('%s', (_name, anchor, at) => {
    expect(popoverPlacement(anchor, size, win)).toEqual(at);
  });
});

describe('the popover\'s anchor in sight', () => {
  const win = { left: 0, top: 0, width: 480, height: 320 };
  const wrap = { left: 20, top: 100, width: 300, height: 400 };
  it.each<[string, { left: number; top: number; width: number; height: number }, boolean]>([
    ['inside the window and the scroll box', { left: 200, top: 150, width: 80, height: 40 }, true],
    ['a sliver left inside the scroll box', { left: 200, top: 61, width: 80, height: 40 }, true],
    ['scrolled above the scroll box', { left: 200, top: 60, width: 80, height: 40 }, false],
    ['below the window', { left: 200, top: 320, width: 80, height: 40 }, false],
    ['scrolled sideways out of the scroll box, still in the window', { left: 330, top: 150, width: 80, height: 40 }, false],
  ])('%s', (_name, anchor, seen) => {
    expect(anchorInView(anchor, [win, wrap])).toBe(seen);
  });
  it('counts a row partly above the window as in sight', () => {
    expect(anchorInView({ left: 200, top: -30, width: 80, height: 40 }, [win])).toBe(true);
    expect(anchorInView({ left: 200, top: -40, width: 80, height: 40 }, [win])).toBe(false);
  });
});
