// The analysis log of the progress screen under a long run: the built page
// in Chromium (demo mode), N track items added one event at a time, each in
// a task of its own with the screen drawn after it (the demo hook sets the
// page's state directly, so the page's once-per-frame drawing of progress
// events is not used: this is the cost of drawing after every event).
// Prints the wall time per event for each N.
import { serveDist, launch, openPage } from '../../frontend/tests/screens/harness.mjs';

const sizes = (process.argv[2] ?? '200,400,800').split(',').map(Number);
const server = await serveDist();
const browser = await launch();
try {
  const { page, errors } = await openPage(browser, server.url);
  await page.waitForFunction(() => typeof window.__zeltoDemo?.setSt === 'function');
  for (const n of sizes) {
    await page.evaluate(() => {
      window.__zeltoDemo.setAnalysisLog([]);
      window.__zeltoDemo.setFolder('/music');
      window.__zeltoDemo.setSt('analyzing');
    });
    await page.waitForSelector('.log-list');
    const ms = await page.evaluate(async (n) => {
      const t0 = performance.now();
      for (let i = 0; i < n; i++) {
        window.__zeltoDemo.pushLog({
          kind: 'track', id: i + 1, title: `Track ${i}`, bpm: 124, camelot: '8A', energy: 6.2,
          key_source: i % 7 ? 'audio' : 'tag_fallback', bpm_source: 'audio', cached: true,
        });
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      }
      return performance.now() - t0;
    }, n);
    const rows = await page.evaluate(() => document.querySelectorAll('.log-list .log-track').length);
    if (rows !== n) throw new Error(`the log shows ${rows} items, not ${n}`);
    console.log(`${n} items: ${(ms / 1000).toFixed(2)} s, ${(ms / n).toFixed(2)} ms per event`);
  }
  if (errors.length) throw new Error(errors.join('\n'));
} finally {
  await browser.close();
  await server.close();
}
