// The set road's fixture: twelve demo tracks in the desktop program's track
// shape, the page put on the configuration screen with them (as after an
// analysis), and the layout checks every set screen passes.
import assert from 'node:assert/strict';
import { horizontalOverflow, lowContrast } from './harness.mjs';

export const DEMO = [
  ['Noche de Travesura', 96, '8A', 6], ['Gasolina 2026', 96, '8B', 7], ['Perreo Lunar', 94, '9B', 7], ['Calor de Verano', 95, '9A', 6],
  ['Baja Conmigo', 97, '10A', 7], ['Reina del Caos', 98, '10B', 8], ['Medianoche RD', 99, '11B', 8], ['Fuego Cruzado', 100, '11A', 9],
  ['Sin Frenos', 100, '12A', 9], ['Ultimo Round', 98, '12B', 8], ['Brisa y Humo', 95, '1A', 6], ['Cierre Dorado', 93, '1B', 5],
].map(([title, bpm, camelot, energy], i) => ({
  path: `C:/Demo/${String(i + 1).padStart(2, '0')} - ${title}.mp3`, title, artist: 'Demo', bpm, camelot, energy,
  bpm_source: 'rekordbox', key_source: 'mixedInKey', energy_src: 'mixedInKey',
}));

/** Puts the page on the configuration screen with analysed tracks, as after an analysis. */
export async function analysed(page, tracks = DEMO) {
  await page.getByRole('list', { name: 'Etapas del proyecto' }).waitFor();
  await page.evaluate((list) => {
    const d = window.__zeltoDemo;
    d.setFolder('C:/Demo');
    d.setCatalogInsight({ total_tracks: list.length, energy_mean: 7.2, camelot_distribution: { '8A': 3, '9A': 2, '10B': 2, '1B': 1 } });
    d.setAnalyzedTracks(list);
    // The first previews' overlay can come and go before a slow test looks
    // for it, so the page notes that it was shown.
    window.__optimisingShown = false;
    const isOverlay = (n) => n.nodeType === Node.ELEMENT_NODE &&
      [...n.querySelectorAll('h2'), n].some((h) => h.matches('[role="alertdialog"] h2') && h.textContent === 'Optimizando tu set');
    new MutationObserver((records) => {
      if (records.some((r) => [...r.addedNodes].some(isOverlay))) window.__optimisingShown = true;
    }).observe(document.body, { childList: true, subtree: true });
    d.setSt('folder');
  }, tracks);
  await page.getByRole('heading', { name: 'Configura el set' }).waitFor();
}

/** Nothing wider than the window and no text below WCAG AA contrast. */
export async function noOverflow(page) {
  assert.deepEqual(await horizontalOverflow(page), { scrolls: false, wide: [] });
  assert.deepEqual(await lowContrast(page), []);
}
