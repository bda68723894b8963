// "Tracks fuera del set": duplicate groups with the variant in the set, and
// the tracks the generation or the mode left out, each insertable at the end
// of the set after a fit check. Each tab has a preview panel with the
// waveform player: the duplicates panel steps within one group, the
// left-out panel over the list.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { getState } from '../../app/store';
import { Modal } from '../../ui/Modal';
import { WaveformPlayer } from '../../ui/WaveformPlayer';
import { trackDisplayName } from '../../texts/failures';
import type { TrackLike } from '../../set/harmonic';
import { bpmText, energyText, fitWarnings, insertBlockReason, type DuplicateGroup, type LeftOutTrack } from '../../set/setViewLogic';
import { clampedSelection, neighbours, previewedVariant } from '../../set/previewPanels';
import { addTrack, replaceTrack } from '../../set/workingSet';
import { updateWorkingSet } from '../../set/sideActions';
import { isActive, type Playback } from './playback';

export const PANEL_BARS = 140;

interface Props {
  groups: DuplicateGroup[];
  left: LeftOutTrack[];
  playback: Playback;
  onClose: () => void;
  onSelect: (path: string) => void;
  onStatus: (text: string) => void;
}

interface Warning {
  path: string;
  reasons: string[];
  /** Where "Al set" was pressed: under the row, or in the preview panel. */
  where: 'row' | 'panel';
}

const danceOf = (path: unknown): unknown => getState().analyzedTracks.find((t) => t.path === path)?.danceability;
const codeText = (c: unknown): string => (typeof c === 'string' && c ? c : '?');

