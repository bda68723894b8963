// Work that follows a stream of events but only needs doing once per drawn
// frame: a cached library's analysis sends its progress events by the
// thousand a second, and drawing the screen after each one would hold the
// page far behind the run.

export interface PerFrame {
  /** Asks for one call before the next frame; repeated asks are one call. */
  request(): void;
  /** Calls now, dropping an asked call. */
  flush(): void;
  /** Drops an asked call. */
  cancel(): void;
}

/**
 * Calls `fn` at most once per animation frame. A hidden window draws no
 * frames, so a timer of `fallbackMs` stands in for the frame.
 */
export function perFrame(fn: () => void, fallbackMs = 100): PerFrame {
  let pending = false;
  let frame: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const cancel = () => {
    pending = false;
    if (frame !== undefined && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
    frame = undefined;
    timer = undefined;
  };
  const due = () => {
    if (!pending) return;
    cancel();
    fn();
  };
  return {
    request() {
      if (pending) return;
      pending = true;
      if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(due);
      timer = setTimeout(due, fallbackMs);
    },
    flush() {
      cancel();
      fn();
    },
    cancel,
  };
}
