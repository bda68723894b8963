import { describe, expect, test } from 'vitest';
import { followCorrections } from './corrections';

describe('set tracks follow the corrections', () => {
  test('changed values are taken, missing ones removed, unchanged lists kept as they are', () => {
    const set = [
      { path: '/a', bpm: 64, bpm_conf: 0.3, first_beat: 0.1, position: 1 },
      { path: '/b', bpm: 120, position: 2 },
    ];
    const corrected = [
      { path: '/a', bpm: 128, bpm_source: 'manual', bpm_review: { originalBpm: 64, originalSource: 'audio' } },
      { path: '/b', bpm: 120 },
    ];
    const out = followCorrections(set, corrected);
    expect(out[0]).toEqual({ path: '/a', bpm: 128, bpm_source: 'manual', bpm_review: { originalBpm: 64, originalSource: 'audio' }, position: 1 });
    expect(out[1]).toBe(set[1]);
    expect(followCorrections(out, corrected)).toBe(out);
  });
});
