// Which screen the frame shows, evaluated on every state change.
import type { ScreenId } from './registry';
import type { Stage } from './types';

export interface ChoiceInput {
  aiJobScreen: boolean;
  stage: Stage;
  folder: string | null;
  hasWorkingSet: boolean;
  analyzedTrackCount: number;
  genreGuideOpen: boolean;
  configureDismissed: boolean;
}

export type PageValue = 'landing' | 'configure' | null;

export function pageValue(c: ChoiceInput): PageValue {
  if ((c.stage === 'analyzed' || c.stage === 'exported') && (!c.folder || !c.hasWorkingSet)) return 'landing';
  if (c.stage !== 'idle' && c.stage !== 'folder') return null;
  if (c.stage === 'folder' && c.folder && c.analyzedTrackCount > 0 && !c.genreGuideOpen && !c.configureDismissed)
    return 'configure';
  return 'landing';
}

/** The screen to show, or null (an unexpected state). */
export function chooseScreen(c: ChoiceInput): ScreenId | null {
  if (c.aiJobScreen) return 'ai-job';
  if (c.stage === 'analyzing' && c.folder) return 'progress';
  if ((c.stage === 'analyzed' || c.stage === 'exported') && c.folder && c.hasWorkingSet) return 'set';
  const page = pageValue(c);
  if (page === 'configure' && c.folder) return 'configure';
  if (page === 'landing') return 'landing';
  return null;
}
