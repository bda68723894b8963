import { describe, expect, it } from 'vitest';
import { recommendedSignal, type OrderSignal, type PreviewResult } from '../../set/setConfig';
import { slotsFor, type HeldSlots, type PreviewInputs, type Slots } from './previews';

// Replies held for the tracks before a BPM correction must not reach the
// screen as the previews of the corrected tracks.
const result = (clashes: number, jumps: number): PreviewResult => ({
  preview_id: 'p', total: 10, rejected_count: 0, mode: 'full',
  stats: { key_clash_count: clashes, bpm_jump_count: jumps, dance_drop_count: 0 },
});
const done = (r: PreviewResult) => ({ loading: false, error: null, result: r });
const before = [{ path: '/a.mp3', bpm: 64 }];
const corrected = [{ path: '/a.mp3', bpm: 128 }];
const inputs = (over: Partial<PreviewInputs> = {}): PreviewInputs => ({ tracks: before, mode: 'full', config: '{"orderSignal":"energy"}', active: 'energy,energy_dance,dance', ...over });
const all: OrderSignal[] = ['energy', 'energy_dance', 'dance'];
const held: HeldSlots = { inputs: inputs(), slots: { energy: done(result(0, 0)), energy_dance: done(result(1, 0)), dance: done(result(0, 1)) } };
const visible = (s: Slots) => ({ energy: s.energy.result, energy_dance: s.energy_dance.result, dance: s.dance.result });
const loading = (s: Slots) => all.filter((k) => s[k].loading);

describe('previews as the screen sees them', () => {
  it('the held replies stand while nothing changed', () => {
    const s = slotsFor(held, inputs(), all, true);
    expect(s).toBe(held.slots);
    expect(recommendedSignal(visible(s))).toBe('energy');
  });

  it.each<[string, Partial<PreviewInputs>]>([
    ['a BPM correction (a new list of tracks, even with equal content)', { tracks: corrected }],
    ['the same tracks as a new list', { tracks: [...before] }],
    ['another mode', { mode: 'peak' }],
    ['another configuration', { config: '{"orderSignal":"dance"}' }],
  ])('after %s every active slot is loading and nothing is recommended', (_name, change) => {
    const s = slotsFor(held, inputs(change), all, true);
    expect(loading(s)).toEqual(all);
    expect(visible(s)).toEqual({ energy: null, energy_dance: null, dance: null });
    expect(recommendedSignal(visible(s))).toBeNull();
  });

  it('a slot that is not active keeps its state; without eligible tracks the active ones are idle', () => {
    const s = slotsFor(held, inputs({ tracks: corrected, active: 'energy' }), ['energy'], true);
    expect(loading(s)).toEqual(['energy']);
    expect(s.dance).toBe(held.slots.dance);
    const none = slotsFor(held, inputs({ tracks: [] }), all, false);
    expect(none.energy).toEqual({ loading: false, error: null, result: null });
    expect(loading(none)).toEqual([]);
  });
});
