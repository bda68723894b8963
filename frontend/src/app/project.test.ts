import { beforeEach, describe, expect, test } from 'vitest';
import { memoryStore, useStorageForTests } from '../state/storage';
import { changeInput, resetProject } from './project';
import { chooseScreen } from './screenChoice';
import { getState, resetState, setState } from './store';

beforeEach(() => {
  useStorageForTests(memoryStore());
  resetState();
  resetProject('/music');
  setState({ analyzedTracks: [{ path: '/music/a.mp3' }] });
});

describe('analysis input revision', () => {
  test('trust-tags alone with all sources audio neither bumps nor resets', () => {
    changeInput({ settings: { bpmSource: 'audio', keySource: 'audio', energySource: 'audio' } });
    setState({ analyzedTracks: [{ path: '/music/a.mp3' }] });
    const rev = getState().inputRevision;
    changeInput({ trustTags: false });
    expect(getState().inputRevision).toBe(rev);
    expect(getState().analyzedTracks).toHaveLength(1);
  });

  test('the target software bumps and resets, keeping the playlist source', () => {
    const source = { brand: 'serato', name: 'A', folder: '/music', tracks: ['/music/a.mp3'], missing: 0, count: 1 };
    setState({ playlistSource: source });
    const rev = getState().inputRevision;
    changeInput({ settings: { targetSoftware: 'djay' } });
    expect(getState().inputRevision).toBe(rev + 1);
    expect(getState().analyzedTracks).toHaveLength(0);
    expect(getState().playlistSource).toEqual(source);
    expect(getState().stage).toBe('folder');
  });

  test('a reset without a folder is idle and drops the playlist source', () => {
    resetProject(null);
    expect(getState()).toMatchObject({ stage: 'idle', folder: null, playlistSource: null });
  });
});

describe('screen choice', () => {
  const base = { aiJobScreen: false, stage: 'folder' as const, folder: '/m', hasWorkingSet: false, analyzedTrackCount: 0, genreGuideOpen: false, configureDismissed: false };
  test.each([
    [{}, 'landing'],
    [{ analyzedTrackCount: 3 }, 'configure'],
    [{ analyzedTrackCount: 3, configureDismissed: true }, 'landing'],
    [{ analyzedTrackCount: 3, genreGuideOpen: true }, 'landing'],
    [{ stage: 'analyzing' }, 'progress'],
    [{ stage: 'analyzed', hasWorkingSet: true }, 'set'],
    [{ stage: 'exported', hasWorkingSet: false }, 'landing'],
    [{ stage: 'analyzing', folder: null }, null],
    [{ aiJobScreen: true, stage: 'analyzing' }, 'ai-job'],
  ] as const)('%j → %s', (over, screen) => {
    expect(chooseScreen({ ...base, ...over })).toBe(screen);
  });
});
