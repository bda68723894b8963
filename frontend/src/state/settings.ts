// The settings object kept in local storage, its normalisation, the analysis
// settings derived from it, and the other analysis-side storage keys.
import { readItem, writeItem } from './storage';

export const TARGETS = ['serato', 'rekordbox', 'virtualDj', 'djay', 'generic'] as const;
export const PREPARATION_SOURCES = ['djSoftware', 'mixedInKey', 'audio'] as const;
export const FIELD_SOURCES = ['serato', 'rekordbox', 'virtualDj', 'djay', 'mixedInKey', 'audio'] as const;
export const ENERGY_SOURCES = ['mixedInKey', 'audio'] as const;
export const SET_MODES = ['warmup', 'full', 'peak', 'closing', 'libre'] as const;
export const EXPORT_FORMATS = ['matchTarget', 'serato', 'rekordbox', 'virtualdj', 'djay', 'm3u8'] as const;

export type TargetSoftware = (typeof TARGETS)[number];
export type PreparationSource = (typeof PREPARATION_SOURCES)[number];
export type FieldSource = (typeof FIELD_SOURCES)[number];
export type EnergySource = (typeof ENERGY_SOURCES)[number];
export type SetMode = (typeof SET_MODES)[number];
export type ExportFormat = (typeof EXPORT_FORMATS)[number];

export const AUDIO_ENGINE = 'wendra';
export const DJ_NAME_MAX = 40;

export const KEY_APP_SETTINGS = 'zelto_app_settings';
export const KEY_CROWD_MARKER = 'zelto_crowd_psychology_on';
export const KEY_SCAN_RECURSIVE = 'zelto_scan_recursive';
export const KEY_TRUST_TAGS = 'zelto_trust_tags';
export const KEY_ANALYSIS_GUIDANCE = 'zelto_analysis_guidance';

export interface AppSettings {
  libraryFolder: string | null;
  exportFolder: string | null;
  lastLibraryFolder: string | null;
  lastExportFolder: string | null;
  rememberLastLibraryFolder: boolean;
  rememberExportFolder: boolean;
  trustTagsByDefault: boolean;
  defaultTargetSoftware: TargetSoftware;
  defaultPreparationSource: PreparationSource;
  defaultBpmSource: FieldSource;
  defaultKeySource: FieldSource;
  defaultEnergySource: EnergySource;
  defaultSetMode: SetMode;
  defaultUseCrowdPsychology: boolean;
  defaultExportFormat: ExportFormat;
  defaultAudioEngine: string;
  categoricalModelDirectory: string | null;
  djDisplayName: string;
}

export interface AnalysisSettings {
  targetSoftware: TargetSoftware;
  preparationSource: PreparationSource;
  trustPreparedMetadata: boolean;
  bpmSource: FieldSource;
  keySource: FieldSource;
  energySource: EnergySource;
  audioEngine: string;
  modelDirectory?: string;
}

export function defaultAppSettings(): AppSettings {
  return {
    libraryFolder: null,
    exportFolder: null,
    lastLibraryFolder: null,
    lastExportFolder: null,
    rememberLastLibraryFolder: true,
    rememberExportFolder: true,
    trustTagsByDefault: true,
    defaultTargetSoftware: 'serato',
    defaultPreparationSource: 'mixedInKey',
    defaultBpmSource: 'rekordbox',
    defaultKeySource: 'mixedInKey',
    defaultEnergySource: 'mixedInKey',
    defaultSetMode: 'full',
    defaultUseCrowdPsychology: true,
    defaultExportFormat: 'matchTarget',
    defaultAudioEngine: AUDIO_ENGINE,
    categoricalModelDirectory: null,
    djDisplayName: '',
  };
}

const oneOf = <T extends string>(values: readonly T[], v: unknown): v is T =>
  typeof v === 'string' && (values as readonly string[]).includes(v);

const folderText = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);

