// Audio preview of one track at a time: a second play of the same track
// stops it; long tracks start at 15 s. Also the rules every preview of the
// page shares: how long a start may take, how an element is let go, and
// when a failure means that the file is no longer where it was analysed or
// that the DJ's account may not read it.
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

/**
 * Milliseconds a preview may take to start (both tries of a refused start
 * together) before it gives up and says so. The web view's first media
 * pipeline of a run starts in about 0.3 s on a loaded machine; an element
 * whose start never settles would otherwise leave the player silent at 0:00.
 */
export const START_LIMIT_MS = 8000;

/** What the DJ is told to check when the file is not where it was analysed. */
export const FILE_GONE_HINT = 'Comprueba que sigue en su carpeta.';
/** What the DJ is told to check when the account may not read the file. */
export const NO_PERMISSION_HINT = 'Comprueba los permisos del archivo y de su carpeta.';
export const MEDIA_ERROR = 'No se pudo reproducir este archivo. Puedes corregir su BPM igualmente.';
export const START_ERROR = `No se pudo reproducir este archivo. ${FILE_GONE_HINT}`;
export const NO_PERMISSION_ERROR = `No se pudo reproducir este archivo: tu cuenta no tiene permiso para leerlo. ${NO_PERMISSION_HINT}`;

const errorText = (error: unknown): string =>
  typeof error === 'string' ? error : error instanceof Error ? error.message : '';

/**
 * Whether a failure of `prepare_audio_asset` says that the file is not at
 * its path: the program could not read its metadata ("audio_metadata: " and
 * the system's reason, which may be in the system's language), as after the
 * file or its folder was moved, renamed or deleted, or its disk removed.
 */
export function fileIsGone(error: unknown): boolean {
  const text = errorText(error);
  return text === 'audio_metadata' || text.startsWith('audio_metadata:');
}

/**
 * Whether a failure of `prepare_audio_asset` says that the file is there but
 * the DJ's account may not read it, or may not enter its folder
 * ("audio_permission_denied: " and the system's reason).
 */
export function fileIsNotPermitted(error: unknown): boolean {
  const text = errorText(error);
  return text === 'audio_permission_denied' || text.startsWith('audio_permission_denied:');
}

/** The preview did not start within `START_LIMIT_MS`. */
export class StartTimeout extends Error {
  constructor() {
    super('preview_start_timeout');
  }
}

/**
 * Starts `el`; a refused first start is tried once more when `retry()` says
 * so. Resolves once it plays: its `play()` resolved, or it fired "playing",
 * or its position moves on as playback moves it (a resume after a seek in
 * WebKitGTK plays while its `play()` never settles and no "playing" comes).
 * Rejects with the refusal, or with a `StartTimeout` when it has not started
 * within `limitMs`. The caller lets go of an element that timed out
 * (`releaseAudio`), so a late start cannot play behind the failure it
 * reported.
 *
 * A new element is asked to play only once it has read its file's header
 * (its metadata) or failed to. WebKitGTK turns on its on-disk buffering at
 * every `play()`, and a load that has not yet found its kind of file then
 * reads the file through it, in pull mode; GStreamer's AIFF demuxer sends
 * its first data there before its output is linked, the error is lost, and
 * the start never begins (often, on a busy machine). A load that has found
 * its kind of file by the `play()` goes on streaming it instead.
 */
export function startWithin(el: HTMLMediaElement, retry: () => boolean, limitMs = START_LIMIT_MS): Promise<void> {
  let last = el.currentTime;
  let over = false;
  const listening: [string, () => void][] = [];
  const listen = (type: string, f: () => void) => {
    el.addEventListener(type, f);
    listening.push([type, f]);
  };
  const moving = new Promise<void>((resolve) => {
    listen('playing', () => resolve());
    // Playback moves the position by a fraction of a second per update; a
    // seek jumps it.
    listen('timeupdate', () => {
      const t = el.currentTime;
      if (!el.paused && t > last && t - last < 1) resolve();
      last = t;
    });
  });
  const header = new Promise<void>((resolve) => {
    // An element told not to preload reads nothing before its play().
    if (el.readyState >= HTMLMediaElement.HAVE_METADATA || el.error || el.preload === 'none') resolve();
    listen('loadedmetadata', () => resolve());
    listen('error', () => resolve());
  });
  const attempt = header
    .then(() => {
      if (over) return undefined;
      return el.play();
    })
    .catch((refusal: unknown) => {
      if (over || !retry()) throw refusal;
      return el.play();
    });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new StartTimeout()), limitMs);
  });
  return Promise.race([attempt, moving, limit]).finally(() => {
    over = true;
    clearTimeout(timer);
    for (const [type, f] of listening) el.removeEventListener(type, f);
  });
}

/** Stops an element for good: paused, its source removed and reloaded, so it loads and plays nothing more. */
export function releaseAudio(el: HTMLMediaElement | null | undefined): void {
  if (!el) return;
  el.pause();
  el.removeAttribute('src');
  el.load();
}

export function useAudioPreview() {
  const [state, setState] = useState<PreviewState>(IDLE);
  const audio = useRef<HTMLAudioElement | null>(null);
  const token = useRef(0);
  const current = useRef(state);
  current.current = state;

  const release = () => {
    releaseAudio(audio.current);
    audio.current = null;
  };
  const stop = () => {
    token.current++;
    release();
    setState(IDLE);
  };

  // A file that is gone is told to check its folder, one the account may
  // not read to check its permissions; any other failure (the file refused,
  // damaged, or not started in time) that it cannot play.
  const play = async (path: string) => {
    const s = current.current;
    if (s.path === path && (s.playing || s.loading)) {
      stop();
      return;
    }
    release();
    const mine = ++token.current;
    setState({ ...IDLE, path, loading: true });
    const failed = (error: string) => {
      if (mine !== token.current) return;
      release();
      setState({ ...IDLE, path, error });
    };
    let url: string;
    try {
      url = await audioAssetUrl(path);
    } catch (e) {
      failed(fileIsGone(e) ? START_ERROR : fileIsNotPermitted(e) ? NO_PERMISSION_ERROR : MEDIA_ERROR);
      return;
    }
    if (mine !== token.current) return;
    const a = new Audio();
    a.volume = 0.7;
    a.preload = 'metadata';
    audio.current = a;
    a.addEventListener('loadedmetadata', () => {
      if (mine !== token.current) return;
      if (a.duration > 30) a.currentTime = 15;
      setState((p) => ({ ...p, duration: a.duration }));
    });
    a.addEventListener('timeupdate', () => setState((p) => (mine === token.current ? { ...p, time: a.currentTime, duration: a.duration || p.duration } : p)));
    a.addEventListener('ended', () => mine === token.current && stop());
    a.addEventListener('error', () => failed(MEDIA_ERROR));
    a.src = url;
    try {
      await startWithin(a, () => false);
      if (mine === token.current) setState((p) => ({ ...p, loading: false, playing: true }));
    } catch {
      failed(MEDIA_ERROR);
    }
  };

  const seek = (seconds: number) => {
    const a = audio.current;
    if (!a) return;
    const d = Number.isFinite(a.duration) ? a.duration : current.current.duration;
    a.currentTime = Math.min(Math.max(0, seconds), d || 0);
    setState((p) => ({ ...p, time: a.currentTime }));
  };

  // Pauses or resumes; a resume that fails or does not start in time is
  // left paused, without an error.
  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (a.paused) {
      const mine = token.current;
      startWithin(a, () => false).then(
        () => mine === token.current && setState((p) => ({ ...p, playing: true })),
        () => mine === token.current && a.pause(),
      );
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
