// The set road in a plain browser against the demo backend: configure and
// generate, look at the set and edit it, export it; one screenshot per screen.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { horizontalOverflow, lowContrast, openPage, screenshot, suiteSetup } from './harness.mjs';

const DEMO = [
  ['Noche de Travesura', 96, '8A', 6], ['Gasolina 2026', 96, '8B', 7], ['Perreo Lunar', 94, '9B', 7], ['Calor de Verano', 95, '9A', 6],
  ['Baja Conmigo', 97, '10A', 7], ['Reina del Caos', 98, '10B', 8], ['Medianoche RD', 99, '11B', 8], ['Fuego Cruzado', 100, '11A', 9],
  ['Sin Frenos', 100, '12A', 9], ['Ultimo Round', 98, '12B', 8], ['Brisa y Humo', 95, '1A', 6], ['Cierre Dorado', 93, '1B', 5],
].map(([title, bpm, camelot, energy], i) => ({
  path: `C:/Demo/${String(i + 1).padStart(2, '0')} - ${title}.mp3`, title, artist: 'Demo', bpm, camelot, energy,
  bpm_source: 'rekordbox', key_source: 'mixedInKey', energy_src: 'mixedInKey',
}));

/** Puts the page on the configuration screen with analysed tracks, as after an analysis. */
async function analysed(page, tracks = DEMO) {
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
async function noOverflow(page) {
  assert.deepEqual(await horizontalOverflow(page), { scrolls: false, wide: [] });
  assert.deepEqual(await lowContrast(page), []);
}

describe('set road', () => {
  const ctx = suiteSetup(before, after);

  test('generate, view, edit and export a set', async () => {
    const { page, errors, close } = await openPage(ctx.browser, ctx.server.url);
    await analysed(page);
    // The first previews run under the overlay; then the figures come from the demo preview.
    await page.waitForFunction(() => window.__optimisingShown);
    await page.getByText('64%').waitFor();
    assert.equal(await page.getByRole('alertdialog', { name: 'Optimizando tu set' }).count(), 0);
    assert.equal(await page.getByRole('radio', { name: /Full \(Completo\)/ }).isChecked(), true);
    // The heading starts level with the results and BPM entries beside it, not below an empty block.
    const heading = await page.getByRole('heading', { name: 'Configura el set', level: 1 }).boundingBox();
    const entries = await page.locator('.title-row .entry-row').boundingBox();
    assert.ok(heading.y - entries.y < 24 && heading.x + heading.width <= entries.x, JSON.stringify({ heading, entries }));
    await page.getByRole('radio', { name: /Peak \(Pico\)/ }).check();
    await page.getByText('Curva de energía esperada').first().waitFor({ state: 'attached' });
    await noOverflow(page);
    await page.getByRole('heading', { name: /Preview del resultado/ }).scrollIntoViewIfNeeded();
    await screenshot(page, 'configure-1440x900');

    await page.getByRole('button', { name: 'Generar set' }).click();
    await page.getByRole('heading', { name: 'Tu set · Demo' }).waitFor();
    const rows = page.locator('tbody tr[data-row-path]');
    assert.equal(await rows.count(), 12);
    // Local labels: the first row starts, later rows keep the engine's qualities.
    assert.equal(await rows.nth(0).locator('.chip').textContent(), 'Inicio');
    await noOverflow(page);
    await screenshot(page, 'set-1440x900');

    // Keyboard: select the second row and move it up; the label of the new
    // second row is computed locally (8A -> 8B is the relative key).
    await rows.nth(1).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Subir' }).click();
    assert.match(await rows.nth(0).getAttribute('data-row-path'), /02 - Gasolina/);
    await rows.nth(1).getByRole('button', { name: 'Detalles' }).click();
    assert.equal(await page.locator('.details-pop dd').nth(1).textContent(), '±1 rueda');
    await page.getByRole('heading', { name: 'Tu set · Demo' }).click();
    assert.equal(await page.locator('.details-pop').count(), 0);
    // Remove one track: it appears outside the set and can come back.
    await rows.nth(2).getByRole('button', { name: 'Quitar del set' }).click();
    assert.equal(await rows.count(), 11);
    await page.getByRole('button', { name: /Fuera del set/ }).click();
    await page.getByRole('tab', { name: 'No entraron al set (1)' }).waitFor();
    await screenshot(page, 'out-of-set-1440x900');
    await page.getByRole('button', { name: 'Al set' }).click();
    await page.getByText('Todos los tracks útiles están dentro del set.').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await rows.count(), 12);

    // Export as a universal M3U8: the demo backend simulates it.
    await page.getByRole('button', { name: 'EXPORTAR SET' }).click();
    await page.getByRole('heading', { name: 'Exporta tu set para cabina' }).waitFor();
    assert.equal(await page.getByRole('textbox').inputValue(), 'Zelto - Demo - Peak');
    await page.getByRole('radio', { name: /Universal/ }).check();
    await page.getByText('3 · GUARDAR EN').waitFor();
    await noOverflow(page);
    await screenshot(page, 'export-1440x900');
    await page.getByRole('button', { name: 'Exportar a Universal' }).click();
    await page.getByText('Exportación simulada: no se creó ningún archivo').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('zelto_history')), null);
    assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
    await close();
  });

  test('blocked generation: invalid tracks until omitted, set too small', async () => {
    const { page, close } = await openPage(ctx.browser, ctx.server.url);
    const broken = [...DEMO.slice(0, 9), { ...DEMO[9], bpm: 0 }];
    await analysed(page, broken);
    await page.getByText('Tracks con metadata incompleta · 1').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Generar set' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Omitir tracks' }).click();
    await page.getByText('Tracks fuera del set · 1').waitFor();
    await page.getByText('64%').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Generar set' }).isDisabled(), false);

    await analysed(page, DEMO.slice(0, 2));
    await page.getByText('Set muy chico').waitFor();
    assert.match(await page.getByText(/tienes 2/).textContent(), /tienes 2/);
    assert.equal(await page.getByRole('button', { name: 'Generar set' }).isDisabled(), true);
    await close();
  });

  for (const [w, h] of [[480, 320]]) {
    test(`configure and set view at ${w}x${h} stay inside the window`, async () => {
      const { page, close } = await openPage(ctx.browser, ctx.server.url, { width: w, height: h });
      await analysed(page);
      await page.getByText('64%').waitFor();
      await noOverflow(page);
      await screenshot(page, `configure-${w}x${h}`);
      await page.getByRole('button', { name: 'Generar set' }).click();
      await page.getByRole('heading', { name: 'Tu set · Demo' }).waitFor();
      await noOverflow(page);
      await screenshot(page, `set-${w}x${h}`);
      await close();
    });
  }
});