/** Control characters removed, trimmed, cut to 40 UTF-16 units, trimmed again. */
export function normalizeDjName(v: unknown): string {
  if (typeof v !== 'string') return '';
  // eslint-disable-next-line no-control-regex
  const clean = v.replace(/[\u0000-\u001f\u007f-\u009f]/g, '').trim();
  return clean.slice(0, DJ_NAME_MAX).trim();
}

export function normalizeAppSettings(value: unknown): AppSettings {
  const d = defaultAppSettings();
  const s = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const bool = (k: keyof AppSettings, def: boolean) => (typeof s[k] === 'boolean' ? (s[k] as boolean) : def);

  const target: TargetSoftware = oneOf(TARGETS, s.defaultTargetSoftware) ? s.defaultTargetSoftware : d.defaultTargetSoftware;
  const prep = oneOf(PREPARATION_SOURCES, s.defaultPreparationSource) ? s.defaultPreparationSource : null;
  // Source defaults derived from the preparation source when a stored one is missing.
  const t: FieldSource = target === 'rekordbox' || target === 'djay' || target === 'virtualDj' ? target : 'serato';
  let bpm: FieldSource = d.defaultBpmSource;
  let key: FieldSource = d.defaultKeySource;
  let energy: EnergySource = d.defaultEnergySource;
  if (prep === 'audio') {
    bpm = key = energy = 'audio';
  } else if (prep === 'mixedInKey') {
    bpm = 'rekordbox';
    key = 'mixedInKey';
    energy = 'mixedInKey';
  } else if (prep === 'djSoftware') {
    bpm = key = t;
    energy = 'mixedInKey';
  }
  return {
    libraryFolder: folderText(s.libraryFolder),
    exportFolder: folderText(s.exportFolder),
    lastLibraryFolder: folderText(s.lastLibraryFolder),
    lastExportFolder: folderText(s.lastExportFolder),
    rememberLastLibraryFolder: bool('rememberLastLibraryFolder', d.rememberLastLibraryFolder),
    rememberExportFolder: bool('rememberExportFolder', d.rememberExportFolder),
    trustTagsByDefault: bool('trustTagsByDefault', d.trustTagsByDefault),
    defaultTargetSoftware: target,
    defaultPreparationSource: prep ?? d.defaultPreparationSource,
    defaultBpmSource: oneOf(FIELD_SOURCES, s.defaultBpmSource) ? s.defaultBpmSource : bpm,
    defaultKeySource: oneOf(FIELD_SOURCES, s.defaultKeySource) ? s.defaultKeySource : key,
    defaultEnergySource: oneOf(ENERGY_SOURCES, s.defaultEnergySource) ? s.defaultEnergySource : energy,
    defaultSetMode: oneOf(SET_MODES, s.defaultSetMode) ? s.defaultSetMode : d.defaultSetMode,
    defaultUseCrowdPsychology: bool('defaultUseCrowdPsychology', d.defaultUseCrowdPsychology),
    defaultExportFormat: oneOf(EXPORT_FORMATS, s.defaultExportFormat) ? s.defaultExportFormat : d.defaultExportFormat,
    defaultAudioEngine: AUDIO_ENGINE,
    categoricalModelDirectory: null,
    djDisplayName: normalizeDjName(s.djDisplayName),
  };
}

export function loadAppSettings(): AppSettings {
  try {
    const raw = readItem(KEY_APP_SETTINGS);
    if (raw === null) return defaultAppSettings();
    const settings = normalizeAppSettings(JSON.parse(raw));
    if (readItem(KEY_CROWD_MARKER) !== '1') settings.defaultUseCrowdPsychology = true;
    return settings;
  } catch {
    return defaultAppSettings();
  }
}

export function saveAppSettings(settings: AppSettings): void {
  if (writeItem(KEY_APP_SETTINGS, JSON.stringify(normalizeAppSettings(settings)))) writeItem(KEY_CROWD_MARKER, '1');
}

