// Where screens and popups plug into the frame. Each screen module registers
// its component under its id when imported (see src/screens/index.ts); the
// frame picks the screen by the workflow rules and renders the open popup.
import type { ComponentType } from 'preact';
import type { PopupId } from './types';

/** The screens the frame chooses between. */
export type ScreenId = 'landing' | 'progress' | 'configure' | 'set' | 'ai-job';

const screens = new Map<ScreenId, ComponentType>();
const popups = new Map<PopupId, ComponentType>();

const fallbacks = new Map<ScreenId, ComponentType>();

export function registerScreen(id: ScreenId, component: ComponentType): void {
  screens.set(id, component);
}

/** A screen used only while no full screen of that id is registered. */
export function registerFallbackScreen(id: ScreenId, component: ComponentType): void {
  fallbacks.set(id, component);
}

export function registerPopup(id: PopupId, component: ComponentType): void {
  popups.set(id, component);
}

export function screenComponent(id: ScreenId): ComponentType | undefined {
  return screens.get(id) ?? fallbacks.get(id);
}

export function popupComponent(id: PopupId): ComponentType | undefined {
  return popups.get(id);
}
