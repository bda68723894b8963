// The DJ playlist picker: the four programs' playlists, chosen from one
// program at a time and combined into the playlist source.
import { useEffect, useState } from 'preact/hooks';
import { logDiagnosticEvent } from '../../bridge/diagnostics';
import { invoke } from '../../bridge/invoke';
import { changeInput, resetProject } from '../../app/project';
import { getState } from '../../app/store';
import type { PlaylistSource } from '../../app/types';
import { Modal } from '../../ui/Modal';
import { PROGRAM_NAMES, statusLabel } from '../../state/connectors';
import {
  PLAYLIST_BRANDS,
  combinePlaylists,
  fullLabel,
  groupPlaylists,
  leftOutText,
  missingReasons,
  parsePlaylistAnswer,
  playlistCountText,
  trackCountText,
  type Playlist,
  type PlaylistBrand,
  type PlaylistList,
} from '../../state/playlists';
import { shownText } from '../../texts/shown';

export { skippedLine, missingItemText } from '../../state/playlists';

const ORDER: PlaylistBrand[] = ['rekordbox', 'serato', 'virtualdj', 'djay'];
const SETTINGS_BRAND = { rekordbox: 'rekordbox', virtualdj: 'virtualDj', serato: 'serato', djay: 'djay' } as const;

let cache: PlaylistList[] | null = null;
let inFlight: Promise<PlaylistList[]> | null = null;

export function fetchPlaylists(): Promise<PlaylistList[]> {
  if (inFlight) return inFlight;
  inFlight = invoke('list_dj_playlists', { brands: [...PLAYLIST_BRANDS] })
    .then((answer) => {
      const lists = parsePlaylistAnswer(answer);
      if (JSON.stringify(lists) !== JSON.stringify(cache)) cache = lists;
      return cache as PlaylistList[];
    })
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}

export function prefetchPlaylists(): void {
  if (!cache && !inFlight) fetchPlaylists().catch(() => {});
}

/** Hands the combined playlists to the shell and turns the settings to that program. */
export function choosePlaylists(chosen: Playlist[]): boolean {
  const source = combinePlaylists(chosen);
  if (!source) return false;
  resetProject(source.folder, true, source as PlaylistSource);
  void logDiagnosticEvent('folder', 'playlist_selected', {
    brand: source.brand,
    playlistCount: source.count,
    trackCount: source.tracks.length,
    missing: source.missing,
    missingReasons: missingReasons(source.missingItems),
  });
  const program = SETTINGS_BRAND[source.brand];
  const energy = getState().input.settings.energySource;
  changeInput({
    trustTags: true,
    settings: {
      targetSoftware: program,
      bpmSource: program,
      keySource: program,
      preparationSource: energy === 'mixedInKey' ? 'mixedInKey' : 'djSoftware',
    },
  });
  return true;
}

function cardStatus(list: PlaylistList | undefined, loading: boolean, failed: boolean): string {
  if (loading) return 'Buscando…';
  if (failed) return 'Sin leer';
  if (!list || list.state === 'not_found') return 'No encontrado';
  if (list.state === 'error') return 'No se pudo leer';
  // A listing cut at its bound: how many it shows of how many there are.
  if (list.leftOut > 0) return `${list.playlists.length} de ${list.playlists.length + list.leftOut} playlists`;
  return playlistCountText(list.playlists.length);
}

function GroupTitle({ folder, brand }: { folder: string; brand: PlaylistBrand }) {
  if (!folder) return <strong>{PROGRAM_NAMES[brand]}</strong>;
  const i = folder.lastIndexOf(' / ');
  return (
    <span>
      {i >= 0 && <span class="muted">{shownText(folder.slice(0, i + 3))}</span>}
      <strong>{shownText(i >= 0 ? folder.slice(i + 3) : folder)}</strong>
    </span>
  );
}

