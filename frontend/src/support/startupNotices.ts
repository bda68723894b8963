// Which start-up notice may show now (second installation, usage question,
// announcement), the announcement list read from the maker's service, and
// the ids of announcements already shown.

import type { StorageLike } from '../set/setConfig';

export interface NoticeState {
  inShell: boolean;
  popupOpen: boolean;
  updateNoticeShown: boolean;
  webInstallSettled: boolean;
  foundWebInstall: boolean;
  usageLoaded: boolean;
  usageConsent: boolean | null;
  announcementPending: boolean;
  announcementShown: boolean;
}

export const showsWebInstallPrompt = (s: NoticeState): boolean =>
  s.foundWebInstall && !s.popupOpen && !s.updateNoticeShown;

export const showsUsageQuestion = (s: NoticeState): boolean =>
  s.usageLoaded && s.usageConsent === null && !s.popupOpen && !s.updateNoticeShown && s.webInstallSettled && !s.foundWebInstall;

export const showsAnnouncement = (s: NoticeState): boolean =>
  s.announcementPending && !s.announcementShown && !s.popupOpen && !s.updateNoticeShown && s.webInstallSettled &&
  !s.foundWebInstall && (!s.inShell || (s.usageLoaded && s.usageConsent !== null));

export interface Announcement {
  id: string;
  title: string;
  body: string;
  image_url?: string;
  cta_label?: string;
  cta_url?: string;
}

/** Announcements with a text id, title and body, from the service's answer. */
export function parseAnnouncements(answer: unknown): Announcement[] {
  const list = (answer as { announcements?: unknown } | null)?.announcements;
  if (!Array.isArray(list)) return [];
  return list.filter((a): a is Announcement =>
    !!a && typeof a === 'object' && typeof a.id === 'string' && typeof a.title === 'string' && typeof a.body === 'string');
}

export const SEEN_KEY = 'zelto_seen_announcements';
export const SEEN_LIMIT = 50;

export function loadSeen(storage: StorageLike): string[] {
  try {
    const list = JSON.parse(storage.getItem(SEEN_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export const pendingAnnouncement = (list: Announcement[], seen: string[]): Announcement | null =>
  list.find((a) => !seen.includes(a.id)) ?? null;

/** Moves the id to the end of the list and keeps the last fifty. */
export function markSeen(storage: StorageLike, id: string): string[] {
  const next = [...loadSeen(storage).filter((x) => x !== id), id].slice(-SEEN_LIMIT);
  try {
    storage.setItem(SEEN_KEY, JSON.stringify(next));
  } catch {
    // Without storage the announcement may show again next time; nothing else is lost.
  }
  return next;
}
