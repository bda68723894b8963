import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import {
  KEY_APP_SETTINGS,
  KEY_CROWD_MARKER,
  defaultAppSettings,
  loadAnalysisInput,
  loadAppSettings,
  normalizeAppSettings,
  saveAppSettings,
} from './settings';
import { memoryStore, readItem, removeItem, useStorageForTests } from './storage';

let store: ReturnType<typeof memoryStore>;
beforeEach(() => {
  store = memoryStore();
  useStorageForTests(store);
});
afterEach(() => useStorageForTests(null));

describe('settings normalisation', () => {
  test.each([
    ['unknown bpm source derives from djSoftware and the target', { defaultBpmSource: 'x', defaultPreparationSource: 'djSoftware', defaultTargetSoftware: 'virtualDj' }, { defaultBpmSource: 'virtualDj', defaultKeySource: 'virtualDj', defaultEnergySource: 'mixedInKey' }],
    ['unknown preparation source too: table defaults', { defaultBpmSource: 'x', defaultPreparationSource: 'y', defaultTargetSoftware: 'virtualDj' }, { defaultBpmSource: 'rekordbox', defaultPreparationSource: 'mixedInKey' }],
    ['audio preparation derives all three as audio', { defaultPreparationSource: 'audio' }, { defaultBpmSource: 'audio', defaultKeySource: 'audio', defaultEnergySource: 'audio' }],
    ['djSoftware with generic target derives serato', { defaultPreparationSource: 'djSoftware', defaultTargetSoftware: 'generic' }, { defaultBpmSource: 'serato', defaultKeySource: 'serato', defaultEnergySource: 'mixedInKey' }],
    ['a valid stored source is kept', { defaultPreparationSource: 'audio', defaultKeySource: 'djay' }, { defaultKeySource: 'djay', defaultBpmSource: 'audio' }],
    ['categorical engine loads as wendra, model folder dropped', { defaultAudioEngine: 'categorical', categoricalModelDirectory: '/m' }, { defaultAudioEngine: 'wendra', categoricalModelDirectory: null }],
    ['blank folders become null, others kept untrimmed', { libraryFolder: '   ', exportFolder: ' /x ' }, { libraryFolder: null, exportFolder: ' /x ' }],
    ['booleans of the wrong type take defaults', { trustTagsByDefault: 'no', rememberExportFolder: false }, { trustTagsByDefault: true, rememberExportFolder: false }],
    ['dj name: control characters out, 40 units', { djDisplayName: `  ${'a'.repeat(20)}\t${'b'.repeat(30)}` }, { djDisplayName: 'a'.repeat(20) + 'b'.repeat(20) }],
    ['invalid set mode and export format', { defaultSetMode: 'x', defaultExportFormat: 'wav' }, { defaultSetMode: 'full', defaultExportFormat: 'matchTarget' }],
  ])('%s', (_name, stored, expected) => {
    expect(normalizeAppSettings(stored)).toMatchObject(expected);
  });

  test('non-objects give exactly the defaults', () => {
    for (const v of [null, 3, 'x', [1]]) expect(normalizeAppSettings(v)).toEqual(defaultAppSettings());
  });
});

describe('settings storage', () => {
  test('empty storage: defaults and the subfolder switch off', () => {
    expect(loadAppSettings()).toEqual(defaultAppSettings());
    expect(loadAnalysisInput(defaultAppSettings()).recursive).toBe(false);
  });

  test('crowd psychology is forced on until a save wrote the marker', () => {
    store.setItem(KEY_APP_SETTINGS, JSON.stringify({ defaultUseCrowdPsychology: false }));
    expect(loadAppSettings().defaultUseCrowdPsychology).toBe(true);
    saveAppSettings({ ...defaultAppSettings(), defaultUseCrowdPsychology: false });
    expect(store.getItem(KEY_CROWD_MARKER)).toBe('1');
    expect(loadAppSettings().defaultUseCrowdPsychology).toBe(false);
  });

  test('unreadable JSON and throwing storage give the defaults', () => {
    store.setItem(KEY_APP_SETTINGS, '{nope');
    expect(loadAppSettings()).toEqual(defaultAppSettings());
    useStorageForTests({
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
      removeItem: () => {},
    });
    expect(loadAppSettings()).toEqual(defaultAppSettings());
    expect(() => saveAppSettings(defaultAppSettings())).not.toThrow();
  });

  test('what the storage cannot keep holds for this run: saved settings load back, a removal stays removed', () => {
    store.setItem('zelto_export_history', '[]');
    useStorageForTests({
      getItem: (k) => store.getItem(k),
      setItem: () => {
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      },
      removeItem: () => {
        throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      },
    });
    saveAppSettings({ ...defaultAppSettings(), defaultSetMode: 'peak', djDisplayName: 'Nadia' });
    expect(loadAppSettings()).toMatchObject({ defaultSetMode: 'peak', djDisplayName: 'Nadia' });
    removeItem('zelto_export_history');
    expect(readItem('zelto_export_history')).toBeNull();
  });

  test('stored analysis settings are checked against the defaults', () => {
    store.setItem('zelto_analysis_guidance', JSON.stringify({ targetSoftware: 'djay', bpmSource: 'nope', energySource: 'serato', audioEngine: 'auto', modelDirectory: '/m' }));
    const audio = { ...defaultAppSettings(), defaultEnergySource: 'audio' as const };
    const got = loadAnalysisInput(audio).analysisSettings;
    expect(got).toEqual({
      targetSoftware: 'djay',
      preparationSource: 'mixedInKey',
      trustPreparedMetadata: true,
      bpmSource: 'rekordbox',
      keySource: 'mixedInKey',
      energySource: 'audio',
      audioEngine: 'wendra',
    });
  });
});
