// Settings, problem report, about and announcements in a plain browser
// against the demo backend; one screenshot per window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { horizontalOverflow, lowContrast, openPage, screenshot, suiteSetup } from './harness.mjs';

describe('settings and support windows', () => {
  const ctx = suiteSetup(before, after);

  test('settings: sources recompute the preparation source, history lists exports', async () => {
    const { page, errors, close } = await openPage(ctx.browser, ctx.server.url);
    await page.evaluate(() =>
      localStorage.setItem('zelto_history', JSON.stringify([
        { name: 'Noche', format: 'djay-playlist', tracks: 12, path: '/x/Noche.db', date: '5 mar 2026', requestedBy: 'Claude', aiJobKey: '1-2' },
      ])),
    );
    await page.reload();
    await page.getByRole('button', { name: 'Ajustes' }).click();
    await page.getByRole('heading', { name: 'General', exact: true }).waitFor();
    await screenshot(page, 'settings-general-1440x900');
    await page.getByText(/^Se muestra arriba en la app\. /).waitFor();
    // The window's own close button closes it; the shared modal's label is not used here.
    assert.equal(await page.getByRole('button', { name: 'Cerrar', exact: true }).count(), 0);
    await page.getByRole('button', { name: 'Cerrar ajustes', exact: true }).click();
    await page.getByRole('heading', { name: 'General', exact: true }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Ajustes' }).click();
    await page.getByRole('button', { name: /Análisis/ }).click();
    for (const label of ['BPM', 'Tonalidad (Camelot)', 'Energía']) {
      await page.getByRole('radiogroup', { name: `Fuente de ${label}` }).getByText('Zelto (audio)').click();
    }
    let stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zelto_app_settings')));
    assert.deepEqual([stored.defaultPreparationSource, stored.trustTagsByDefault], ['audio', false]);
    await page.getByRole('radiogroup', { name: 'Fuente de BPM' }).getByText('Rekordbox').click();
    stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zelto_app_settings')));
    assert.deepEqual([stored.defaultPreparationSource, stored.trustTagsByDefault], ['djSoftware', true]);
    await page.getByText('Guardado').first().waitFor();

    await page.getByRole('button', { name: /Archivos/ }).click();
    await page.getByText('djay-playlist · 12 tracks · 5 mar 2026').waitFor();
    await page.getByText('Pedido por Claude').waitFor();
    assert.equal(await page.getByText('La de la biblioteca actual').count(), 1);
    await screenshot(page, 'settings-files-1440x900');
    await page.getByRole('button', { name: 'Borrar historial' }).click();
    await page.getByText('Aún no has exportado ningún set.').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('zelto_history')), null);

    await page.getByRole('button', { name: /Usar con IA/ }).click();
    await page.getByRole('button', { name: 'Ver cómo ▾' }).click();
    await page.getByText('La forma fácil').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Copiar instrucciones para tu IA' }).isDisabled(), true);
    await screenshot(page, 'settings-ai-1440x900');
    await page.getByRole('button', { name: /Avanzado/ }).click();
    await page.getByRole('switch', { name: 'Enviar diagnósticos técnicos operativos' }).waitFor();
    assert.deepEqual(await horizontalOverflow(page), { scrolls: false, wide: [] });
    assert.deepEqual(await lowContrast(page), []);
    await page.keyboard.press('Escape');
    await page.getByRole('heading', { name: 'Avanzado' }).waitFor({ state: 'detached' });
    assert.deepEqual(errors.filter((e) => !e.includes('404')), []);
    await close();
  });

  test('problem report: sending needs ten characters and at most 5000 bytes', async () => {
    const { page, close } = await openPage(ctx.browser, ctx.server.url, { width: 480, height: 320 });
    await page.getByRole('button', { name: 'Ajustes' }).click();
    await page.getByRole('button', { name: 'Ayuda y soporte' }).click();
    await page.getByRole('heading', { name: 'Contactar soporte' }).waitFor();
    const send = page.getByRole('button', { name: 'Enviar mensaje' });
    const box = page.getByPlaceholder('Necesito ayuda con...');
    await box.fill('123456789');
    assert.equal(await send.isDisabled(), true);
    await box.fill('1234567890');
    assert.equal(await send.isDisabled(), false);
    await box.fill('é'.repeat(2501));
    assert.equal(await send.isDisabled(), true);
    await page.getByRole('tab', { name: 'Problema' }).click();
    await page.getByRole('heading', { name: 'Reportar un problema' }).waitFor();
    assert.deepEqual(await horizontalOverflow(page), { scrolls: false, wide: [] });
    assert.deepEqual(await lowContrast(page), []);
    await screenshot(page, 'feedback-480x320');
    await close();
  });

  test('about window and an announcement with a single button', async () => {
    const { page, close } = await openPage(ctx.browser, ctx.server.url);
    await page.getByRole('button', { name: 'Ajustes' }).click();
    await page.getByRole('button', { name: 'Acerca de Zelto Key' }).click();
    await page.getByText('El DJ Set Perfecto empieza aquí').waitFor();
    await screenshot(page, 'about-1440x900');
    await page.getByRole('button', { name: 'Términos' }).click();
    await page.getByRole('heading', { name: 'Términos de uso' }).waitFor();
    await page.keyboard.press('Escape');

    await page.evaluate(() => window.__zeltoDemo.setAnnouncement({ id: 'a1', title: 'Nuevo modo', body: 'Prueba el modo libre.' }));
    await page.getByText('Novedad de Zelto Key').waitFor();
    await screenshot(page, 'announcement-1440x900');
    assert.equal(await page.getByRole('button', { name: 'Ahora no' }).count(), 0);
    await page.getByRole('button', { name: 'Entendido' }).click();
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('zelto_seen_announcements'))), ['a1']);
    await close();
  });
});
