// One audio element for the set view: play, stop, a retry of a first
// refused start, and the error toast of a file the preview cannot play.
import { useEffect, useRef, useState } from 'preact/hooks';
import { pushToast } from '../../app/actions';
import { audioAssetUrl, fromMediaOrigin } from '../../bridge/platform';
import { trackDisplayName } from '../../texts/failures';

export interface Playback {
  path: string | null;
  playing: boolean;
  loading: boolean;
  time: number;
  duration: number;
  toggle: (path: string) => void;
  stop: () => void;
  seek: (t: number) => void;
}

/**
 * The toast of a preview that cannot play. When the shell checked the file
 * and serves it (`checked`), a source the media element calls unsupported
 * means the preview has no decoder for that kind of file.
 */
export function playbackFailureText(path: string, error?: MediaError | null, checked = false): string {
  const name = trackDisplayName(path);
  if (checked && error?.code === 4) {
    const dot = path.lastIndexOf('.');
    const kind = dot > path.replace(/\\/g, '/').lastIndexOf('/') ? path.slice(dot + 1).toUpperCase() : '';
    return `No se pudo reproducir "${name}": la vista previa no tiene un decodificador para los archivos ${kind || 'de este tipo'}.`;
  }
  return `No se pudo reproducir "${name}". El archivo puede estar dañado o en un formato que la vista previa no soporta.`;
}

/** Whether `path` is loading or playing: pressing its play button again stops it. */
export const isActive = (p: Playback, path: string): boolean => p.path === path && (p.playing || p.loading);

export function usePlayback(): Playback {
  const audio = useRef<HTMLAudioElement | null>(null);
  const request = useRef(0);
  const [state, setState] = useState({ path: null as string | null, playing: false, loading: false, time: 0, duration: 0 });

  const stop = () => {
    request.current += 1;
    audio.current?.pause();
    audio.current = null;
    setState({ path: null, playing: false, loading: false, time: 0, duration: 0 });
  };

  useEffect(() => stop, []);

  const toggle = async (path: string) => {
    if (state.path === path && (state.playing || state.loading)) {
      stop();
      return;
    }
    stop();
    const ticket = request.current;
    setState({ path, playing: false, loading: true, time: 0, duration: 0 });
    let url = '';
    const fail = (error?: MediaError | null) => {
      if (request.current !== ticket) return;
      stop();
      pushToast('error', playbackFailureText(path, error, fromMediaOrigin(url)));
    };
    try {
      url = await audioAssetUrl(path);
      if (request.current !== ticket) return;
      const el = new Audio();
      el.preload = 'metadata';
      el.volume = 0.7;
      el.src = url;
      audio.current = el;
      el.ontimeupdate = () => request.current === ticket && setState((s) => ({ ...s, time: el.currentTime }));
      el.onloadedmetadata = () => request.current === ticket && setState((s) => ({ ...s, duration: el.duration || 0 }));
      el.onended = () => request.current === ticket && stop();
      el.onerror = () => fail(el.error);
      try {
        await el.play();
      } catch {
        if (request.current !== ticket) return;
        await el.play();
      }
      if (request.current === ticket) setState((s) => ({ ...s, playing: true, loading: false }));
    } catch {
      fail(audio.current?.error);
    }
  };

  const seek = (t: number) => {
    if (audio.current) audio.current.currentTime = t;
  };

  return { ...state, toggle: (p) => void toggle(p), stop, seek };
}
