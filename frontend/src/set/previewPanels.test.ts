import { describe, expect, it } from 'vitest';
import { clampedSelection, neighbours, previewedVariant } from './previewPanels';
import type { DuplicateGroup } from './setViewLogic';

const group = (title: string, ...paths: string[]): DuplicateGroup => ({
  title, canonicalTitle: title, variants: paths.map((path) => ({ path, bpm: 124, camelot: '8A', energy: 6 })),
});

describe('the variant the duplicates panel shows', () => {
  const groups = [group('Uno', '/u1', '/u2', '/u3'), group('Dos', '/d1', '/d2')];
  it.each<[string, string | null, string[], [string, number] | null]>([
    ['the chosen variant, in its own group', '/d2', ['/u1'], ['Dos', 1]],
    ['without a choice, the first group\'s variant in the set', null, ['/d1', '/u2'], ['Uno', 1]],
    ['without a choice or a variant in the set, the first one', null, ['/d1'], ['Uno', 0]],
    ['a chosen variant no longer listed falls back', '/gone', ['/u3'], ['Uno', 2]],
  ])('%s', (_name, chosen, inSet, expected) => {
    const got = previewedVariant(groups, chosen, new Set(inSet));
    expect(got && [got.group.title, got.index]).toEqual(expected);
    if (got) expect(got.variant).toBe(got.group.variants[got.index]);
  });

  it('shows nothing without groups', () => {
    expect(previewedVariant([], '/u1', new Set())).toBeNull();
  });
});

describe('previous and next in a panel', () => {
  it.each<[number, number, { previous: number | null; next: number | null }]>([
    [0, 3, { previous: null, next: 1 }],
    [1, 3, { previous: 0, next: 2 }],
    [2, 3, { previous: 1, next: null }],
    [0, 1, { previous: null, next: null }],
    [-1, 3, { previous: null, next: null }],
    [3, 3, { previous: null, next: null }],
  ])('index %i of %i', (index, length, expected) => {
    expect(neighbours(index, length)).toEqual(expected);
  });
});

describe('the left-out selection after a track went into the set', () => {
  it.each<[string, number | null, number, number | null]>([
    ['stays at the same index', 1, 4, 1],
    ['moves to the new last row when the last one left', 3, 3, 2],
    ['is none when the list emptied', 0, 0, null],
    ['is none without a selection', null, 4, null],
  ])('%s', (_name, index, length, expected) => {
    expect(clampedSelection(index, length)).toBe(expected);
  });
});
