// The deck below the timeline: the waveform player for the selected entry,
// previous/next over the set, and the entry's BPM, key and energy.
import { keyColour } from '../../texts/failures';
import { bpmText, energyText } from '../../set/setViewLogic';
import type { SetEntry } from '../../set/workingSet';
import { WaveformPlayer } from '../../ui/WaveformPlayer';
import { isActive, type Playback } from './playback';

export const DECK_BARS = 96;
const NO_KEY_COLOUR = '#7EAADA';

interface Props {
  entries: SetEntry[];
  /** Index of the selected entry, -1 without one. */
  selected: number;
  playback: Playback;
  /** Selects the entry at the index and plays it (or stops it when it plays). */
  playAt: (index: number) => void;
  /** Selects the entry at the index and plays, pauses or resumes it. */
  playPauseAt: (index: number) => void;
  /** Selects the entry at the index. */
  selectAt: (index: number) => void;
}

export function Deck({ entries, selected, playback, playAt, playPauseAt, selectAt }: Props) {
  const e = selected >= 0 ? entries[selected] ?? null : null;
  const mine = !!e && playback.path === e.path;
  const energy = e && typeof e.energy === 'number' && Number.isFinite(e.energy) ? e.energy : null;
  const lit = energy === null ? 0 : Math.max(0, Math.min(10, Math.round(energy)));
  const code = e && typeof e.camelot === 'string' ? e.camelot : '';
  // Previous/next select the neighbour and play it; one that already plays goes on.
  const step = (i: number) => {
    const t = entries[i];
    if (t && isActive(playback, t.path)) selectAt(i);
    else playAt(i);
  };
  return (
    <section class="deck" aria-label="Reproductor de vista previa">
      <WaveformPlayer
        path={e?.path ?? null}
        playing={mine && playback.playing}
        time={mine ? playback.time : 0}
        duration={mine ? playback.duration : 0}
        onToggle={() => playPauseAt(e ? selected : 0)}
        onPrevious={() => step(selected - 1)}
        onNext={() => step(selected + 1)}
        previousDisabled={selected <= 0}
        nextDisabled={selected < 0 || selected >= entries.length - 1}
        onSeek={(t) => mine && playback.seek(t)}
        bars={DECK_BARS}
        layout="deck"
      />
      <div class="deck-pills">
        <span class="pill">
          BPM <strong>{e ? bpmText(e.bpm) : '--'}</strong>
        </span>
        <span class="pill">
          KEY <strong style={{ color: code ? keyColour(code) : NO_KEY_COLOUR }}>{code || '--'}</strong>
        </span>
        <span class="pill">
          ENERGÍA <strong>{energy === null ? '—' : energyText(energy)}</strong>
          <span class="energy-dots" aria-hidden="true">
            {Array.from({ length: 10 }, (_, i) => (
              <i key={i} class={i < lit ? 'lit' : ''} />
            ))}
          </span>
        </span>
      </div>
    </section>
  );
}
