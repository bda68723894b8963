// When the two guides of the landing screen are due, and what completing the
// data-source guide does.
import { preparationSourceOf, type FieldSource } from '../state/settings';
import { readItem, writeItem } from '../state/storage';
import { setPopup } from './actions';
import { changeInput, updateSettings } from './project';
import { getState } from './store';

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

/**
 * The data-source guide's answers (BPM, key, energy) become the default
 * sources and the analysis input's; the guide is marked done for this
 * version and closes. The analysis waits for the next press.
 */
export function completeSourceGuide(bpm: FieldSource, key: FieldSource, energy: 'mixedInKey' | 'audio'): void {
  const prep = preparationSourceOf(bpm, key, energy);
  const trust = [bpm, key, energy].some((x) => x !== 'audio');
  updateSettings({
    ...getState().settings,
    defaultBpmSource: bpm,
    defaultKeySource: key,
    defaultEnergySource: energy,
    defaultPreparationSource: prep,
    trustTagsByDefault: trust,
  });
  changeInput({ trustTags: trust, settings: { bpmSource: bpm, keySource: key, energySource: energy, preparationSource: prep } });
  markSourceGuideDone();
  setPopup(null);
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
