// The DJ programs' playlists as the picker reads them: the answer of
// `list_dj_playlists`, the grouping by folder and the combination of chosen
// playlists into one playlist source.

export const PLAYLIST_BRANDS = ['rekordbox', 'virtualdj', 'serato', 'djay'] as const;
export type PlaylistBrand = (typeof PLAYLIST_BRANDS)[number];

export const MISSING_REASONS: Record<string, string> = {
  not_found: 'ya no está en el disco',
  not_local: 'no es un archivo de tu equipo (streaming o sin ubicación)',
  network_path: 'está en una carpeta de red',
  unsupported_format: 'formato que Zelto no analiza',
  duplicate: 'está repetido en la playlist',
  over_limit: 'queda fuera del límite de 20.000 temas',
};

export interface MissingItem {
  name: string;
  reason: string;
  count?: number;
}

export interface Playlist {
  brand: PlaylistBrand;
  id: string;
  name: string;
  folder: string;
  tracks: string[];
  missing: number;
  missingItems?: MissingItem[];
  /** A list the program holds that could not be read; it cannot be chosen. */
  unreadable?: true;
}

export interface PlaylistList {
  brand: PlaylistBrand;
  state: 'ready' | 'not_found' | 'error';
  code: string | null;
  playlists: Playlist[];
  /** Lists found and not readable (a damaged VirtualDJ list), shown so none is left out without a word. */
  unreadable: Playlist[];
  /** Playlists the engine left out past its listing's bound (0: none). */
  leftOut: number;
}

