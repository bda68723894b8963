// The update notice inside the program when the updater refuses the package:
// the maker's version service announces a newer version, the page installs
// at once, and the updater answers with its error text (as the program's
// updater writes it). The notice says that nothing was installed, why, and
// what the DJ can do.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { lowContrast, screenshot, suiteSetup } from './harness.mjs';
import { installBridge } from './shellBridge.mjs';

describe('update notice', () => {
  const ctx = suiteSetup(before, after);

  const cases = [
    ['an older signed release', 'not_newer: the package is release 2.5.0, not newer than the running 2.6.0',
      'El paquete que llegó es la versión 2.5.0, que no es más nueva que la tuya (2.6.0); puede venir de un servidor desactualizado. Tu versión sigue como estaba.'],
    ['the running release again', 'not_newer: the package is release 2.6.0, not newer than the running 2.6.0',
      'El paquete que llegó es la versión 2.6.0, que no es más nueva que la tuya (2.6.0); puede venir de un servidor desactualizado. Tu versión sigue como estaba.'],
    ['a download that stalled', 'download_failed: the package could not be downloaded in full',
      'La descarga no terminó: la conexión se cortó o el servidor dejó de responder. Revisa tu conexión. Tu versión sigue como estaba.'],
  ];
  for (const [name, err, reason] of cases) {
    test(`a refused update says so: ${name}`, async () => {
      const context = await ctx.browser.newContext({ viewport: { width: 1280, height: 800 } });
      try {
        await context.route(/\.invalid\//, (route) =>
          route.request().url().endsWith('/app-version')
            ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ latest_version: '2.7.0' }) })
            : route.fulfill({ status: 404, body: '' }));
        const calls = await installBridge(context, {
          get_distribution_channel: () => 'direct',
          'plugin:updater|check': () => ({ version: '2.7.0', currentVersion: '2.6.0', date: null, body: null }),
          'plugin:updater|download_and_install': () => {
            throw new Error(err);
          },
        });
        const page = await context.newPage();
        await page.goto(ctx.server.url);
        const notice = page.getByRole('alertdialog', { name: 'Zelto Key 2.7.0' });
        const alert = notice.getByRole('alert');
        await alert.waitFor();
        assert.deepEqual(await alert.locator('p').allInnerTexts(),
          ['No se pudo instalar la actualización. Prueba de nuevo o descárgala a mano.', reason]);
        await notice.getByRole('button', { name: 'Reintentar' }).waitFor();
        await notice.getByRole('button', { name: 'Descargar manualmente' }).waitFor();
        assert.equal(calls.some((c) => c.cmd === 'plugin:process|restart'), false);
        assert.deepEqual(await lowContrast(page), []);
        if (name === cases[0][0]) await screenshot(page, 'update-refused-1280x800');
      } finally {
        await context.close();
      }
    });
  }
});