/** "audio" when all three are audio, "mixedInKey" when any is, else "djSoftware". */
export function preparationSourceOf(bpm: string, key: string, energy: string): PreparationSource {
  if (bpm === 'audio' && key === 'audio' && energy === 'audio') return 'audio';
  if (bpm === 'mixedInKey' || key === 'mixedInKey' || energy === 'mixedInKey') return 'mixedInKey';
  return 'djSoftware';
}

/** Default folder of the folder dialog. */
export function dialogDefaultFolder(s: AppSettings): string | undefined {
  return s.libraryFolder ?? (s.rememberLastLibraryFolder ? s.lastLibraryFolder ?? undefined : undefined);
}

export function analysisDefaults(s: AppSettings): AnalysisSettings {
  const out: AnalysisSettings = {
    targetSoftware: s.defaultTargetSoftware,
    preparationSource: s.defaultPreparationSource,
    trustPreparedMetadata: s.trustTagsByDefault,
    bpmSource: s.defaultBpmSource,
    keySource: s.defaultKeySource,
    energySource: s.defaultEnergySource,
    audioEngine: s.defaultAudioEngine,
  };
  if (s.categoricalModelDirectory) out.modelDirectory = s.categoricalModelDirectory;
  return out;
}

/** General settings back to their defaults; folders, sources and the rest kept. */
export function resetGeneralSettings(s: AppSettings): AppSettings {
  const d = defaultAppSettings();
  return {
    ...s,
    defaultTargetSoftware: d.defaultTargetSoftware,
    defaultSetMode: d.defaultSetMode,
    defaultUseCrowdPsychology: d.defaultUseCrowdPsychology,
    defaultExportFormat: d.defaultExportFormat,
  };
}

/** Stored analysis settings checked against the settings' defaults. */
export function normalizeAnalysisSettings(value: unknown, s: AppSettings): AnalysisSettings {
  const d = analysisDefaults(s);
  const v = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const out: AnalysisSettings = {
    targetSoftware: oneOf(TARGETS, v.targetSoftware) ? v.targetSoftware : d.targetSoftware,
    preparationSource: oneOf(PREPARATION_SOURCES, v.preparationSource) ? v.preparationSource : d.preparationSource,
    trustPreparedMetadata: typeof v.trustPreparedMetadata === 'boolean' ? v.trustPreparedMetadata : d.trustPreparedMetadata,
    bpmSource: oneOf(FIELD_SOURCES, v.bpmSource) ? v.bpmSource : d.bpmSource,
    keySource: oneOf(FIELD_SOURCES, v.keySource) ? v.keySource : d.keySource,
    energySource: oneOf(ENERGY_SOURCES, v.energySource) ? v.energySource : d.energySource === 'audio' ? 'audio' : 'mixedInKey',
    audioEngine: s.defaultAudioEngine,
  };
  if (s.categoricalModelDirectory) out.modelDirectory = s.categoricalModelDirectory;
  return out;
}

export interface StoredAnalysisInput {
  recursive: boolean;
  trustTags: boolean;
  analysisSettings: AnalysisSettings;
}

/** The subfolder switch, trust-tags flag and analysis settings at start-up. */
export function loadAnalysisInput(s: AppSettings): StoredAnalysisInput {
  const recursive = readItem(KEY_SCAN_RECURSIVE) === 'true';
  const trustRaw = readItem(KEY_TRUST_TAGS);
  const trustTags = trustRaw === null ? s.trustTagsByDefault : trustRaw === 'true';
  let stored: unknown = null;
  try {
    const raw = readItem(KEY_ANALYSIS_GUIDANCE);
    stored = raw === null ? null : JSON.parse(raw);
  } catch {
    stored = null;
  }
  return { recursive, trustTags, analysisSettings: normalizeAnalysisSettings(stored, s) };
}
