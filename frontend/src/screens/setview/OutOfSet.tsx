// "Tracks fuera del set": duplicate groups with the variant in the set, and
// the tracks the generation or the mode left out, each insertable at the end
// of the set after a fit check.
import { useState } from 'preact/hooks';
import { getState } from '../../app/store';
import { Modal } from '../../ui/Modal';
import { trackDisplayName } from '../../texts/failures';
import type { TrackLike } from '../../set/harmonic';
import { bpmText, energyText, fitWarnings, insertBlockReason, type DuplicateGroup, type LeftOutTrack } from '../../set/setViewLogic';
import { addTrack, replaceTrack } from '../../set/workingSet';
import { updateWorkingSet } from '../../set/sideActions';
import type { Playback } from './playback';

interface Props {
  groups: DuplicateGroup[];
  left: LeftOutTrack[];
  playback: Playback;
  onClose: () => void;
  onSelect: (path: string) => void;
  onStatus: (text: string) => void;
}

const danceOf = (path: unknown): unknown => getState().analyzedTracks.find((t) => t.path === path)?.danceability;

export function OutOfSetDialog({ groups, left, playback, onClose, onSelect, onStatus }: Props) {
  const [tab, setTab] = useState<'dupes' | 'left'>(groups.length > 0 ? 'dupes' : 'left');
  const [chosen, setChosen] = useState(0);
  const [warning, setWarning] = useState<{ path: string; reasons: string[] } | null>(null);
  const inSet = new Set(getState().workingSet.tracks.map((t) => t.path));

  const append = (track: TrackLike) => {
    updateWorkingSet((w) => addTrack(w, track));
    setWarning(null);
    onSelect(String(track.path));
    onStatus('Añadido al final del set');
    setChosen((i) => Math.max(0, Math.min(i, left.length - 2)));
  };

  const askAdd = (track: TrackLike) => {
    const reasons = fitWarnings(track, getState().workingSet.tracks, danceOf(track.path));
    if (reasons.length === 0) append(track);
    else setWarning({ path: String(track.path), reasons });
  };

  const useVariant = (group: DuplicateGroup, variant: TrackLike) => {
    const current = group.variants.find((v) => inSet.has(v.path));
    if (current) {
      if (playback.path === current.path) playback.stop();
      updateWorkingSet((w) => replaceTrack(w, current.path, variant));
    } else updateWorkingSet((w) => addTrack(w, variant));
    onSelect(String(variant.path));
  };

  const selectedLeft = left[Math.min(chosen, left.length - 1)];

  return (
    <Modal title="Tracks fuera del set" size="xl" onClose={onClose}>
      <p class="eyebrow">REVISIÓN DEL ALGORITMO</p>
      <p class="muted">Duplicados descartados y canciones que no encajaron en el flow armónico. Puedes añadirlas a mano: entran al final del set.</p>
      <div class="tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'dupes'} onClick={() => setTab('dupes')}>
          Duplicados ({groups.length})
        </button>
        <button type="button" role="tab" aria-selected={tab === 'left'} onClick={() => setTab('left')}>
          No entraron al set ({left.length})
        </button>
      </div>
      {tab === 'dupes' && (
        <div role="tabpanel">
          {groups.length === 0 && <p class="muted">No hay duplicados para revisar.</p>}
          {groups.map((g, gi) => {
            const inCount = g.variants.filter((v) => inSet.has(v.path)).length;
            return (
              <section key={gi} class="step">
                <h3>{g.title}</h3>
                <p class="muted small">
                  {g.variants.length} versiones detectadas · {inCount > 0 ? '1 en el set' : 'ninguna en el set'}
                </p>
                <ul class="out-list">
                  {g.variants.map((v) => {
                    const here = inSet.has(v.path);
                    const reason = insertBlockReason(v);
                    return (
                      <li key={v.path} class="out-row">
                        <button type="button" class="icon-btn" aria-label={`Reproducir ${trackDisplayName(v.path)}`} onClick={() => playback.toggle(v.path)}>
                          {playback.path === v.path && playback.playing ? '■' : '▶'}
                        </button>
                        <span class="name">{trackDisplayName(v.path)}</span>
                        <span>{bpmText(v.bpm)}</span>
                        <span>{typeof v.camelot === 'string' && v.camelot ? v.camelot : '?'}</span>
                        <span>E:{typeof v.energy === 'number' ? energyText(v.energy) : '?'}</span>
                        {v.is_extended && <span class="chip">Extended</span>}
                        <span class="chip">{here ? 'EN EL SET' : 'DUPLICADO'}</span>
                        <button type="button" class="btn" disabled={here || reason !== null} title={reason ?? undefined} onClick={() => useVariant(g, v)}>
                          {here ? 'Actual' : 'Usar esta'}
                        </button>
                      </li>
                    );
                  })}
                </ul>
              </section>
            );
          })}
        </div>
      )}
      {tab === 'left' && (
        <div role="tabpanel">
          {left.length === 0 && <p class="muted">Todos los tracks útiles están dentro del set.</p>}
          <ul class="out-list">
            {left.map((l, i) => {
              const path = String(l.track.path ?? '');
              const reason = insertBlockReason(l.track);
              return (
                <li key={path} class={`out-row${selectedLeft === l ? ' selected' : ''}`} onClick={() => setChosen(i)}>
                  <span class="chip" aria-label={l.kind === 'rejected' ? 'Rechazado' : 'Fuera por el modo'}>{l.kind === 'rejected' ? '✕' : '◌'}</span>
                  <button type="button" class="icon-btn" aria-label={`Reproducir ${trackDisplayName(path)}`} onClick={() => playback.toggle(path)}>
                    {playback.path === path && playback.playing ? '■' : '▶'}
                  </button>
                  <span class="name">
                    {trackDisplayName(path)}
                    <br />
                    <span class="muted small">{l.reason}</span>
                  </span>
                  <span>{bpmText(l.track.bpm)}</span>
                  <span>{typeof l.track.camelot === 'string' && l.track.camelot ? l.track.camelot : '?'}</span>
                  <span>{typeof l.track.energy === 'number' ? energyText(l.track.energy) : '?'}</span>
                  <button type="button" class="btn" disabled={reason !== null} title={reason ?? undefined} onClick={() => askAdd(l.track)}>
                    Al set
                  </button>
                  {warning?.path === path && (
                    <div class="fit-warning" role="alert">
                      <strong>Este track no encaja con el set</strong>
                      <ul>
                        {warning.reasons.map((r) => (
                          <li key={r}>{r}</li>
                        ))}
                      </ul>
                      <div class="row">
                        <button type="button" class="btn btn-primary" onClick={() => append(l.track)}>
                          Añadir al final igualmente
                        </button>
                        <button type="button" class="btn" onClick={() => setWarning(null)}>
                          Cancelar
                        </button>
                      </div>
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </Modal>
  );
}
