// When the two guides of the landing screen are due.
import { readItem, writeItem } from '../state/storage';

export const KEY_SOURCE_GUIDE_VERSION = 'zelto_analysis_source_guide_version';
export const KEY_GENRE_GUIDE_SEEN = 'zelto_genre_guide_seen';

/** The data-source guide is due once per application version. */
export function sourceGuideDue(version: string = __APP_VERSION__): boolean {
  const stored = readItem(KEY_SOURCE_GUIDE_VERSION);
  return stored === null || stored.trim() === '' || stored !== version;
}

export function markSourceGuideDone(version: string = __APP_VERSION__): void {
  writeItem(KEY_SOURCE_GUIDE_VERSION, version);
}

let genreCheckedThisLoad = false;

/** The one-genre guide: at most once per page load and once per installation. */
export function takeGenreGuideDue(): boolean {
  if (genreCheckedThisLoad) return false;
  genreCheckedThisLoad = true;
  if (readItem(KEY_GENRE_GUIDE_SEEN) === '1') return false;
  writeItem(KEY_GENRE_GUIDE_SEEN, '1');
  return true;
}

/** Forgets the page-load mark (tests). */
export function resetGuidesForTests(): void {
  genreCheckedThisLoad = false;
}