export interface CombinedSource {
  brand: PlaylistBrand;
  name: string;
  folder: string;
  tracks: string[];
  missing: number;
  missingItems?: MissingItem[];
  count: number;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const isBrand = (v: unknown): v is PlaylistBrand => typeof v === 'string' && (PLAYLIST_BRANDS as readonly string[]).includes(v);

function readPlaylist(v: unknown): Playlist | null {
  if (!isObj(v) || !isBrand(v.brand) || typeof v.id !== 'string' || typeof v.name !== 'string') return null;
  if (!Array.isArray(v.tracks) || !v.tracks.every((t) => typeof t === 'string' && t !== '')) return null;
  if (!Number.isSafeInteger(v.missing) || (v.missing as number) < 0) return null;
  const p: Playlist = {
    brand: v.brand,
    id: v.id,
    name: v.name,
    folder: typeof v.folder === 'string' ? v.folder : '',
    tracks: v.tracks as string[],
    missing: v.missing as number,
  };
  if (Array.isArray(v.missing_items)) {
    const items = v.missing_items
      .filter((m): m is Record<string, unknown> => isObj(m) && typeof m.reason === 'string' && m.reason in MISSING_REASONS)
      .map((m) => {
        const item: MissingItem = { name: typeof m.name === 'string' ? m.name : '', reason: m.reason as string };
        if (Number.isSafeInteger(m.count) && (m.count as number) > 0) item.count = m.count as number;
        return item;
      });
    if (items.length > 0) p.missingItems = items;
  }
  return p;
}

function readUnreadable(brand: PlaylistBrand, v: unknown): Playlist | null {
  if (!isObj(v) || typeof v.id !== 'string' || typeof v.name !== 'string') return null;
  return { brand, id: v.id, name: v.name, folder: typeof v.folder === 'string' ? v.folder : '', tracks: [], missing: 0, unreadable: true };
}

/** Reads the answer; fails with "dj_playlists_invalid". */
export function parsePlaylistAnswer(answer: unknown): PlaylistList[] {
  let v: unknown = answer;
  if (typeof answer === 'string') {
    try {
      v = JSON.parse(answer);
    } catch {
      throw 'dj_playlists_invalid';
    }
  }
  if (!Array.isArray(v)) throw 'dj_playlists_invalid';
  const out: PlaylistList[] = [];
  for (const el of v) {
    if (!isObj(el) || !isBrand(el.brand)) continue;
    if (el.state !== 'ready' && el.state !== 'not_found' && el.state !== 'error') continue;
    out.push({
      brand: el.brand,
      state: el.state,
      code: typeof el.code === 'string' ? el.code : null,
      playlists: Array.isArray(el.playlists) ? (el.playlists.map(readPlaylist).filter(Boolean) as Playlist[]) : [],
      unreadable: Array.isArray(el.unreadable_playlists)
        ? (el.unreadable_playlists.map((u) => readUnreadable(el.brand as PlaylistBrand, u)).filter(Boolean) as Playlist[])
        : [],
      leftOut: Number.isSafeInteger(el.playlists_left_out) && (el.playlists_left_out as number) > 0 ? (el.playlists_left_out as number) : 0,
    });
  }
  return out;
}

export const fullLabel = (p: Playlist) => (p.folder ? `${p.folder} / ${p.name}` : p.name);

export interface PlaylistGroup {
  folder: string;
  playlists: Playlist[];
}

/** A program's playlists grouped by folder, folder playlists first in their group. */
export function groupPlaylists(playlists: Playlist[]): PlaylistGroup[] {
  const folders = new Set(playlists.map((p) => p.folder));
  const groups = new Map<string, { lead: Playlist[]; rest: Playlist[] }>();
  const group = (f: string) => {
    let g = groups.get(f);
    if (!g) {
      g = { lead: [], rest: [] };
      groups.set(f, g);
    }
    return g;
  };
  for (const p of playlists) {
    const label = fullLabel(p);
    if (folders.has(label) && label !== p.folder) {
      if (p.tracks.length > 0) group(label).lead.push(p);
    } else {
      group(p.folder).rest.push(p);
    }
  }
  return [...groups.entries()].map(([folder, g]) => ({ folder, playlists: [...g.lead, ...g.rest] })).filter((g) => g.playlists.length > 0);
}

const isWindowsPath = (p: string) => /^[A-Za-z]:/.test(p) || p.startsWith('\\\\') || p.startsWith('//');
const samePathKey = (p: string) => (isWindowsPath(p) ? p.replace(/\//g, '\\').toLowerCase() : p);

function parentOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i <= 0 ? path.slice(0, i + 1) || '/' : path.slice(0, i);
}

/** The common folder of the tracks' parent folders. */
export function commonFolder(paths: string[]): string {
  const parents = paths.map(parentOf);
  const first = parents[0];
  const windows = isWindowsPath(first);
  const split = (p: string) => p.split(/[/\\]/);
  const sep = first.includes('\\') ? '\\' : '/';
  let common = split(first);
  for (const p of parents.slice(1)) {
    const parts = split(p);
    let i = 0;
    while (i < common.length && i < parts.length && (windows ? common[i].toLowerCase() === parts[i].toLowerCase() : common[i] === parts[i])) i++;
    common = common.slice(0, i);
  }
  const share = first.startsWith('\\\\') || first.startsWith('//');
  const meaningful = common.filter((c) => c !== '').length;
  if (meaningful === 0 || (share && common.length < 4)) return first;
  let result = common.join(sep);
  if (result === '') result = first[0] ?? '/';
  if (/^[A-Za-z]:$/.test(result)) result += sep;
  return result;
}

/** Combines chosen playlists of one program; null when nothing can be chosen. */
export function combinePlaylists(chosen: Playlist[]): CombinedSource | null {
  if (chosen.length === 0 || chosen.some((p) => p.brand !== chosen[0].brand)) return null;
  const seen = new Set<string>();
  const tracks: string[] = [];
  for (const p of chosen)
    for (const t of p.tracks) {
      const k = samePathKey(t);
      if (seen.has(k)) continue;
      seen.add(k);
      tracks.push(t);
    }
  if (tracks.length === 0) return null;
  const items = chosen.flatMap((p) => p.missingItems ?? []);
  const source: CombinedSource = {
    brand: chosen[0].brand,
    name: chosen.map((p) => p.name).join(' + '),
    folder: commonFolder(tracks),
    tracks,
    missing: chosen.reduce((n, p) => n + p.missing, 0),
    count: chosen.length,
  };
  if (items.length > 0) source.missingItems = items;
  return source;
}

export function skippedLine(p: { missing: number; missingItems?: MissingItem[] }): string | null {
  if (!p.missing) return null;
  const n = p.missing;
  if ((p.missingItems ?? []).some((m) => m.reason !== 'not_found'))
    return n === 1 ? 'Se salta 1 tema de la playlist.' : `Se saltan ${n} temas de la playlist.`;
  return n === 1 ? 'Se salta 1 tema que ya no está en el disco.' : `Se saltan ${n} temas que ya no están en el disco.`;
}

export function missingItemText(m: MissingItem): string {
  const n = m.count ?? 1;
  const count = n === 1 ? '1 tema' : `${n} temas`;
  if (m.reason === 'over_limit') return `${count}: ${MISSING_REASONS.over_limit}`;
  return `${count}: ${m.name || 'Entrada sin archivo'}: ${MISSING_REASONS[m.reason]}`;
}

export function missingReasons(items: MissingItem[] | undefined): Record<string, number> {
  const out: Record<string, number> = {};
  for (const m of items ?? []) out[m.reason] = (out[m.reason] ?? 0) + (m.reason === 'over_limit' ? m.count ?? 1 : 1);
  return out;
}

export function playlistCountText(n: number): string {
  return n === 0 ? 'Sin playlists' : n === 1 ? '1 playlist' : `${n} playlists`;
}

export const UNREADABLE_TEXT = 'No se puede leer esta lista';

/** What a listing cut at its bound left out; the engine keeps the newest, but of VirtualDJ's lists (files with no age) the first. */
export function leftOutText(brand: PlaylistBrand, n: number): string {
  const more = n === 1 ? 'Hay 1 playlist más en esta biblioteca que no se muestra' : `Hay ${n} playlists más en esta biblioteca que no se muestran`;
  const shown = brand === 'virtualdj' ? 'las 2.000 primeras' : 'las 2.000 más recientes';
  return `${more}: se muestran ${shown}.`;
}

export function trackCountText(p: Playlist): string {
  if (p.unreadable) return UNREADABLE_TEXT;
  const base = p.tracks.length === 0 ? 'Sin temas en el disco' : p.tracks.length === 1 ? '1 tema' : `${p.tracks.length} temas`;
  return p.missing > 0 ? `${base} · faltan ${p.missing}` : base;
}
