// The splash page's reveal controller: the splash stays at least 1.2 s, waits
// at most 4 s for the main page's readiness, then fades out (0.3 s) and asks
// for the main window. Readiness may come before the count starts.

export const MIN_VISIBLE_MS = 1200;
export const MAX_WAIT_MS = 4000;
export const FADE_MS = 300;

export interface RevealDeps {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  fadeOut(): void;
  showMain(): Promise<unknown>;
}

export class RevealController {
  private start: number | null = null;
  private ready = false;
  private revealed = false;
  private disposed = false;
  private timer: unknown = null;

  constructor(private readonly deps: RevealDeps) {}

  /** Starts the count, now or from an earlier moment `at`. */
  begin(at?: number): void {
    this.start = at ?? this.deps.now();
    this.arm();
  }

  markReady(): void {
    if (this.ready) return;
    this.ready = true;
    this.arm();
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
  }

  get isRevealed(): boolean {
    return this.revealed;
  }

  private arm(): void {
    if (this.start === null || this.disposed) return;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    const limit = this.ready ? MIN_VISIBLE_MS : MAX_WAIT_MS;
    const delay = Math.max(0, this.start + limit - this.deps.now());
    this.timer = this.deps.setTimer(() => this.reveal(), delay);
  }

  private reveal(): void {
    this.timer = null;
    if (this.revealed || this.disposed) return;
    this.revealed = true;
    this.deps.fadeOut();
    this.deps.setTimer(() => {
      this.deps.showMain().catch((error) => console.error('show_main_window failed:', error));
    }, FADE_MS);
  }
}

/** The wave path: 201 points over a 400 × 24 box. */
export function wavePath(): string {
  const points: string[] = [];
  for (let t = 0; t <= 200; t++) {
    const u = t / 200;
    const x = 400 * u;
    const e = u > 0.05 && u < 0.95 ? Math.pow(Math.sin(((u - 0.05) / 0.9) * Math.PI), 0.4) : 0;
    const s =
      0.35 * Math.sin(0.7 * t) +
      0.25 * Math.sin(1.5 * t) +
      0.15 * Math.sin(3.7 * t) +
      0.1 * Math.sin(7.3 * t) +
      0.15 * ((43758.5453 * Math.sin(127.1 * t)) % 1);
    const y = 12 - 10 * s * e;
    points.push(`${x.toFixed(1)},${y.toFixed(1)}`);
  }
  return `M${points.join(' L')}`;
}
