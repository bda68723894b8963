// The waveform player: peaks from `get_waveform` (inside the desktop program),
// the played part highlighted, click or range to seek, previous/next.
import { useEffect, useState } from 'preact/hooks';
import { invoke, isDemoMode, parseReply } from '../bridge/invoke';
import { clockText } from './audioPreview';

export const WAVEFORM_POINTS = 1536;
export const WAVEFORM_DELAY_MS = 350;
/** Bars of the empty outline shown while there are no peaks. */
export const DEFAULT_BARS = 80;

export function smoothPeaks(peaks: number[]): number[] {
  return peaks.map((p, i) => {
    const prev = peaks[i - 1] ?? p;
    const next = peaks[i + 1] ?? p;
    return (prev + 1.8 * p + next) / 3.8;
  });
}

export function cleanPeaks(reply: unknown): number[] | null {
  const r = parseReply<{ peaks?: unknown }>(reply);
  if (!r || !Array.isArray(r.peaks)) return null;
  const peaks = r.peaks.filter((p): p is number => typeof p === 'number' && Number.isFinite(p)).map((p) => Math.min(1, Math.max(0, p)));
  return peaks.length > 1 ? peaks : null;
}

export interface WaveformPlayerProps {
  path: string | null;
  playing: boolean;
  time: number;
  duration: number;
  onToggle: () => void;
  onPrevious?: () => void;
  onNext?: () => void;
  previousDisabled?: boolean;
  nextDisabled?: boolean;
  onSeek: (seconds: number) => void;
  /** Bars of the empty outline (the peaks set their own number). */
  bars?: number;
  layout?: 'stacked' | 'deck' | 'wide';
}

export function WaveformPlayer(p: WaveformPlayerProps) {
  const [peaks, setPeaks] = useState<number[] | null>(null);
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    setPeaks(null);
    if (!p.path || isDemoMode()) {
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    const timer = setTimeout(() => {
      invoke('get_waveform', { audioPath: p.path, points: WAVEFORM_POINTS })
        .then((reply) => live && setPeaks(cleanPeaks(reply)))
        .catch((error) => console.error('get_waveform:', error))
        .finally(() => live && setLoading(false));
    }, WAVEFORM_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [p.path]);

  const fraction = p.duration > 0 ? Math.min(1, Math.max(0, p.time / p.duration)) : 0;
  const onClick = (e: MouseEvent) => {
    const el = e.currentTarget as HTMLElement;
    const rect = el.getBoundingClientRect();
    const inner = rect.width - 24;
    if (inner <= 0 || p.duration <= 0) return;
    const f = Math.min(1, Math.max(0, (e.clientX - rect.left - 12) / inner));
    p.onSeek(f * p.duration);
  };
  const smoothed = peaks ? smoothPeaks(peaks) : null;
  const step = smoothed ? 1000 / smoothed.length : 0;
  const bars = Math.max(1, Math.round(p.bars ?? DEFAULT_BARS));

  return (
    <div class={`waveform-player layout-${p.layout ?? 'stacked'}`}>
      <div class="waveform" onClick={onClick} aria-hidden="true">
        {smoothed ? (
          <svg viewBox="0 0 1000 100" preserveAspectRatio="none">
            {smoothed.map((v, i) => {
              const h = Math.max(2, v * 42);
              return <rect key={i} x={i * step} y={50 - h} width={Math.max(step * 0.8, 0.5)} height={h * 2} class={i / smoothed.length <= fraction ? 'played' : ''} />;
            })}
          </svg>
        ) : (
          <>
            <svg class="waveform-outline" viewBox="0 0 1000 100" preserveAspectRatio="none">
              {Array.from({ length: bars }, (_, i) => (
                <rect key={i} x={(i * 1000) / bars} y={44} width={(1000 / bars) * 0.6} height={12} />
              ))}
            </svg>
            <span class="muted small">{!p.path ? 'Selecciona una pista' : loading ? 'Leyendo onda de audio…' : 'Forma de onda no disponible'}</span>
          </>
        )}
      </div>
      <input
        type="range"
        min={0}
        max={p.duration || 0}
        step={0.1}
        value={p.time}
        aria-label="Posición de reproducción"
        aria-valuetext={`${clockText(p.time)} de ${clockText(p.duration)}`}
        onInput={(e) => p.onSeek(Number((e.target as HTMLInputElement).value))}
      />
      <div class="row player-buttons">
        {p.onPrevious && (
          <button type="button" class="btn" aria-label="Pista anterior" disabled={p.previousDisabled} onClick={p.onPrevious}>
            ◀◀
          </button>
        )}
        <button type="button" class="btn" onClick={p.onToggle}>
          {p.playing ? 'Pausar' : 'Reproducir'}
        </button>
        {p.onNext && (
          <button type="button" class="btn" aria-label="Pista siguiente" disabled={p.nextDisabled} onClick={p.onNext}>
            ▶▶
          </button>
        )}
        <span class="muted small">{`${clockText(p.time)} / ${clockText(p.duration)}`}</span>
      </div>
    </div>
  );
}