export function OutOfSetDialog({ groups, left, playback, onClose, onSelect, onStatus }: Props) {
  const [tab, setTab] = useState<'dupes' | 'left'>(groups.length > 0 ? 'dupes' : 'left');
  const [chosenVariant, setChosenVariant] = useState<string | null>(null);
  const [leftIndex, setLeftIndex] = useState<number | null>(null);
  const [warning, setWarning] = useState<Warning | null>(null);
  const inSet = new Set(getState().workingSet.tracks.map((t) => t.path));

  const playing = (path: string) => playback.path === path && playback.playing;
  // Previous/next play the neighbour; one that already plays goes on.
  const start = (path: string) => {
    if (!isActive(playback, path)) playback.toggle(path);
  };

  const previewed = previewedVariant(groups, chosenVariant, inSet);
  const chooseVariant = (path: string, play: boolean) => {
    setChosenVariant(path);
    if (play) playback.toggle(path);
  };
  const useVariant = (group: DuplicateGroup, variant: TrackLike) => {
    const current = group.variants.find((v) => inSet.has(v.path));
    if (current) {
      if (playback.path === current.path) playback.stop();
      updateWorkingSet((w) => replaceTrack(w, current.path, variant));
    } else updateWorkingSet((w) => addTrack(w, variant));
    setChosenVariant(String(variant.path));
    onSelect(String(variant.path));
  };

  const leftSelected = clampedSelection(leftIndex, left.length);
  const selectedLeft = leftSelected === null ? null : left[leftSelected];
  // The track leaves the list; the selection stays at its index, so the
  // panel shows the track that took its place.
  const append = (track: TrackLike, index: number) => {
    updateWorkingSet((w) => addTrack(w, track));
    setWarning(null);
    setLeftIndex(index);
    onSelect(String(track.path));
    onStatus('Añadido al final del set');
  };
  const askAdd = (track: TrackLike, index: number, where: Warning['where']) => {
    setLeftIndex(index);
    const reasons = fitWarnings(track, getState().workingSet.tracks, danceOf(track.path));
    if (reasons.length === 0) append(track, index);
    else setWarning({ path: String(track.path), reasons, where });
  };
  const fitWarning = (l: LeftOutTrack, index: number, where: Warning['where']) =>
    warning?.path === String(l.track.path) && warning.where === where ? (
      <div class="fit-warning" role="alert">
        <strong>Este track no encaja con el set</strong>
        <ul>
          {warning.reasons.map((r) => (
            <li key={r}>{r}</li>
          ))}
        </ul>
        <div class="row">
          <button type="button" class="btn btn-primary" onClick={() => append(l.track, index)}>
            Añadir al final igualmente
          </button>
          <button type="button" class="btn" onClick={() => setWarning(null)}>
            Cancelar
          </button>
        </div>
      </div>
    ) : null;

  const variantSteps = previewed ? neighbours(previewed.index, previewed.group.variants.length) : null;
  const leftSteps = neighbours(leftSelected ?? -1, left.length);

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
        <div role="tabpanel" class="out-columns">
          <div class="out-lists">
            {groups.length === 0 && <p class="muted">No hay duplicados para revisar.</p>}
            {groups.map((g, gi) => {
              const inCount = g.variants.filter((v) => inSet.has(v.path)).length;
              return (
                <section key={gi} class="step">
                  <h3>
                    {g.title} <span class="badge">{g.variants.length}</span>
                  </h3>
                  <p class="muted small">
                    {g.variants.length} versiones detectadas · {inCount > 0 ? '1 en el set' : 'ninguna en el set'}
                  </p>
                  <ul class="out-list">
                    {g.variants.map((v) => {
                      const here = inSet.has(v.path);
                      const reason = insertBlockReason(v);
                      const shown = previewed?.variant.path === v.path;
                      return (
                        <li key={v.path} class={`out-row${shown ? ' selected' : ''}`} aria-current={shown ? 'true' : undefined} onClick={() => chooseVariant(v.path, false)}>
                          <button
                            type="button"
                            class="icon-btn"
                            aria-label={`Reproducir ${trackDisplayName(v.path)}`}
                            onClick={(ev) => {
                              ev.stopPropagation();
                              chooseVariant(v.path, true);
                            }}
                          >
                            {playing(v.path) ? '■' : '▶'}
                          </button>
                          <span class="name">{trackDisplayName(v.path)}</span>
                          <span>{bpmText(v.bpm)}</span>
                          <span>{codeText(v.camelot)}</span>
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
          <PreviewPanel
            path={previewed?.variant.path ?? null}
            empty="Selecciona una versión"
            context={previewed ? previewed.group.canonicalTitle ?? 'Grupo de duplicados' : ''}
            playback={playback}
            previous={variantSteps?.previous ?? null}
            next={variantSteps?.next ?? null}
            onStep={(i) => {
              if (!previewed) return;
              const path = previewed.group.variants[i].path;
              setChosenVariant(path);
              start(path);
            }}
          >
            {previewed && (
              <>
                <dl class="preview-figures">
                  <div>
                    <dt>BPM</dt>
                    <dd>{typeof previewed.variant.bpm === 'number' && previewed.variant.bpm > 0 ? bpmText(previewed.variant.bpm) : '--'}</dd>
                  </div>
                  <div>
                    <dt>KEY</dt>
                    <dd>{codeText(previewed.variant.camelot)}</dd>
                  </div>
                  <div>
                    <dt>ENERGÍA</dt>
                    <dd>{typeof previewed.variant.energy === 'number' ? energyText(previewed.variant.energy) : '?'}</dd>
                  </div>
                </dl>
                <VariantAction here={inSet.has(previewed.variant.path)} reason={insertBlockReason(previewed.variant)} onUse={() => useVariant(previewed.group, previewed.variant)} />
              </>
            )}
          </PreviewPanel>
        </div>
      )}
      {tab === 'left' && (
        <div role="tabpanel" class="out-columns">
          <div class="out-lists">
            {left.length === 0 && <p class="muted">Todos los tracks útiles están dentro del set.</p>}
            <ul class="out-list">
              {left.map((l, i) => {
                const path = String(l.track.path ?? '');
                const reason = insertBlockReason(l.track);
                const shown = leftSelected === i;
                return (
                  <li key={path} class={`out-row${shown ? ' selected' : ''}`} aria-current={shown ? 'true' : undefined} onClick={() => setLeftIndex(i)}>
                    <span class="chip" aria-label={l.kind === 'rejected' ? 'Rechazado' : 'Fuera por el modo'}>{l.kind === 'rejected' ? '✕' : '◌'}</span>
                    <button
                      type="button"
                      class="icon-btn"
                      aria-label={`Reproducir ${trackDisplayName(path)}`}
                      onClick={(ev) => {
                        ev.stopPropagation();
                        setLeftIndex(i);
                        playback.toggle(path);
                      }}
                    >
                      {playing(path) ? '■' : '▶'}
                    </button>
                    <span class="name">
                      {trackDisplayName(path)}
                      <br />
                      <span class="muted small">{l.reason}</span>
                    </span>
                    <span>{bpmText(l.track.bpm)}</span>
                    <span>{codeText(l.track.camelot)}</span>
                    <span>{typeof l.track.energy === 'number' ? energyText(l.track.energy) : '?'}</span>
                    <button
                      type="button"
                      class="btn"
                      disabled={reason !== null}
                      title={reason ?? undefined}
                      onClick={(ev) => {
                        ev.stopPropagation();
                        askAdd(l.track, i, 'row');
                      }}
                    >
                      Al set
                    </button>
                    {fitWarning(l, i, 'row')}
                  </li>
                );
              })}
            </ul>
          </div>
          <PreviewPanel
            path={selectedLeft ? String(selectedLeft.track.path ?? '') : null}
            empty="Selecciona un track"
            context={selectedLeft?.reason ?? ''}
            playback={playback}
            previous={leftSteps.previous}
            next={leftSteps.next}
            onStep={(i) => {
              setLeftIndex(i);
              start(String(left[i].track.path ?? ''));
            }}
          >
            {selectedLeft && leftSelected !== null && (
              <>
                <button
                  type="button"
                  class="btn btn-primary"
                  disabled={insertBlockReason(selectedLeft.track) !== null}
                  title={insertBlockReason(selectedLeft.track) ?? undefined}
                  onClick={() => askAdd(selectedLeft.track, leftSelected, 'panel')}
                >
                  Al set
                </button>
                {fitWarning(selectedLeft, leftSelected, 'panel')}
              </>
            )}
          </PreviewPanel>
        </div>
      )}
    </Modal>
  );
}

function VariantAction({ here, reason, onUse }: { here: boolean; reason: string | null; onUse: () => void }) {
  if (here)
    return (
      <button type="button" class="btn" disabled>
        Esta versión ya está en el set
      </button>
    );
  return (
    <button type="button" class="btn btn-primary" disabled={reason !== null} title={reason ?? undefined} onClick={onUse}>
      Usar esta versión
    </button>
  );
}

/** The preview panel: the track's name and context, the waveform player and the panel's actions. */
function PreviewPanel(p: {
  path: string | null;
  empty: string;
  context: string;
  playback: Playback;
  previous: number | null;
  next: number | null;
  onStep: (index: number) => void;
  children: ComponentChildren;
}) {
  const { playback, path } = p;
  const mine = path !== null && playback.path === path;
  return (
    <section class="preview-panel" aria-label="PREESCUCHA">
      <p class="eyebrow">PREESCUCHA</p>
      {path === null ? (
        <p class="muted">{p.empty}</p>
      ) : (
        <>
          <p class="muted small">{p.context}</p>
          <strong class="preview-name" title={path}>
            {trackDisplayName(path)}
          </strong>
          <WaveformPlayer
            path={path}
            playing={mine && playback.playing}
            time={mine ? playback.time : 0}
            duration={mine ? playback.duration : 0}
            onToggle={() => playback.playPause(path)}
            onPrevious={() => p.previous !== null && p.onStep(p.previous)}
            onNext={() => p.next !== null && p.onStep(p.next)}
            previousDisabled={p.previous === null}
            nextDisabled={p.next === null}
            onSeek={(t) => mine && playback.seek(t)}
            bars={PANEL_BARS}
            layout="wide"
          />
          {p.children}
        </>
      )}
    </section>
  );
}
