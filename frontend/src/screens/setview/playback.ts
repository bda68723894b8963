// One audio element for the set view: play, pause and resume where it
// paused, stop, a retry of a first refused start, a bounded wait for the
// start, and the error toast of a file the preview cannot play.
import { useEffect, useRef, useState } from 'preact/hooks';
import { pushToast } from '../../app/actions';
import { audioAssetUrl, fromMediaOrigin } from '../../bridge/platform';
import { trackDisplayName } from '../../texts/failures';
import {
  FILE_GONE_HINT,
  NO_PERMISSION_HINT,
  StartTimeout,
  fileIsGone,
  fileIsNotPermitted,
  releaseAudio,
  startWithin,
} from '../../ui/audioPreview';

export interface PlaybackState {
  path: string | null;
  playing: boolean;
  loading: boolean;
  /** Paused by its player: the element keeps its place for a resume. */
  paused: boolean;
  time: number;
  duration: number;
}

export interface Playback extends PlaybackState {
  /** A row's play button: stops the track that loads or plays, resumes the paused one, else plays `path`. */
  toggle: (path: string) => void;
  /** A player's "Reproducir"/"Pausar": pauses the track that plays, resumes the paused one, lets a loading one load, else plays `path`. */
  playPause: (path: string) => void;
  stop: () => void;
  seek: (t: number) => void;
}

const IDLE: PlaybackState = { path: null, playing: false, loading: false, paused: false, time: 0, duration: 0 };

// The media types of each kind of file the preview accepts. Media backends
// know a kind under different names (WebKitGTK answers "" for 'audio/aiff'
// and "maybe" for 'audio/x-aiff'), so each kind lists every name in use.
const MEDIA_TYPES: Record<string, readonly string[]> = {
  mp3: ['audio/mpeg', 'audio/mp3'],
  wav: ['audio/wav', 'audio/x-wav', 'audio/wave'],
  m4a: ['audio/mp4', 'audio/x-m4a'],
  flac: ['audio/flac', 'audio/x-flac'],
  ogg: ['audio/ogg', 'application/ogg'],
  aif: ['audio/aiff', 'audio/x-aiff'],
  aiff: ['audio/aiff', 'audio/x-aiff'],
};

/** Whether the web view's media backend can play `type` at all. */
const backendPlays = (type: string): boolean => new Audio().canPlayType(type) !== '';

/**
 * The toast of a preview that cannot play. When the shell checked the file
 * and serves it (`checked`) and the media element calls the source
 * unsupported, the media backend is asked whether it plays that kind of file
 * under any of its names: if not, the preview lacks its decoder; if so, the
 * file itself is at fault.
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
    const types = MEDIA_TYPES[kind.toLowerCase()];
    if (!types || !types.some(plays))
      return `No se pudo reproducir "${name}": la vista previa no tiene un decodificador para los archivos ${kind.toUpperCase() || 'de este tipo'}.`;
  }
  return `No se pudo reproducir "${name}". El archivo puede estar dañado o en un formato que la vista previa no soporta.`;
}

/** The toast of a track whose file is no longer where it was analysed. */
export const missingFileText = (path: string): string =>
  `No se pudo reproducir "${trackDisplayName(path)}": no se encuentra el archivo. ${FILE_GONE_HINT}`;

/** The toast of a track whose file is there but the DJ's account may not read (or enter its folder). */
export const notPermittedText = (path: string): string =>
  `No se pudo reproducir "${trackDisplayName(path)}": tu cuenta no tiene permiso para leer el archivo. ${NO_PERMISSION_HINT}`;

/** The toast of a preview whose file the program could not prepare (`prepare_audio_asset` failed). */
export const preparedFailureText = (path: string, error: unknown): string =>
  fileIsGone(error) ? missingFileText(path) : fileIsNotPermitted(error) ? notPermittedText(path) : playbackFailureText(path);

/** The toast of a preview that did not start in time. */
export const slowStartText = (path: string): string =>
  `No se pudo reproducir "${trackDisplayName(path)}": la vista previa no arrancó a tiempo. Prueba de nuevo.`;

/** Whether `path` is loading or playing: pressing its play button again stops it. */
export const isActive = (p: Playback, path: string): boolean => p.path === path && (p.playing || p.loading);

export function usePlayback(): Playback {
  // The element of the current request and the address it plays.
  const audio = useRef<{ el: HTMLAudioElement; url: string } | null>(null);
  const request = useRef(0);
  const [state, setShown] = useState<PlaybackState>(IDLE);
  // The state as of the last change, for presses that come before a render.
  const now = useRef(state);
  const update = (next: PlaybackState | ((s: PlaybackState) => PlaybackState)) => {
    now.current = typeof next === 'function' ? next(now.current) : next;
    setShown(now.current);
  };

  const stop = () => {
    request.current += 1;
    releaseAudio(audio.current?.el);
    audio.current = null;
    update(IDLE);
  };

  useEffect(() => stop, []);

  const fail = (ticket: number, text: string) => {
    if (request.current !== ticket) return;
    stop();
    pushToast('error', text);
  };

  // Plays the current element; a refusal, a media error or no start within
  // the limit stops it with the toast that says why.
  const run = async (ticket: number, path: string) => {
    const current = audio.current;
    if (!current) return;
    const { el, url } = current;
    try {
      await startWithin(el, () => request.current === ticket);
      if (request.current === ticket) update((s) => ({ ...s, playing: true, loading: false, paused: false }));
    } catch (e) {
      fail(ticket, e instanceof StartTimeout ? slowStartText(path) : playbackFailureText(path, el.error, fromMediaOrigin(url)));
    }
  };

  const start = async (path: string) => {
    stop();
    const ticket = request.current;
    update({ ...IDLE, path, loading: true });
    let url: string;
    try {
      url = await audioAssetUrl(path);
    } catch (e) {
      fail(ticket, preparedFailureText(path, e));
      return;
    }
    if (request.current !== ticket) return;
    const el = new Audio();
    el.preload = 'metadata';
    el.volume = 0.7;
    el.src = url;
    audio.current = { el, url };
    el.ontimeupdate = () => request.current === ticket && update((s) => ({ ...s, time: el.currentTime }));
    el.onloadedmetadata = () => request.current === ticket && update((s) => ({ ...s, duration: el.duration || 0 }));
    el.onended = () => request.current === ticket && stop();
    el.onerror = () => fail(ticket, playbackFailureText(path, el.error, fromMediaOrigin(url)));
    await run(ticket, path);
  };

  const pause = () => {
    const el = audio.current?.el;
    if (!el) return;
    el.pause();
    update((s) => ({ ...s, playing: false, paused: true, time: el.currentTime }));
  };

  const resume = (path: string) => {
    update((s) => ({ ...s, paused: false, loading: true }));
    void run(request.current, path);
  };

  const toggle = (path: string) => {
    const s = now.current;
    if (s.path === path && (s.playing || s.loading)) stop();
    else if (s.path === path && s.paused) resume(path);
    else void start(path);
  };

  const playPause = (path: string) => {
    const s = now.current;
    if (s.path !== path) void start(path);
    else if (s.playing) pause();
    else if (s.paused) resume(path);
  };

  const seek = (t: number) => {
    const el = audio.current?.el;
    if (!el) return;
    const d = Number.isFinite(el.duration) ? el.duration : now.current.duration;
    const to = Math.min(Math.max(0, t), d || 0);
    el.currentTime = to;
    update((s) => ({ ...s, time: to }));
  };

  return { ...state, toggle, playPause, stop, seek };
}
