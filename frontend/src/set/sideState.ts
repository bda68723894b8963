// The shape of the set side of the page state (export, support notices, AI
// job) and its start values; the actions that change it are in sideActions.ts.

import type { AiJob } from '../support/aiJobs';
import type { UpdateNotice } from '../support/updates';
import type { HistoryEntry, LibraryListResult } from './exportLogic';

export interface FailureCode {
  message: string;
  code: string | null;
}

export interface SideState {
  generating: boolean;
  history: HistoryEntry[];
  exportFailure: string | null;
  restoreFailure: { program: string; text: string } | null;
  listResult: LibraryListResult | null;
  failureCodes: Partial<Record<'analysis' | 'export', FailureCode>>;
  usageConsent: boolean | null;
  usageLoaded: boolean;
  diagnosticsConsent: boolean;
  diagnosticsExporting: boolean;
  webInstallSettled: boolean;
  webInstall: { version: string | null; installLocation: string } | null;
  removingWebInstall: boolean;
  announcementShown: boolean;
  updateNotice: UpdateNotice | null;
  updating: boolean;
  updateProgress: number | null;
  updateFailed: boolean;
  /** Why the last installation did not happen, for the DJ, or null. */
  updateFailReason: string | null;
  channel: 'store' | 'direct';
  aiJob: AiJob | null;
  aiJobSetByEvent: boolean;
  feedbackType: 'suggestion' | 'bug' | 'help';
  feedbackMessage: string;
  /** The web view keeps its data in memory for this run: why (a folder code), or null. */
  storageRefusal: string | null;
}

export function initialSideState(inShell: boolean): SideState {
  return {
    generating: false,
    history: [],
    exportFailure: null,
    restoreFailure: null,
    listResult: null,
    failureCodes: {},
    usageConsent: null,
    usageLoaded: false,
    diagnosticsConsent: true,
    diagnosticsExporting: false,
    webInstallSettled: !inShell,
    webInstall: null,
    removingWebInstall: false,
    announcementShown: false,
    updateNotice: null,
    updating: false,
    updateProgress: null,
    updateFailed: false,
    updateFailReason: null,
    channel: 'direct',
    aiJob: null,
    aiJobSetByEvent: false,
    feedbackType: 'suggestion',
    feedbackMessage: '',
    storageRefusal: null,
  };
}
