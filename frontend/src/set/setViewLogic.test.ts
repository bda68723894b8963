import { describe, expect, it } from 'vitest';
import { popoverPlacement } from './setViewLogic';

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