export function PlaylistPicker({ onClose }: { onClose: () => void }) {
  const [lists, setLists] = useState<PlaylistList[] | null>(cache);
  const [loading, setLoading] = useState(!cache);
  const [refreshing, setRefreshing] = useState(!!cache);
  const [failed, setFailed] = useState(false);
  const [brand, setBrand] = useState<PlaylistBrand | null>(null);
  const [chosen, setChosen] = useState<Playlist[]>([]);
  const [open, setOpen] = useState<Set<string>>(new Set());

  const load = () => {
    if (!cache) setLoading(true);
    else setRefreshing(true);
    setFailed(false);
    fetchPlaylists()
      .then((result) => {
        setLists(result);
        setChosen((c) => c.filter((p) => result.some((l) => l.brand === p.brand && l.playlists.some((q) => q.id === p.id && q.tracks.length > 0))));
      })
      .catch(() => {
        if (!cache) setFailed(true);
      })
      .finally(() => {
        setLoading(false);
        setRefreshing(false);
      });
  };
  useEffect(load, []);

  const listOf = (b: PlaylistBrand) => lists?.find((l) => l.brand === b);
  const current = brand ? listOf(brand) : undefined;
  const groups = current ? groupPlaylists([...current.playlists, ...current.unreadable]) : [];
  const isChosen = (p: Playlist) => chosen.some((c) => c.brand === p.brand && c.id === p.id);

  const selectBrand = (b: PlaylistBrand) => {
    if (b === brand) return;
    setBrand(b);
    setChosen([]);
    const l = listOf(b);
    const g = groupPlaylists(l ? [...l.playlists, ...l.unreadable] : []);
    setOpen(new Set(g.length === 1 ? [g[0].folder] : []));
  };

  const toggle = (p: Playlist) => {
    if (p.tracks.length === 0) return;
    setChosen((c) => (isChosen(p) ? c.filter((x) => !(x.brand === p.brand && x.id === p.id)) : [...c, p]));
  };

  return (
    <Modal title="Desde tu programa DJ" size="lg" onClose={onClose}>
      <p class="muted">Elige una o varias playlists de un mismo programa. El set se arma solo con sus temas.</p>
      <div class="program-cards" role="group" aria-label="Programas DJ">
        {ORDER.map((b) => {
          const list = listOf(b);
          const disabled = !loading && !failed && (!list || list.state === 'not_found');
          return (
            <button
              key={b}
              type="button"
              class={`option program-card${disabled && lists ? ' missing' : ''}`}
              aria-pressed={brand === b}
              disabled={disabled || loading || failed}
              onClick={() => selectBrand(b)}
            >
              <strong>{PROGRAM_NAMES[b]}</strong>
              <span class="muted">{cardStatus(list, loading, failed)}</span>
            </button>
          );
        })}
      </div>
      <div class="playlist-area">
        {loading && <p class="muted">Leyendo tus playlists…</p>}
        {!loading && failed && (
          <div class="row">
            <p>No se pudieron leer las playlists. Reintenta.</p>
            <button type="button" class="btn" onClick={load}>
              Reintentar
            </button>
          </div>
        )}
        {!loading && !failed && !brand && <p class="muted">Elige tu programa para ver sus playlists</p>}
        {!loading && !failed && brand && (
          <>
            <h3>{PROGRAM_NAMES[brand]}</h3>
            {current?.state === 'error' && (
              <p class="notice notice-warning">{statusLabel({ state: 'error', code: current.code ?? 'io_error', track_count: null, retryable: false })}</p>
            )}
            {current && current.state !== 'error' && current.playlists.length === 0 && current.unreadable.length === 0 && <p class="muted">No hay playlists.</p>}
            {current && current.leftOut > 0 && <p class="notice notice-warning">{leftOutText(brand, current.leftOut)}</p>}
            {groups.map((g) => {
              const usable = g.playlists.filter((p) => p.tracks.length > 0);
              const chosenHere = g.playlists.filter(isChosen).length;
              const allChosen = usable.length > 0 && usable.every(isChosen);
              const isOpen = open.has(g.folder);
              return (
                <div class="pl-group" key={g.folder}>
                  <button
                    type="button"
                    class="pl-group-head"
                    aria-expanded={isOpen}
                    onClick={() => setOpen((o) => {
                      const n = new Set(o);
                      if (n.has(g.folder)) n.delete(g.folder);
                      else n.add(g.folder);
                      return n;
                    })}
                  >
                    <GroupTitle folder={g.folder} brand={brand} />
                    <span class="muted">{g.playlists.length}</span>
                    {chosenHere > 0 && <span class="chip">{chosenHere === 1 ? '1 elegida' : `${chosenHere} elegidas`}</span>}
                  </button>
                  {isOpen && (
                    <div class="pl-rows">
                      <button
                        type="button"
                        class="btn btn-ghost"
                        disabled={usable.length === 0}
                        onClick={() =>
                          setChosen((c) =>
                            allChosen ? c.filter((x) => !usable.some((u) => u.id === x.id)) : [...c, ...usable.filter((u) => !isChosen(u))],
                          )
                        }
                      >
                        {allChosen ? 'Quitar todas' : 'Elegir todas'}
                      </button>
                      {g.playlists.map((p) => (
                        <label key={p.id} class={`pl-row${p.tracks.length === 0 ? ' disabled' : ''}`} title={shownText(fullLabel(p))}>
                          <input type="checkbox" checked={isChosen(p)} disabled={p.tracks.length === 0} onChange={() => toggle(p)} />
                          <span class="pl-name">{shownText(p.name)}</span>
                          <span class="muted">{trackCountText(p)}</span>
                        </label>
                      ))}
                    </div>
                  )}
                </div>
              );
            })}
          </>
        )}
      </div>
      {!loading && lists && (
        <div class="modal-actions">
          {refreshing && <span class="muted">Actualizando…</span>}
          {chosen.length > 0 && <span class="muted">{`Solo se combinan playlists de ${PROGRAM_NAMES[chosen[0].brand]}.`}</span>}
          <button
            type="button"
            class="btn btn-primary"
            disabled={chosen.length === 0}
            onClick={() => {
              onClose();
              choosePlaylists(chosen);
            }}
          >
            {chosen.length > 1 ? `Usar ${chosen.length} playlists` : 'Usar playlist'}
          </button>
        </div>
      )}
    </Modal>
  );
}
