// Frame actions shared by every screen: toasts and the single popup slot.
import { getState, setState, subscribe } from './store';
import type { PopupId, ToastLevel } from './types';

export const TOAST_ERROR_MS = 6000;
export const TOAST_OTHER_MS = 4000;

let nextToastId = 1;

export function dismissToast(id: number): void {
  setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

export function pushToast(level: ToastLevel, msg: string): number {
  const id = nextToastId++;
  setState((s) => ({ toasts: [...s.toasts, { id, level, msg }] }));
  setTimeout(() => dismissToast(id), level === 'error' ? TOAST_ERROR_MS : TOAST_OTHER_MS);
  return id;
}

/**
 * Shows a notice of what the program could not do for itself (a cache it
 * cannot keep) once a start: a later run that meets the same cause says
 * nothing new. A different text is a different notice.
 */
export function pushNoticeOnce(level: ToastLevel, msg: string): void {
  if (getState().noticesShown.includes(msg)) return;
  setState((s) => ({ noticesShown: [...s.noticesShown, msg] }));
  pushToast(level, msg);
}

/** Opens a popup (replacing the open one) or closes it with null. */
export function setPopup(popup: PopupId | null): void {
  if (getState().popup !== popup) setState({ popup });
}

/**
 * Opens a popup once no other is open: at once, or as soon as the open one
 * closes, so that it never takes the place of one the DJ is answering.
 */
export function openPopupWhenFree(popup: PopupId): void {
  if (getState().popup === null) {
    setState({ popup });
    return;
  }
  const stop = subscribe(() => {
    if (getState().popup !== null) return;
    stop();
    setState({ popup });
  });
}
