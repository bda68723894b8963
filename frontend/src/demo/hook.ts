// The demo hook: in demo mode the page publishes window.__zeltoDemo with
// setters of its state, and a way to replace the demo backend's answer to a
// command, for design work, demonstrations and screen tests.
import { setPopup } from '../app/actions';
import { registerDemoCommand } from './backend';
import { setState } from '../app/store';
import type { AppState, LogItem, PopupId } from '../app/types';

type DemoWindow = Window & { __zeltoDemo?: Record<string, (v: never) => void> };

export function installDemoHook(): () => void {
  const w = window as DemoWindow;
  const set =
    <K extends keyof AppState>(key: K) =>
    (v: AppState[K]) =>
      setState({ [key]: v } as Partial<AppState>);
  w.__zeltoDemo = {
    setFolder: set('folder'),
    setSt: set('stage'),
    setProg: set('progress'),
    setTracks: set('tracks'),
    setRejectedTracks: set('rejectedTracks'),
    setAnalyzedCount: set('analyzedCount'),
    setFailedCount: set('failedCount'),
    setTotalFiles: set('totalFiles'),
    setPlN: set('playlistName'),
    setAnalysisLog: set('analysisLog'),
    pushLog: (item: LogItem) => setState((s) => ({ analysisLog: [...s.analysisLog, item] })),
    setAnalyzedTracks: set('analyzedTracks'),
    setDedupGroups: set('dedupGroups'),
    setRemoved: set('removed'),
    setPopup: (p: PopupId | null) => setPopup(p),
    setCatalogInsight: set('catalogInsight'),
    setAnnouncement: set('announcement'),
    answer: ([cmd, handler]: [string, (args: Record<string, unknown>) => unknown]) => registerDemoCommand(cmd, handler),
  } as Record<string, (v: never) => void>;
  return () => {
    delete w.__zeltoDemo;
  };
}
