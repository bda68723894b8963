// Rules of the settings screen that do not depend on the page: the tabs, the
// derived preparation source after a source chip changes, and the live line
// that says which format an export will use.

import { cardForSetting } from '../set/exportLogic';
import { preparationSourceOf } from '../state/settings';

export interface SettingsTab {
  id: 'general' | 'analysis' | 'files' | 'ai' | 'advanced';
  label: string;
  subtitle: string;
  description: string;
}

export const SETTINGS_TABS: SettingsTab[] = [
  { id: 'general', label: 'General', subtitle: 'Destino y tipo de set', description: 'Lo que Zelto Key prepara por defecto en cada sesión nueva.' },
  { id: 'analysis', label: 'Análisis', subtitle: 'Fuentes de datos', description: 'De dónde toma Zelto Key cada dato antes de ordenar el set.' },
  { id: 'files', label: 'Archivos', subtitle: 'Carpetas y exportes', description: 'Carpetas predeterminadas y tus últimas exportaciones.' },
  { id: 'ai', label: 'Usar con IA', subtitle: 'Claude y ChatGPT', description: 'Pide sets a Claude o ChatGPT en este ordenador: Zelto Key hace el análisis y arma el set.' },
  { id: 'advanced', label: 'Avanzado', subtitle: 'Privacidad y diagnóstico', description: 'Qué se comparte para detectar fallos y cómo restaurar los ajustes.' },
];

export interface SourceDefaults {
  defaultBpmSource: string;
  defaultKeySource: string;
  defaultEnergySource: string;
}

/** After a source chip: the preparation source and trust flag that follow from the three sources. */
export function derivedFromSources(s: SourceDefaults): { defaultPreparationSource: string; trustTagsByDefault: boolean } {
  const all = [s.defaultBpmSource, s.defaultKeySource, s.defaultEnergySource];
  return { defaultPreparationSource: preparationSourceOf(all[0], all[1], all[2]), trustTagsByDefault: all.some((x) => x !== 'audio') };
}

const FORMAT_NAMES: Record<string, string> = {
  serato: 'Crate de Serato',
  djay: 'Lista de djay Pro (o crate por Apps externas → Serato)',
  rekordbox: 'Lista de Rekordbox (o archivo .m3u8)',
  virtualdj: 'Lista nativa de VirtualDJ',
  m3u8: 'Playlist M3U8 universal',
};

export function exportFormatLine(defaultExportFormat: string, targetSoftware: string): string {
  const name = FORMAT_NAMES[cardForSetting(defaultExportFormat, targetSoftware)];
  return defaultExportFormat === 'matchTarget' ? `Se exportará como ${name} (según destino)` : `Se exportará como ${name}`;
}

export const TARGET_OPTIONS: [string, string][] = [
  ['serato', 'Serato — Crate nativo'],
  ['djay', 'djay Pro — Lista · Crate'],
  ['rekordbox', 'Rekordbox — Lista · M3U8'],
  ['virtualDj', 'VirtualDJ — Lista nativa'],
  ['generic', 'Otro software — Playlist M3U8 universal'],
];

export const FORMAT_OPTIONS: [string, string][] = [
  ['matchTarget', 'Según destino (recomendado)'],
  ['serato', 'Forzar Serato (crate)'],
  ['djay', 'Forzar djay Pro (crate compatible)'],
  ['rekordbox', 'Forzar Rekordbox (lista o .m3u8)'],
  ['virtualdj', 'Forzar VirtualDJ (M3U8)'],
  ['m3u8', 'Forzar universal (M3U8)'],
];

export const MODE_OPTIONS: [string, string][] = [
  ['full', 'Full (Completo)'], ['warmup', 'Warmup (Entrada)'], ['peak', 'Peak (Pico)'], ['closing', 'Closing (Cierre)'], ['libre', 'Libre (Free)'],
];

export const SOURCE_CHIPS: [string, string][] = [
  ['serato', 'Serato'], ['rekordbox', 'Rekordbox'], ['virtualDj', 'VirtualDJ'], ['djay', 'djay Pro'], ['mixedInKey', 'Mixed In Key'], ['audio', 'Zelto (audio)'],
];

/** Calls `fire` once, `delayMs` after the last of a burst of calls. */
export function debounced(fire: () => void, delayMs: number, timers: { set: (f: () => void, ms: number) => ReturnType<typeof setTimeout>; clear: (h: ReturnType<typeof setTimeout>) => void } = {
  set: (f, ms) => setTimeout(f, ms),
  clear: (h) => clearTimeout(h),
}): () => void {
  let handle: ReturnType<typeof setTimeout> | null = null;
  return () => {
    if (handle !== null) timers.clear(handle);
    handle = timers.set(() => {
      handle = null;
      fire();
    }, delayMs);
  };
}
