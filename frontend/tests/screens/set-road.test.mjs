// The set road in a plain browser against the demo backend: configure and
// generate, look at the set and edit it, export it; one screenshot per screen.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, screenshot, suiteSetup } from './harness.mjs';
import { analysed, DEMO, noOverflow } from './setRoad.mjs';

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

  test('a BPM correction applies the recommendation of the corrected tracks', async () => {
    const { page, errors, close } = await openPage(ctx.browser, ctx.server.url);
    // BPM from Zelto's own analysis, so that the review edits.
    await page.evaluate(() => localStorage.setItem('zelto_app_settings', JSON.stringify({ defaultBpmSource: 'audio' })));
    await page.reload();
    await page.getByRole('list', { name: 'Etapas del proyecto' }).waitFor();
    // Previews in the desktop program's reply shape whose BPM jumps follow
    // the first track's tempo: at 64 BPM the energy curve has none (energy
    // is recommended), at 128 it has three and danceability has one.
    await page.evaluate(() => {
      let n = 0;
      window.__zeltoDemo.answer(['preview_set', (args) => {
        const tracks = JSON.parse(args.tracksJson).tracks;
        const doubled = tracks[0].bpm === 128;
        const jumps = { energy: doubled ? 3 : 0, energy_dance: 2, dance: 1 }[args.config.orderSignal];
        n += 1;
        return JSON.stringify({
          preview_id: `p${n}`, total: tracks.length, rejected_count: 0, mode: args.mode,
          stats: { perfect_pct: 64, acceptable_pct: 27, forced_pct: 9, avg_energy: 6, energy_balance: 0,
            energy_curve: tracks.map((t) => t.energy), key_clash_count: 0, bpm_jump_count: jumps, dance_drop_count: 0 },
        });
      }]);
    });
    const tracks = Array.from({ length: 12 }, (_, i) => ({
      path: `C:/Demo/${String(i + 1).padStart(2, '0')} - Track ${i + 1}.mp3`, title: `Track ${i + 1}`,
      bpm: i === 0 ? 64 : 100 + i, bpm_alt: i === 0 ? 128 : null, bpm_source: 'audio', bpm_ver: 20,
      camelot: '8A', energy: 6, danceability: 5 + (i % 3),
    }));
    await analysed(page, tracks);
    const rows = page.locator('.signal-row');
    const chosen = async () => (await rows.evaluateAll((rs) => rs.map((r) => r.querySelector('input').checked))).indexOf(true);
    await rows.nth(0).locator('.badge', { hasText: '★ Recomendado' }).waitFor();
    assert.equal(await chosen(), 0);

    await page.getByRole('button', { name: 'Revisar BPM' }).click();
    const review = page.getByRole('dialog', { name: 'Revisar BPM' });
    await review.getByRole('button', { name: 'Doble · 01 - Track 1' }).click();
    await review.getByText('1 canción actualizada. La simulación del set se recalcula.').waitFor();
    await review.getByRole('button', { name: 'Listo · volver al set' }).click();
    // The corrected tracks recommend danceability, and the screen follows it.
    await rows.nth(2).locator('.badge', { hasText: '★ Recomendado' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.signal-row input')[2]?.checked, null, { timeout: 5000 });
    assert.equal(await chosen(), 2);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('zelto_last_vexlo_config'))).orderSignal, 'dance');
    assert.deepEqual(errors, []);
    await close();
  });

  // Paths deep enough to wrap over several lines of the popover.
  const DEEP = DEMO.map((t) => ({ ...t, path: t.path.replace('C:/Demo/', 'C:/Users/dj/Music/Colecciones/Reggaeton Clásico/2026 Sesiones de Verano/Club Nocturno/Pistas Extendidas/') }));
  for (const [w, h, scrollsAway] of [[1440, 900, false], [480, 320, true]]) {
    test(`"Detalles" opens whole over the set table at ${w}x${h}, shows the whole path and keeps to its row`, async () => {
      const { page, errors, close } = await openPage(ctx.browser, ctx.server.url, { width: w, height: h });
      await analysed(page, DEEP);
      await page.getByText('64%').waitFor();
      await page.getByRole('button', { name: 'Generar set' }).click();
      await page.getByRole('heading', { name: 'Tu set · Demo' }).waitFor();
      const rows = page.locator('tbody tr[data-row-path]');
      const pop = page.locator('.details-pop');
      for (let i = 0; i < 3; i++) {
        await rows.nth(i).getByRole('button', { name: 'Detalles' }).click();
        await pop.getByText(/\.mp3$/).waitFor();
        // Every point of the popover shows the popover: nothing cuts or covers it.
        const hidden = await pop.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const out = [];
          for (const fx of [0.02, 0.5, 0.98])
            for (const fy of [0.02, 0.5, 0.98]) {
              const x = r.left + fx * r.width;
              const y = r.top + fy * r.height;
              const at = document.elementFromPoint(x, y);
              if (!at || !el.contains(at)) out.push([Math.round(x), Math.round(y), at?.className ?? null]);
            }
          return { rect: [r.left, r.top, r.width, r.height].map(Math.round), hidden: out };
        });
        assert.deepEqual(hidden.hidden, [], `row ${i + 1}: ${JSON.stringify(hidden)}`);
        // The whole path shows, wrapped: nothing is wider or taller than the popover.
        const fit = await pop.evaluate((el) => {
          const path = el.querySelector('dd');
          return { text: path.textContent, pop: [el.scrollWidth, el.clientWidth, el.scrollHeight, el.clientHeight], path: [path.scrollWidth, path.clientWidth] };
        });
        assert.equal(fit.text, await rows.nth(i).getAttribute('data-row-path'));
        assert.ok(fit.pop[0] <= fit.pop[1] && fit.pop[2] <= fit.pop[3] && fit.path[0] <= fit.path[1], `row ${i + 1}: ${JSON.stringify(fit)}`);
        await rows.nth(i).getByRole('button', { name: 'Detalles' }).click();
        assert.equal(await pop.count(), 0);
      }

      // The page scrolls with the first row's popover open: the popover stays on that row, with its file.
      const first = await rows.nth(0).getAttribute('data-row-path');
      await rows.nth(0).getByRole('button', { name: 'Detalles' }).click();
      await pop.getByText(/\.mp3$/).waitFor();
      const moved = await page.evaluate(() => {
        const cell = document.querySelector('.details-pop').parentElement.getBoundingClientRect();
        const room = document.scrollingElement.scrollHeight - innerHeight - scrollY;
        const by = Math.round(Math.min(room, cell.top - 20));
        window.scrollBy(0, by);
        return by;
      });
      assert.ok(moved >= 20, `the page scrolled ${moved} px`);
      const onRow = () => {
        const el = document.querySelector('.details-pop');
        if (!el) return 'closed';
        const p = el.getBoundingClientRect();
        const c = el.parentElement.getBoundingClientRect();
        return Math.abs(p.top - c.bottom) < 1.5 || Math.abs(p.bottom - c.top) < 1.5;
      };
      await page.waitForFunction(onRow);
      assert.equal(await pop.locator('dd').first().textContent(), first);
      if (scrollsAway) {
        // Scrolled out of sight, the row takes its popover with it.
        await page.evaluate(() => window.scrollBy(0, document.querySelector('.details-pop').parentElement.getBoundingClientRect().bottom + 10));
        await pop.waitFor({ state: 'detached', timeout: 5000 });
        assert.ok(await rows.nth(0).evaluate((row) => row.getBoundingClientRect().bottom <= 0));
      }
      assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
      await close();
    });
  }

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
