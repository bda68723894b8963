// The frame in a plain browser: demo mode, header, no sideways overflow at
// the largest and the smallest window.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { horizontalOverflow, launch, openPage, screenshot, serveDist } from './harness.mjs';

describe('frame', () => {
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
    test(`landing at ${w}x${h}: header, demo hook, no overflow`, async () => {
      const { page, errors, close } = await openPage(browser, server.url, { width: w, height: h });
      await page.getByRole('list', { name: 'Etapas del proyecto' }).waitFor();
      assert.equal(await page.locator('[aria-current="step"]').textContent(), 'Biblioteca');
      assert.equal(await page.evaluate(() => typeof window.__zeltoDemo?.setFolder), 'function');
      assert.deepEqual(await horizontalOverflow(page), { scrolls: false, wide: [] });
      await screenshot(page, `landing-${w}x${h}`);
      assert.deepEqual(errors, []);
      await close();
    });
  }
});
