// Frame actions shared by every screen: toasts and the single popup slot.
import { getState, setState } from './store';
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

/** Opens a popup (replacing the open one) or closes it with null. */
export function setPopup(popup: PopupId | null): void {
  if (getState().popup !== popup) setState({ popup });
}
