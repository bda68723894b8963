// The players of the set view: the preview panels of "Tracks fuera del set"
// (duplicates and left-out tracks, in demo mode) and the deck below the
// timeline, which plays generated audio as inside the desktop program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { access, constants, copyFile, mkdir, mkdtemp, readFile, rename, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { openPage, screenshot, suiteSetup } from './harness.mjs';
import { analysed, DEMO, noOverflow } from './setRoad.mjs';
import { installBridge, serveAssets } from './shellBridge.mjs';

/** Generates the set from the analysed tracks and waits for the set view. */
async function generate(page) {
  await page.getByText('64%').waitFor();
  await page.getByRole('button', { name: 'Generar set' }).click();
  await page.getByRole('heading', { name: 'Tu set · Demo' }).waitFor();
}

const rowNames = (scope) => scope.locator('.out-row .name').evaluateAll((els) => els.map((e) => e.firstChild.textContent));

describe('set view players', () => {
  const ctx = suiteSetup(before, after);

  test('duplicates: a clicked variant is previewed, previous/next stay in its group, "Usar esta versión" puts it in the set', async () => {
    const { page, errors, close } = await openPage(ctx.browser, ctx.server.url);
    await analysed(page);
    // Two groups in the shape of the analysis run's `dedup_groups`; their
    // other versions were removed by the de-duplication.
    const variant = (track, extra) => ({ path: track.path, title: track.title, bpm: track.bpm, camelot: track.camelot, key: '', energy: track.energy, is_extended: false, is_chosen: true, ...extra });
    const extended = variant(DEMO[0], { path: 'C:/Demo/Extras/01 - Noche de Travesura (Extended Mix).mp3', bpm: 96.5, energy: 7, is_extended: true, is_chosen: false });
    const radio = variant(DEMO[0], { path: 'C:/Demo/Extras/01 - Noche de Travesura (Radio Edit).mp3', energy: null, is_chosen: false });
    const live = variant(DEMO[1], { path: 'C:/Demo/Extras/02 - Gasolina 2026 (Live).mp3', is_chosen: false });
    await page.evaluate(
      (groups) => {
        window.__zeltoDemo.setDedupGroups(groups);
        window.__zeltoDemo.setRemoved(3);
      },
      [
        { group_id: 1, canonical_title: 'Noche de Travesura', chosen_path: DEMO[0].path, variants: [variant(DEMO[0]), extended, radio] },
        { group_id: 2, canonical_title: '', chosen_path: DEMO[1].path, variants: [variant(DEMO[1]), live] },
      ],
    );
    await generate(page);
    await page.getByRole('button', { name: /Fuera del set/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Tracks fuera del set' });
    assert.equal(await dialog.getByRole('tab', { name: 'Duplicados (2)' }).getAttribute('aria-selected'), 'true');
    const panel = dialog.getByRole('region', { name: 'PREESCUCHA' });
    const shows = async (name) => {
      await panel.locator('.preview-name', { hasText: name }).waitFor();
      assert.equal(await panel.locator('.preview-name').textContent(), name);
    };

    // Without a choice the panel shows the first group's version in the set.
    await shows('01 - Noche de Travesura');
    assert.match(await panel.textContent(), /^PREESCUCHANoche de Travesura/);
    assert.equal(await panel.getByRole('button', { name: 'Esta versión ya está en el set' }).isDisabled(), true);

    // A clicked row is previewed with its figures.
    await dialog.locator('.out-row', { hasText: '(Extended Mix)' }).locator('.name').click();
    await shows('01 - Noche de Travesura (Extended Mix)');
    const figures = await panel.locator('.preview-figures > div').evaluateAll((ds) => ds.map((d) => [d.firstChild.textContent, d.lastChild.textContent]));
    assert.deepEqual(figures, [['BPM', '96,50'], ['KEY', '8A'], ['ENERGÍA', '7,0']]);
    assert.equal(await panel.locator('.waveform-outline rect').count(), 140);
    await noOverflow(page);
    await screenshot(page, 'out-of-set-duplicates-1440x900');

    // Previous and next walk the group and stop at its ends.
    await panel.getByRole('button', { name: 'Pista siguiente' }).click();
    await shows('01 - Noche de Travesura (Radio Edit)');
    assert.deepEqual(
      await panel.locator('.preview-figures dd').allTextContents(),
      ['96,00', '8A', '?'],
    );
    assert.equal(await panel.getByRole('button', { name: 'Pista siguiente' }).isDisabled(), true);
    await panel.getByRole('button', { name: 'Pista anterior' }).click();
    await shows('01 - Noche de Travesura (Extended Mix)');
    await panel.getByRole('button', { name: 'Pista anterior' }).click();
    await shows('01 - Noche de Travesura');
    assert.equal(await panel.getByRole('button', { name: 'Pista anterior' }).isDisabled(), true);

    // A group without a title.
    await dialog.locator('.out-row', { hasText: '(Live)' }).locator('.name').click();
    await shows('02 - Gasolina 2026 (Live)');
    assert.match(await panel.textContent(), /^PREESCUCHAGrupo de duplicados/);

    // Using a version replaces the group's version in the set, in place.
    await dialog.locator('.out-row', { hasText: '(Extended Mix)' }).locator('.name').click();
    await panel.getByRole('button', { name: 'Usar esta versión' }).click();
    await panel.getByRole('button', { name: 'Esta versión ya está en el set' }).waitFor();
    const group = dialog.locator('section.step', { hasText: 'Noche de Travesura' });
    assert.match(await group.textContent(), /3 versiones detectadas · 1 en el set/);
    // Each card: its title, the versions line and the count of versions.
    const cards = await dialog.locator('section.step').evaluateAll((ss) =>
      ss.map((s) => [s.querySelector('h3')?.firstChild?.textContent, s.querySelector('h3 .badge')?.textContent, s.querySelector('h3 + p')?.textContent]),
    );
    assert.deepEqual(cards, [
      ['Noche de Travesura', '3', '3 versiones detectadas · 1 en el set'],
      ['Canción duplicada', '2', '2 versiones detectadas · 1 en el set'],
    ]);
    assert.deepEqual(await group.locator('.out-row .chip:not(:has-text("Extended"))').allTextContents(), ['DUPLICADO', 'EN EL SET', 'DUPLICADO']);
    await page.keyboard.press('Escape');
    const first = page.locator('tbody tr[data-row-path]').first();
    assert.equal(await first.getAttribute('data-row-path'), extended.path);
    assert.equal(await first.getAttribute('aria-selected'), 'true');
    assert.equal(await page.locator('.set-main [role="status"]').textContent(), 'Seleccionado: 01 - Noche de Travesura (Extended Mix)');
    assert.equal(await page.locator(`tbody tr[data-row-path="${DEMO[0].path}"]`).count(), 0);
    // In demo mode the paths are used as addresses: the player's steps load
    // nothing (the preview's error toast), and nothing else fails.
    assert.deepEqual(errors.filter((e) => !e.includes('404') && !e.startsWith('Failed to load resource: net::ERR_UNKNOWN_URL_SCHEME c:/Demo/')), []);
    await close();
  });

  test('left out: the selection keeps its index after "Al set", and the fit warning shows in the panel', async () => {
    const { page, errors, close } = await openPage(ctx.browser, ctx.server.url);
    const outlier = { ...DEMO[0], path: 'C:/Demo/13 - Fuera de Tempo.mp3', title: 'Fuera de Tempo', bpm: 140 };
    await analysed(page, [...DEMO, outlier]);
    await generate(page);
    for (const name of ['02 - Gasolina 2026', '05 - Baja Conmigo', '13 - Fuera de Tempo']) {
      await page.locator('tbody tr', { hasText: name }).getByRole('button', { name: 'Quitar del set' }).click();
    }
    await page.getByRole('button', { name: /Fuera del set/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Tracks fuera del set' });
    assert.equal(await dialog.getByRole('tab', { name: 'No entraron al set (3)' }).getAttribute('aria-selected'), 'true');
    const panel = dialog.getByRole('region', { name: 'PREESCUCHA' });
    await panel.getByText('Selecciona un track').waitFor();
    assert.deepEqual(await rowNames(dialog), ['02 - Gasolina 2026', '05 - Baja Conmigo', '13 - Fuera de Tempo']);

    await dialog.locator('.out-row', { hasText: '05 - Baja Conmigo' }).locator('.name').click();
    await panel.locator('.preview-name', { hasText: '05 - Baja Conmigo' }).waitFor();
    assert.match(await panel.textContent(), /No quedó dentro del tamaño o curva del modo seleccionado/);
    assert.equal(await panel.getByRole('button', { name: 'Pista anterior' }).isDisabled(), false);
    await noOverflow(page);
    await screenshot(page, 'out-of-set-left-1440x900');

    // It fits: in at the end; the next track takes its place in the panel.
    await panel.getByRole('button', { name: 'Al set' }).click();
    await panel.locator('.preview-name', { hasText: '13 - Fuera de Tempo' }).waitFor();
    assert.deepEqual(await rowNames(dialog), ['02 - Gasolina 2026', '13 - Fuera de Tempo']);
    assert.equal(await panel.getByRole('button', { name: 'Pista siguiente' }).isDisabled(), true);

    // It does not fit: the warning asked from the panel shows in the panel.
    await panel.getByRole('button', { name: 'Al set' }).click();
    const warning = panel.getByRole('alert');
    await warning.getByText('Este track no encaja con el set').waitFor();
    assert.deepEqual(await warning.locator('li').allTextContents(), ['140 BPM: el set llega hasta 100']);
    assert.equal(await dialog.locator('.out-list .fit-warning').count(), 0);
    await screenshot(page, 'out-of-set-fit-warning-1440x900');
    await warning.getByRole('button', { name: 'Añadir al final igualmente' }).click();
    // The last row left: the selection moves up to the row that remains.
    await panel.locator('.preview-name', { hasText: '02 - Gasolina 2026' }).waitFor();
    assert.deepEqual(await rowNames(dialog), ['02 - Gasolina 2026']);
    assert.equal(await panel.getByRole('alert').count(), 0);
    await page.setViewportSize({ width: 480, height: 320 });
    await noOverflow(page);
    await panel.scrollIntoViewIfNeeded();
    await screenshot(page, 'out-of-set-left-480x320');
    await page.keyboard.press('Escape');
    const paths = await page.locator('tbody tr[data-row-path]').evaluateAll((rs) => rs.map((r) => r.getAttribute('data-row-path')));
    assert.deepEqual(paths.slice(-2), ['C:/Demo/05 - Baja Conmigo.mp3', outlier.path]);
    assert.equal(await page.locator('tbody tr[aria-selected="true"]').getAttribute('data-row-path'), outlier.path);
    assert.equal(await page.locator('.set-main [role="status"]').textContent(), 'Añadido al final del set');
    assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
    await close();
  });

  test('deck: plays, seeks and moves previous/next over the set with the waveform drawn', async () => {
    const { fixture, calls, page, deck, errors, done } = await openDeck(ctx.browser, ctx.server.url);
    try {
      await deck.getByText('Selecciona una pista').waitFor();
      assert.equal(await deck.locator('.waveform-outline rect').count(), 96);
      const pills = () => deck.locator('.pill strong').allTextContents();
      assert.deepEqual(await pills(), ['--', '--', '—']);

      // The live status line follows every selection, by row or by the deck.
      const status = page.locator('.set-main [role="status"]');
      const announces = async (text) => {
        await page.waitForFunction((t) => document.querySelector('.set-main [role="status"]')?.textContent === t, text);
        assert.equal(await status.textContent(), text);
      };
      await announces('Selecciona un track para moverlo');

      // Play without a selection: the first entry, with its waveform.
      await deck.getByRole('button', { name: 'Reproducir' }).click();
      await deck.getByRole('button', { name: 'Pausar' }).waitFor();
      await page.getByText('Escucha previa · 1/3 · Reproduciendo').waitFor();
      await announces('Seleccionado: 01 - Amanecer');
      await page.waitForFunction(() => document.querySelectorAll('.deck .waveform svg:not(.waveform-outline) rect').length === 1536);
      assert.deepEqual(await pills(), ['124,00', '8A', '6,4']);
      assert.equal(await deck.locator('.pill strong').nth(1).evaluate((el) => getComputedStyle(el).color), 'rgb(240, 164, 220)');
      assert.equal(await deck.locator('.energy-dots i.lit').count(), 6);
      await page.waitForFunction(() => /^0:0[1-9] \/ 0:20$/.test(document.querySelector('.deck .player-buttons .muted')?.textContent ?? ''));

      // Seek by clicking three quarters into the waveform (12 px margins).
      const box = await deck.locator('.waveform').boundingBox();
      await page.mouse.click(box.x + 12 + 0.75 * (box.width - 24), box.y + box.height / 2);
      await page.waitForFunction(() => /^0:1[5-9] \/ 0:20$/.test(document.querySelector('.deck .player-buttons .muted')?.textContent ?? ''));
      const played = await deck.locator('.waveform rect.played').count();
      assert.ok(played > 0.7 * 1536 && played < 0.95 * 1536, `played bars: ${played}`);
      await screenshot(page, 'deck-1440x900');

      // Next and previous select and play the neighbouring entries, each
      // with its own waveform.
      const drawn = () => page.waitForFunction(() => document.querySelectorAll('.deck .waveform svg:not(.waveform-outline) rect').length === 1536);
      await deck.getByRole('button', { name: 'Pista siguiente' }).click();
      await page.getByText('Escucha previa · 2/3 · Reproduciendo').waitFor();
      await announces('Seleccionado: 02 - Subida');
      await drawn();
      assert.deepEqual(await pills(), ['126,00', '9A', '7,0']);
      assert.equal(await page.locator('tbody tr[aria-selected="true"]').getAttribute('data-row-path'), fixture.tracks[1].path);
      await deck.getByRole('button', { name: 'Pista siguiente' }).click();
      await page.getByText('Escucha previa · 3/3 · Reproduciendo').waitFor();
      await announces('Seleccionado: 03 - Cima');
      await drawn();
      assert.equal(await deck.getByRole('button', { name: 'Pista siguiente' }).isDisabled(), true);
      await deck.getByRole('button', { name: 'Pista anterior' }).click();
      await page.getByText('Escucha previa · 2/3 · Reproduciendo').waitFor();
      await announces('Seleccionado: 02 - Subida');
      await drawn();
      const order = [0, 1, 2, 1].map((i) => fixture.tracks[i].path);
      assert.deepEqual(calls.filter((c) => c.cmd === 'get_waveform').map((c) => c.args), order.map((audioPath) => ({ audioPath, points: 1536 })));
      assert.deepEqual(calls.filter((c) => c.cmd === 'prepare_audio_asset').map((c) => c.args.audioPath), order);

      // Stepping onto the entry that plays selects it and lets it play on.
      await page.locator('tbody tr', { hasText: '03 - Cima' }).locator('td.name').click();
      await page.getByText('Escucha previa · 3/3 · Listo').waitFor();
      await announces('Seleccionado: 03 - Cima');
      await deck.getByRole('button', { name: 'Pista anterior' }).click();
      await page.getByText('Escucha previa · 2/3 · Reproduciendo').waitFor();
      await announces('Seleccionado: 02 - Subida');
      // A row's own play button selects its entry too.
      await page.locator('tbody tr', { hasText: '01 - Amanecer' }).getByRole('button', { name: 'Reproducir 01 - Amanecer' }).click();
      await page.getByText('Escucha previa · 1/3 · Reproduciendo').waitFor();
      await announces('Seleccionado: 01 - Amanecer');
      await deck.getByRole('button', { name: 'Pista siguiente' }).click();
      await page.getByText('Escucha previa · 2/3 · Reproduciendo').waitFor();
      assert.equal(calls.filter((c) => c.cmd === 'prepare_audio_asset').length, 6);

      // "Pausar" keeps the place: the clock and the slider stay where the
      // track was paused, a seek moves them while it rests, and "Reproducir"
      // goes on from there without preparing the file again.
      await page.waitForFunction(() => /^0:0[1-9] \/ 0:20$/.test(document.querySelector('.deck .player-buttons .muted')?.textContent ?? ''));
      await deck.getByRole('button', { name: 'Pausar' }).click();
      await page.getByText('Escucha previa · 2/3 · Listo').waitFor();
      const slider = deck.getByRole('slider', { name: 'Posición de reproducción' });
      assert.match(await deck.locator('.player-buttons .muted').textContent(), /^0:0[1-9] \/ 0:20$/);
      assert.ok(Number(await slider.inputValue()) >= 1, await slider.inputValue());
      await slider.fill('12');
      await page.waitForFunction(() => document.querySelector('.deck .player-buttons .muted')?.textContent === '0:12 / 0:20');
      assert.equal(await deck.getByRole('button', { name: 'Reproducir' }).count(), 1);
      await page.evaluate(() => {
        const input = document.querySelector('.deck input[aria-label="Posición de reproducción"]');
        window.__lowest = Infinity;
        new MutationObserver(() => (window.__lowest = Math.min(window.__lowest, Number(input.value)))).observe(input, { attributes: true });
        setInterval(() => (window.__lowest = Math.min(window.__lowest, Number(input.value))), 10);
      });
      await deck.getByRole('button', { name: 'Reproducir' }).click();
      await page.getByText('Escucha previa · 2/3 · Reproduciendo').waitFor();
      await page.waitForFunction(() => /^0:1[3-9] \/ 0:20$/.test(document.querySelector('.deck .player-buttons .muted')?.textContent ?? ''));
      assert.ok(await page.evaluate(() => window.__lowest) >= 12, `the position went back to ${await page.evaluate(() => window.__lowest)}`);
      assert.equal(calls.filter((c) => c.cmd === 'prepare_audio_asset').length, 6);
      // A row's ■ stops the track.
      await page.locator('tbody tr', { hasText: '02 - Subida' }).getByRole('button', { name: 'Detener 02 - Subida' }).click();
      await page.waitForFunction(() => document.querySelector('.deck .player-buttons .muted')?.textContent === '0:00 / 0:00');
      await page.getByText('Escucha previa · 2/3 · Listo').waitFor();
      await deck.getByRole('button', { name: 'Pausar' }).waitFor({ state: 'detached' });
      await page.setViewportSize({ width: 480, height: 320 });
      await deck.scrollIntoViewIfNeeded();
      await noOverflow(page);
      await screenshot(page, 'deck-480x320');
      assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
    } finally {
      await done();
    }
  });

  test('deck: a file that is gone says so, and a start that does not come is given up with a toast', async () => {
    const { fixture, assets, page, deck, done } = await openDeck(ctx.browser, ctx.server.url);
    try {
      const toast = page.locator('.toast-msg');
      const row = (name) => page.locator('tbody tr', { hasText: name });
      // Moved after the analysis: the program cannot find it at its path.
      await rename(fixture.tracks[0].path, join(fixture.folder, 'Amanecer movido.wav'));
      await row('01 - Amanecer').getByRole('button', { name: 'Reproducir 01 - Amanecer' }).click();
      await toast.filter({ hasText: '01 - Amanecer' }).waitFor();
      assert.equal(await toast.textContent(), 'No se pudo reproducir "01 - Amanecer": no se encuentra el archivo. Comprueba que sigue en su carpeta.');
      assert.equal(await deck.getByRole('button', { name: 'Reproducir' }).count(), 1);
      await page.locator('.toast-close').click();

      // The media origin never answers for this file: after the limit the
      // toast says so, the deck is not playing, and the page has let go of
      // the load, so nothing can start behind the toast.
      const hungUp = assets.hold(fixture.cacheName(fixture.tracks[2].path));
      await row('03 - Cima').getByRole('button', { name: 'Reproducir 03 - Cima' }).click();
      await page.getByText('Escucha previa · 3/3 · Listo').waitFor();
      await toast.filter({ hasText: '03 - Cima' }).waitFor({ timeout: 30_000 });
      assert.equal(await toast.textContent(), 'No se pudo reproducir "03 - Cima": la vista previa no arrancó a tiempo. Prueba de nuevo.');
      assert.equal(await hungUp, true);
      assert.equal(await deck.locator('.player-buttons .muted').textContent(), '0:00 / 0:00');
      assert.equal(await row('03 - Cima').getByRole('button', { name: 'Reproducir 03 - Cima' }).count(), 1);

      // Another track plays as before.
      await row('02 - Subida').getByRole('button', { name: 'Reproducir 02 - Subida' }).click();
      await page.getByText('Escucha previa · 2/3 · Reproduciendo').waitFor();
    } finally {
      await done();
    }
  });
});

describe('an AI client\'s set', () => {
  const ctx = suiteSetup(before, after);

  test('the collapsed notice of a narrow window asks before it replaces the DJ\'s set', async () => {
    const { fixture, page, errors, done } = await openDeck(ctx.browser, ctx.server.url, { width: 899, height: 900 });
    try {
      // The DJ edits the opened set; then the client finishes another one.
      const rows = page.locator('tbody tr[data-row-path]');
      await page.getByRole('button', { name: 'Quitar del set' }).first().click();
      await page.waitForFunction(() => document.querySelectorAll('tbody tr[data-row-path]').length === 2);
      fixture.answers.get_ai_job_result = ({ id }) => (id === 2 ? fixture.result : null);
      await page.evaluate((job) => window.__ZELTO_EVENT__('ai-job', job), { ...fixture.job, id: 2, finishedAt: Date.now() });
      const open = page.getByRole('button', { name: /\. Abrir el resultado$/ });
      const ask = page.getByRole('dialog', { name: '¿Reemplazar tu set?' });

      await open.click();
      await ask.getByRole('button', { name: 'Conservar mi set' }).click();
      assert.equal(await rows.count(), 2);
      await open.click();
      await ask.getByRole('button', { name: 'Reemplazar y abrir' }).click();
      await page.waitForFunction(() => document.querySelectorAll('tbody tr[data-row-path]').length === 3);
      assert.equal(await open.count(), 0);
      assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
    } finally {
      await done();
    }
  });
});

/**
 * The page inside the program with the deck's fixture: the AI client's set
 * opened in the set view. Resolves with the fixture, the media origin, the
 * bridge's calls, the page, its deck, the page's errors and `done`, which
 * closes and removes everything.
 */
async function openDeck(browser, url, viewport = { width: 1440, height: 900 }) {
  const fixture = await deckFixture();
  const assets = await serveAssets(fixture.cache);
  const context = await browser.newContext({ viewport });
  const done = async () => {
    await context.close();
    await assets.close();
    await rm(fixture.root, { recursive: true, force: true });
  };
  try {
    // The page's update and announcement requests go to hosts that do not resolve.
    await context.route(/\.invalid\//, (route) => route.fulfill({ status: 404, body: '' }));
    const calls = await installBridge(context, fixture.answers, assets.base);
    // The data-source guide, due once per version inside the program, was seen.
    const { version } = JSON.parse(await readFile(new URL('../../../desktop/context/zelto-key.conf.json', import.meta.url), 'utf8'));
    await context.addInitScript((v) => localStorage.setItem('zelto_analysis_source_guide_version', v), version);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    await page.goto(url);
    // The AI client's set opens in the set view (from the collapsed notice
    // of a window narrower than 900 px).
    await page.getByRole('button', { name: viewport.width < 900 ? /\. Abrir el resultado$/ : 'Abrir el set' }).click();
    await page.getByRole('heading', { name: `Tu set · ${basename(fixture.folder)}` }).waitFor();
    const deck = page.getByRole('region', { name: 'Reproductor de vista previa' });
    return { fixture, assets, calls, page, deck, errors, done };
  } catch (e) {
    await done();
    throw e;
  }
}

// ---- the deck's fixture ------------------------------------------------------------

const RATE = 22050; // Hz: the rate the engine decodes at
const SECONDS = 20;

/** 16-bit mono PCM of a 220 Hz tone under an envelope of the time fraction. */
function tone(envelope) {
  const n = RATE * SECONDS;
  const samples = new Int16Array(n);
  for (let i = 0; i < n; i++) samples[i] = Math.round(30000 * envelope(i / n) * Math.sin((2 * Math.PI * 220 * i) / RATE));
  return samples;
}

function wav(samples) {
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(RATE, 24);
  head.writeUInt32LE(RATE * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

/** The engine's waveform peaks: the loudest sample per window over the loudest of all, to 4 decimals. */
function enginePeaks(samples, points) {
  const window = Math.ceil(samples.length / points);
  const peaks = Array.from({ length: points }, (_, w) => {
    let peak = 0;
    for (let i = w * window; i < Math.min(samples.length, (w + 1) * window); i++) peak = Math.max(peak, Math.abs(samples[i] / 32768));
    return peak;
  });
  const loudest = Math.max(...peaks);
  return peaks.map((p) => Number((p / loudest).toFixed(4)));
}

// Numbers as the engine writes them: whole numbers with ".0".
const engineNumber = (x) => (Number.isInteger(x) ? `${x}.0` : String(x));

/** A track record with the desktop program's 28 members, absent ones null. */
function trackSummary(path, title, bpm, camelot, energy, size) {
  return {
    path, title, bpm, camelot, key: '', energy, bpm_source: 'audio', key_source: 'audio', conflict: false, is_extended: false,
    first_beat: null, mtime: 0, size, trust_tags: false, source_policy: 'audio', energy_src: 'audio', bpm_alt: null, camelot_alt: null,
    bpm_conf: null, key_conf: null, energy_conf: null, energy_profile: null, rhythm: null, categorical: null, tempo_change: null,
    bpm_ver: 20, key_ver: 6, energy_ver: 6,
  };
}

// The system's descriptions of the failures a missing file gives (strerror).
const SYSTEM_REASONS = { ENOENT: 'No such file or directory', ENOTDIR: 'Not a directory', EACCES: 'Permission denied' };

/** The name of a file's copy in the playback cache. */
const cacheName = (audioPath) => `${createHash('sha256').update(audioPath).digest('hex').slice(0, 16)}.wav`;

/**
 * Three generated tracks in a folder, an AI client's finished set of them,
 * and the program's answers: the start-up commands, the AI job and its
 * result (a recorded engine build of these tracks), the catalogue figures,
 * the playback cache (a copy of the file) and the waveform peaks of the
 * file, in the engine's compact JSON text.
 */
async function deckFixture() {
  const root = await mkdtemp(join(tmpdir(), 'zelto-deck-'));
  const folder = join(root, 'Música');
  const cache = join(root, 'playback-cache');
  await mkdir(folder);
  await mkdir(cache);
  const specs = [
    ['01 - Amanecer', 124, '8A', 6.4, (t) => t],
    ['02 - Subida', 126, '9A', 7, (t) => 0.3 + 0.7 * Math.exp(-8 * ((t * 8) % 1))],
    ['03 - Cima', 127.5, '9B', 8, (t) => 1 - t],
  ];
  const tracks = [];
  for (const [name, bpm, camelot, energy, envelope] of specs) {
    const path = join(folder, `${name}.wav`);
    const bytes = wav(tone(envelope));
    await writeFile(path, bytes);
    tracks.push(trackSummary(path, name.slice(5), bpm, camelot, energy, bytes.length));
  }
  const transitions = [['', ''], ['±1 rueda | +2 BPM', 'perfect'], ['±1 rueda | +1.5 BPM', 'perfect']];
  const ordered = tracks.map((t, i) => ({ ...t, position: i + 1, transition: transitions[i][0], quality: transitions[i][1] }));
  const now = Date.now();
  const job = {
    id: 1, who: 'Claude (nombre declarado)', kind: 'set', state: 'done', done: 3, total: 3, percent: null, label: null, folder,
    currentTrack: null, recent: [], mode: 'full', format: null, tracks: 3, error: null, resultPath: null, hasResult: true,
    canRetry: false, startedAt: now - 60_000, finishedAt: now - 1_000,
  };
  let jobShown = true;
  const answers = {
    get_cli_path: () => '/opt/zelto-key/resources/binaries/dist/zelto_cli-x86_64/zelto_cli',
    signal_app_ready: () => null,
    write_diagnostic_event: () => null,
    get_telemetry_consent: () => false,
    get_diagnostics_consent: () => true,
    get_distribution_channel: () => 'direct',
    get_connector_policy: () => ({ platform: 'macos', policy: { connectors: {}, schema: 'zelto.connector-policy@1', updated_at: null } }),
    list_dj_playlists: ({ brands }) => JSON.stringify(brands.map((brand) => ({ brand, code: null, event: 'dj_playlists', playlists: [], state: 'not_found' }))),
    get_ai_job: () => (jobShown ? job : null),
    get_ai_job_result: ({ id }) => (jobShown && id === job.id ? { mode: 'full', ordered, rejected: [], set_id: '4c1f7a52-0d7e-4a5e-9a57-2f1f0c2b9e11', tracks } : null),
    dismiss_ai_job: ({ id }) => {
      const was = jobShown && id === job.id;
      jobShown = false;
      return was;
    },
    analyze_catalog: () =>
      '{"total_tracks": 3, "camelot_distribution": {"8A": 1, "9A": 1, "9B": 1}, "bpm_range": [124.0, 127.5], "bpm_mean": 125.8, ' +
      '"energy_histogram": {"6.0-7.0": 1, "7.0-8.0": 1, "8.0-9.0": 1}, "energy_mean": 7.13, "outliers": [], "density": "high", "acapellas": []}',
    prepare_audio_asset: async ({ audioPath }) => {
      // The program's error texts when it cannot read the file's metadata,
      // or may not read the file or enter its folder.
      const refused = (e) => e.code === 'EACCES' || e.code === 'EPERM';
      await stat(audioPath).catch((e) => {
        throw new Error(`${refused(e) ? 'audio_permission_denied' : 'audio_metadata'}: ${SYSTEM_REASONS[e.code] ?? e.message}`);
      });
      await access(audioPath, constants.R_OK).catch((e) => {
        throw new Error(`${refused(e) ? 'audio_permission_denied' : 'audio_open'}: ${SYSTEM_REASONS[e.code] ?? e.message}`);
      });
      const copy = join(cache, cacheName(audioPath));
      await copyFile(audioPath, copy);
      return copy;
    },
    get_waveform: async ({ audioPath, points }) => {
      const n = Math.min(4096, Math.max(64, points ?? 1024));
      const bytes = await readFile(audioPath);
      const st = await stat(audioPath);
      const samples = new Int16Array(bytes.buffer.slice(bytes.byteOffset + 44, bytes.byteOffset + bytes.length));
      return (
        `{"path":${JSON.stringify(audioPath)},"duration":${engineNumber(samples.length / RATE)},"sample_rate":${RATE},"points":${n},` +
        `"mtime_ms":${Math.floor(st.mtimeMs)},"size":${st.size},"peaks":[${enginePeaks(samples, n).map(engineNumber).join(',')}]}`
      );
    },
  };
  return { root, folder, cache, cacheName, tracks, answers, job, result: { mode: 'full', ordered, rejected: [], set_id: '4c1f7a52-0d7e-4a5e-9a57-2f1f0c2b9e11', tracks } };
}
