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

// The media types of the kinds of file the preview accepts.
const MEDIA_TYPES: Record<string, string> = {
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  m4a: 'audio/mp4',
  flac: 'audio/flac',
  ogg: 'audio/ogg',
  aif: 'audio/aiff',
  aiff: 'audio/aiff',
};

/** Whether the web view's media backend can play `type` at all. */
const backendPlays = (type: string): boolean => new Audio().canPlayType(type) !== '';

/**
 * The toast of a preview that cannot play. When the shell checked the file
 * and serves it (`checked`) and the media element calls the source
 * unsupported, the media backend is asked whether it plays that kind of file
 * at all: if not, the preview lacks its decoder; if so, the file itself is at
 * fault.
 */
export function playbackFailureText(
  path: string,
  error?: MediaError | null,
  checked = false,
  plays: (type: string) => boolean = backendPlays,
): string {
  const name = trackDisplayName(path);
  if (checked && error?.code === 4) {
    const dot = path.lastIndexOf('.');
    const kind = dot > path.replace(/\\/g, '/').lastIndexOf('/') ? path.slice(dot + 1) : '';
    const type = MEDIA_TYPES[kind.toLowerCase()];
    if (!type || !plays(type))
      return `No se pudo reproducir "${name}": la vista previa no tiene un decodificador para los archivos ${kind.toUpperCase() || 'de este tipo'}.`;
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
