// Audio preview of one track at a time: a second play of the same track
// stops it; long tracks start at 15 s.
import { useEffect, useRef, useState } from 'preact/hooks';
import { audioAssetUrl } from '../bridge/platform';

export interface PreviewState {
  path: string | null;
  loading: boolean;
  playing: boolean;
  time: number;
  duration: number;
  error: string | null;
}

const IDLE: PreviewState = { path: null, loading: false, playing: false, time: 0, duration: 0, error: null };
export const MEDIA_ERROR = 'No se pudo reproducir este archivo. Puedes corregir su BPM igualmente.';
export const START_ERROR = 'No se pudo reproducir este archivo. Comprueba que sigue en su carpeta.';

export function useAudioPreview() {
  const [state, setState] = useState<PreviewState>(IDLE);
  const audio = useRef<HTMLAudioElement | null>(null);
  const token = useRef(0);
  const current = useRef(state);
  current.current = state;

  const release = () => {
    const a = audio.current;
    audio.current = null;
    if (a) {
      a.pause();
      a.removeAttribute('src');
      a.load();
    }
  };
  const stop = () => {
    token.current++;
    release();
    setState(IDLE);
  };

  const play = async (path: string) => {
    const s = current.current;
    if (s.path === path && (s.playing || s.loading)) {
      stop();
      return;
    }
    release();
    const mine = ++token.current;
    setState({ ...IDLE, path, loading: true });
    try {
      const url = await audioAssetUrl(path);
      if (mine !== token.current) return;
      const a = new Audio();
      a.volume = 0.7;
      a.preload = 'metadata';
      audio.current = a;
      a.addEventListener('loadedmetadata', () => {
        if (a.duration > 30) a.currentTime = 15;
        setState((p) => (mine === token.current ? { ...p, duration: a.duration } : p));
      });
      a.addEventListener('timeupdate', () => setState((p) => (mine === token.current ? { ...p, time: a.currentTime, duration: a.duration || p.duration } : p)));
      a.addEventListener('ended', () => mine === token.current && stop());
      a.addEventListener('error', () => {
        if (mine !== token.current) return;
        release();
        setState({ ...IDLE, path, error: MEDIA_ERROR });
      });
      a.src = url;
      await a.play();
      if (mine === token.current) setState((p) => ({ ...p, loading: false, playing: true }));
    } catch {
      if (mine !== token.current) return;
      release();
      setState({ ...IDLE, path, error: START_ERROR });
    }
  };

  const seek = (seconds: number) => {
    const a = audio.current;
    if (!a) return;
    const d = Number.isFinite(a.duration) ? a.duration : current.current.duration;
    a.currentTime = Math.min(Math.max(0, seconds), d || 0);
    setState((p) => ({ ...p, time: a.currentTime }));
  };

  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (a.paused) {
      a.play().then(() => setState((p) => ({ ...p, playing: true }))).catch(() => {});
    } else {
      a.pause();
      setState((p) => ({ ...p, playing: false }));
    }
  };

  useEffect(() => () => {
    token.current++;
    release();
  }, []);

  return { state, play, stop, seek, toggle };
}

/** Minutes ":" two-digit seconds; "0:00" for invalid or negative times. */
export function clockText(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '0:00';
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
