// Which track the preview panels of "Tracks fuera del set" show, and where a
// panel's previous/next buttons lead. The duplicates panel steps within one
// group; the left-out panel keeps its selection by index, so that after a
// track goes into the set the next one of the list takes its place.

import type { DuplicateGroup, DuplicateVariant } from './setViewLogic';

export interface PreviewedVariant {
  group: DuplicateGroup;
  /** The variant's index within its group. */
  index: number;
  variant: DuplicateVariant;
}

/**
 * The variant the duplicates panel shows: the chosen one while a listed
 * group holds it; otherwise, in the first group, the variant in the set,
 * else its first variant; null without groups.
 */
export function previewedVariant(groups: DuplicateGroup[], chosen: string | null, inSet: ReadonlySet<string>): PreviewedVariant | null {
  if (chosen !== null) {
    for (const group of groups) {
      const index = group.variants.findIndex((v) => v.path === chosen);
      if (index >= 0) return { group, index, variant: group.variants[index] };
    }
  }
  const group = groups[0];
  if (!group || group.variants.length === 0) return null;
  const index = Math.max(0, group.variants.findIndex((v) => inSet.has(v.path)));
  return { group, index, variant: group.variants[index] };
}

/** Indexes of the neighbours of `index` in a list of `length` items (null at the ends). */
export function neighbours(index: number, length: number): { previous: number | null; next: number | null } {
  if (index < 0 || index >= length) return { previous: null, next: null };
  return { previous: index > 0 ? index - 1 : null, next: index < length - 1 ? index + 1 : null };
}

/**
 * A selection kept by index over a list that changes: the same index,
 * clamped to the list's last item; null without a selection or items.
 */
export function clampedSelection(index: number | null, length: number): number | null {
  if (index === null || length <= 0) return null;
  return Math.min(Math.max(0, index), length - 1);
}
