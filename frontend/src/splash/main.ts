// The splash page: shows itself at once, waits for the main page's
// readiness (at least 1.2 s visible, at most 4 s), fades out and asks the
// desktop program for the main window.
import '@fontsource/rajdhani/latin-400.css';
import '@fontsource/rajdhani/latin-500.css';
import '@fontsource/rajdhani/latin-600.css';
import '@fontsource/rajdhani/latin-700.css';
import './splash.css';
import { insideShell, shellInvoke, shellListen, type Unlisten } from '../bridge/shell';
import { MAX_WAIT_MS, RevealController, wavePath } from './reveal';

const GRADIENT = [
  ['0%', '#F5C842'],
  ['16%', '#7BC67E'],
  ['33%', '#4DD0C4'],
  ['50%', '#7EB8F0'],
  ['75%', '#CE93D8'],
  ['100%', '#EF9A9A'],
];

function render(root: HTMLElement): void {
  const path = wavePath();
  const stops = GRADIENT.map(([o, c]) => `<stop offset="${o}" stop-color="${c}"/>`).join('');
  root.innerHTML = `
    <div class="splash-card" id="card">
      <div class="splash-topline"></div>
      <img class="splash-logo" src="/logo.png" alt="Zelto Key" width="144" height="144">
      <h1 class="splash-title">ZELTO KEY</h1>
      <p class="splash-version">v${__APP_VERSION__}</p>
      <div class="splash-divider"></div>
      <p class="splash-tagline">El DJ Set Perfecto empieza aquí</p>
      <svg class="splash-wave" viewBox="0 0 400 24" preserveAspectRatio="none" aria-hidden="true">
        <defs><linearGradient id="wave-gradient" x1="0" x2="1" y1="0" y2="0">${stops}</linearGradient></defs>
        <path class="wave-bg" d="${path}"/>
        <path class="wave-fg" d="${path}" pathLength="1"/>
      </svg>
      <p class="splash-loading">Cargando motor de análisis...</p>
      <p class="splash-byline"><img src="/dorvik-logo-white.png" srcset="/dorvik-logo-white.png 1x, /dorvik-logo-white@2x.png 2x" alt="" height="18"> by Dorvik</p>
    </div>`;
}

// Resolves true once the page is visible and has drawn a frame in its
// window (a hidden page draws none: the frame after the first visible one
// runs only once that one was made), false if that has not happened within
// `limitMs`.
function firstFrameShown(limitMs: number): Promise<boolean> {
  return new Promise((resolve) => {
    let done = false;
    const finish = (shown: boolean) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisible);
      resolve(shown);
    };
    const timer = setTimeout(() => finish(false), limitMs);
    const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => finish(true)));
    const onVisible = () => {
      if (document.visibilityState !== 'visible') return;
      document.removeEventListener('visibilitychange', onVisible);
      frames();
    };
    if (document.visibilityState === 'visible') frames();
    else document.addEventListener('visibilitychange', onVisible);
  });
}

function start(): void {
  const root = document.getElementById('splash');
  if (!root) return;
  render(root);
  const card = document.getElementById('card');
  if (!insideShell()) return;

  const mounted = performance.now();
  const controller = new RevealController({
    now: () => performance.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    fadeOut: () => card?.classList.add('out'),
    showMain: () => shellInvoke('show_main_window'),
  });
  // The minimum and longest times count from the splash's first frame on
  // the screen, which can come well after the page started (a loaded
  // machine, a compositing manager). A window that never draws counts from
  // the page's start, so the main window still comes after the longest wait.
  const shown = shellInvoke('plugin:window|show').catch(() => {});
  shellInvoke('plugin:window|set_focus').catch(() => {});
  void shown
    .then(() => firstFrameShown(MAX_WAIT_MS))
    .then((drawn) => controller.begin(drawn ? undefined : mounted));

  let disposed = false;
  let unlisten: Unlisten | null = null;
  window.addEventListener('pagehide', () => {
    disposed = true;
    controller.dispose();
    unlisten?.();
  });
  shellListen('app-ready', () => controller.markReady())
    .then((u) => {
      if (disposed) {
        u();
        return;
      }
      unlisten = u;
      return shellInvoke('is_app_ready').then((ready) => {
        if (ready === true) controller.markReady();
      });
    })
    .catch((error) => console.error('app-ready listen failed:', error));
}

start();
