// The road through the screens in demo mode: choose a folder, see the
// sources, analyse with consent, follow the progress, open the results and
// correct a BPM. One screenshot per screen, at 1440x900 and at 480x320.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { horizontalOverflow, keyboardGaps, launch, lowContrast, openPage, screenshot, serveDist } from './harness.mjs';

async function noOverflow(page, name, { keyboard = true } = {}) {
  const o = await horizontalOverflow(page);
  assert.deepEqual(o, { scrolls: false, wide: [] }, `${name} overflows: ${JSON.stringify(o)}`);
  assert.deepEqual(await lowContrast(page), [], `${name}: text below WCAG AA contrast`);
  if (keyboard) assert.deepEqual(await keyboardGaps(page), { unreached: [], noRing: [] }, `${name}: keyboard`);
}

describe('analysis flow in demo mode', () => {
  let server;
  let browser;
  before(async () => {
    server = await serveDist();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  for (const [w, h] of [
    [1440, 900],
    [480, 320],
  ]) {
    test(`folder → sources → consent → progress → results → BPM at ${w}x${h}`, async () => {
      const tag = `${w}x${h}`;
      const { page, errors, close } = await openPage(browser, server.url, { width: w, height: h });

      // Choose the folder: the one-genre guide shows once, 200 ms later.
      await page.getByRole('button', { name: 'SELECCIONAR CARPETA' }).click();
      const genre = page.getByRole('dialog', { name: 'Una carpeta, un solo género' });
      await genre.waitFor();
      await screenshot(page, `genre-guide-${tag}`);
      await noOverflow(page, 'genre guide');
      await genre.getByRole('button', { name: 'Empezar análisis' }).click();

      // Sources: the settings panel with the four connector statuses.
      await page.getByRole('heading', { name: 'Biblioteca', level: 1 }).waitFor();
      const panel = page.getByRole('region', { name: 'Ajustes de análisis para esta carpeta' });
      await panel.waitFor();
      await panel.getByText('Lista · 12 tracks').first().waitFor();
      assert.equal(await page.getByText('12 tracks encontrados').count(), 1);
      await screenshot(page, `sources-${tag}`);
      await noOverflow(page, 'sources');

      // Keyboard: the analyze button is reachable with Tab and shows focus.
      const analyze = page.getByRole('button', { name: /ANALIZAR CARPETA/ });
      let reached = false;
      for (let i = 0; i < 60 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await analyze.evaluate((el) => el === document.activeElement);
      }
      assert.ok(reached, 'the analyze button is reachable with Tab');
      assert.equal(await analyze.evaluate((el) => getComputedStyle(el).outlineStyle), 'solid');

      // First analysis of this version: the data-source guide, BPM from Zelto.
      await analyze.click();
      const guide = page.locator('[role=dialog][aria-labelledby=source-guide-q]');
      await page.getByRole('dialog', { name: '¿De dónde sale el BPM?' }).waitFor();
      await guide.waitFor();
      await screenshot(page, `source-guide-${tag}`);
      await guide.getByRole('radio', { name: 'Zelto' }).click();
      await guide.getByRole('button', { name: 'Siguiente' }).click();
      await guide.getByRole('button', { name: 'Siguiente' }).click();
      await guide.getByRole('button', { name: 'Empezar' }).click();
      await guide.waitFor({ state: 'detached' });

      // Consent: the demo summary has energy holes; Escape must not close it silently.
      await analyze.click();
      const consent = page.getByRole('dialog', { name: 'Falta un dato' });
      await consent.waitFor();
      const text = await consent.textContent();
      assert.match(text, /1 archivo no tiene Energía de Mixed In Key\./);
      assert.match(text, /¿Usar Zelto para analizarlo\? Si no, se descarta el track completo\./);
      await screenshot(page, `consent-${tag}`);
      await noOverflow(page, 'consent');
      await consent.getByRole('button', { name: 'Analizar', exact: true }).click();

      // Progress while the demo run works (2.2 s).
      await page.getByRole('progressbar', { name: 'Progreso del análisis' }).waitFor();
      await page.getByText('ANALIZANDO LIBRERÍA').waitFor();
      await screenshot(page, `progress-${tag}`);
      await noOverflow(page, 'progress', { keyboard: false });

      // Results.
      await page.getByRole('heading', { name: 'Configura el set', level: 1 }).waitFor({ timeout: 15000 });
      await screenshot(page, `configure-entries-${tag}`);
      await page.getByRole('button', { name: 'Ver resultados' }).click();
      const results = page.getByRole('dialog', { name: 'Resultados del análisis' });
      await results.waitFor();
      assert.equal(await results.locator('tbody tr').count(), 12);
      assert.equal(await results.getByRole('cell', { name: '01 - Noche de Travesura' }).count(), 1);
      assert.match(await results.textContent(), /12 pistas · página 1 de 1/);
      await screenshot(page, `results-${tag}`);
      await noOverflow(page, 'results');
      await results.getByRole('button', { name: 'Cerrar' }).click();

      // The demo tracks carry DJ-library BPMs (read-only). Deliver them as
      // audio-analysed tracks through the demo hook so that the review edits.
      await page.evaluate(() => {
        const w = window;
        const tracks = Array.from({ length: 12 }, (_, i) => ({
          path: `C:/Demo/${String(i + 1).padStart(2, '0')} - Track ${i + 1}.mp3`,
          title: `Track ${i + 1}`,
          bpm: i === 0 ? 64 : 100 + i,
          bpm_alt: i === 0 ? 128 : null,
          bpm_source: 'audio',
          bpm_ver: 20,
          camelot: '8A',
          energy: 6,
        }));
        w.__zeltoDemo.setAnalyzedTracks(tracks);
      });
      await page.getByRole('button', { name: 'Revisar BPM' }).click();
      const review = page.getByRole('dialog', { name: 'Revisar BPM' });
      await review.waitFor();
      assert.match(await review.textContent(), /1 por revisar/);
      await screenshot(page, `bpm-review-${tag}`);
      await noOverflow(page, 'BPM review');
      await review.getByRole('button', { name: 'Doble · 01 - Track 1' }).click();
      await review.getByText('1 canción actualizada. La simulación del set se recalcula.').waitFor();
      assert.equal(await review.getByLabel('BPM PARA EL SET').first().inputValue(), '128,00');
      assert.match(await review.textContent(), /Corregido por ti · Original 64,00 · Audio Zelto/);
      // A typed value with three decimals is refused.
      const input = review.getByLabel('BPM PARA EL SET').nth(1);
      await input.fill('101,555');
      await input.press('Enter');
      await review.getByText('Introduce entre 20 y 300 BPM, con hasta 2 decimales.').waitFor();
      // A typed value is told like the buttons' changes (the filter clears the line first).
      await review.getByRole('button', { name: 'Todas' }).click();
      assert.equal(await review.getByText('La simulación del set se recalcula.', { exact: false }).count(), 0);
      await input.fill('101,5');
      await input.press('Enter');
      await review.getByText('1 canción actualizada. La simulación del set se recalcula.').waitFor();
      assert.equal(await input.inputValue(), '101,50');
      // The tempo it already has, typed again: shown as applied, nothing pending.
      await input.fill('101,5');
      await input.press('Enter');
      assert.equal(await input.inputValue(), '101,50');
      assert.equal(await review.getByText('Sin aplicar · pulsa ✓ o Enter').count(), 0);
      // The corrections are kept in this browser.
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zelto_bpm_corrections_v1')));
      assert.deepEqual(stored.entries.map((e) => [e.path, e.bpm]).sort(), [['C:/Demo/01 - Track 1.mp3', 128], ['C:/Demo/02 - Track 2.mp3', 101.5]]);
      await review.getByRole('button', { name: 'Listo · volver al set' }).click();
      assert.match(await page.getByRole('region', { name: 'Revisión de BPM' }).textContent(), /2 corregidas por ti/);

      assert.deepEqual(errors, []);
      await close();
    });
  }

  test('playlist picker and splash page', async () => {
    const { page, errors, close } = await openPage(browser, server.url, { width: 480, height: 320 });
    await page.getByRole('button', { name: 'Desde tu programa DJ' }).click();
    const picker = page.getByRole('dialog', { name: 'Desde tu programa DJ' });
    await picker.getByText('Elige tu programa para ver sus playlists').waitFor();
    await picker.getByRole('button', { name: /Rekordbox/ }).click();
    await picker.getByText('No hay playlists.').waitFor();
    await screenshot(page, 'playlist-picker-480x320');
    await noOverflow(page, 'playlist picker');
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });

    const splash = await openPage(browser, `${server.url}/splash.html`, { width: 420, height: 340 });
    await splash.page.getByText('El DJ Set Perfecto empieza aquí').waitFor();
    await splash.page.waitForTimeout(2200);
    await screenshot(splash.page, 'splash-420x340');
    assert.deepEqual(splash.errors, []);
    await splash.close();
    assert.deepEqual(errors, []);
    await close();
  });
});
