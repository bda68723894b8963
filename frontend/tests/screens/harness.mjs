// Screen-test harness: serves the built front end on loopback, drives
// Debian's chromium through playwright-core, and keeps one screenshot per
// screen under the build folder.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

export const DIST = resolve(process.env.ZELTO_FRONTEND_DIST ?? 'dist');
export const SHOTS = resolve(process.env.ZELTO_SCREENSHOT_DIR ?? 'screenshots');
const CHROMIUM = process.env.ZELTO_CHROMIUM ?? '/usr/bin/chromium';

/** Serves the built files of DIST on 127.0.0.1; resolves with {url, close}. */
export async function serveDist() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const rel = normalize(path === '/' ? '/index.html' : path).replace(/^(\.\.[/\\])+/, '');
    try {
      const body = await readFile(join(DIST, rel));
      res.writeHead(200, { 'Content-Type': TYPES[extname(rel)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
}

/** A page that fails the test on any console error or page error. */
export async function openPage(browser, url, viewport = { width: 1440, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`${m.text()} ${m.location()?.url ?? ''}`.trim());
  });
  await page.goto(url);
  return { page, errors, close: () => context.close() };
}

export async function screenshot(page, name) {
  await mkdir(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: false });
}

/** Elements wider than the window, or a page that scrolls sideways. */
export async function horizontalOverflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const wide = [];
    const scrolled = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const o = getComputedStyle(p).overflowX;
        if (o === 'auto' || o === 'scroll' || o === 'hidden') return true;
      }
      return false;
    };
    for (const el of document.body.querySelectorAll('*')) {
      if (scrolled(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.right > width + 1 || r.left < -1) && getComputedStyle(el).position !== 'fixed')
        wide.push(`${el.tagName.toLowerCase()}.${el.className}`);
    }
    return { scrolls: document.documentElement.scrollWidth > width, wide: wide.slice(0, 5) };
  });
}

/** Serves the build and starts the browser around a suite: {server, browser} once ready. */
export function suiteSetup(before, after) {
  const ctx = {};
  before(async () => {
    ctx.server = await serveDist();
    ctx.browser = await launch();
  });
  after(async () => {
    await ctx.browser?.close();
    await ctx.server?.close();
  });
  return ctx;
}

/** Visible texts whose contrast with their background is below WCAG AA. */
export async function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(',').map((x) => parseFloat(x));
      return { r, g, b, a };
    };
    const lum = ({ r, g, b }) => {
      const f = (v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const background = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c.a > 0.5) return c;
      }
      return { r: 10, g: 10, b: 10, a: 1 };
    };
    const bad = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !n.textContent.trim() || el.closest('[disabled], [aria-hidden="true"], .modal-overlay ~ .app')) continue;
      const style = getComputedStyle(el);
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || style.visibility === 'hidden' || parseFloat(style.opacity) < 1) continue;
      const fg = parse(style.color);
      if (!fg) continue;
      const bg = background(el);
      const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      const large = parseFloat(style.fontSize) >= 24 || (parseFloat(style.fontSize) >= 18.66 && parseInt(style.fontWeight, 10) >= 700);
      if (ratio < (large ? 3 : 4.5)) bad.push(`${n.textContent.trim().slice(0, 30)} (${ratio.toFixed(2)})`);
    }
    return bad.slice(0, 8);
  });
}

/**
 * Keyboard use of the open dialog (or of the page when none is open): the
 * visible, enabled controls that Tab never reaches, and the reached ones
 * that show no focus ring (on the control, or on the part standing for a
 * hidden input: the next sibling or a near ancestor).
 */
export async function keyboardGaps(page) {
  const count = await page.evaluate(() => {
    const root = [...document.querySelectorAll('dialog[open], [role=dialog][aria-modal=true]')].pop() ?? document.body;
    const controls = [...root.querySelectorAll('button, a[href], input, select, textarea, [tabindex]')].filter((el) => {
      if (el.disabled || el.tabIndex < 0 || el.closest('[inert], [aria-hidden="true"]')) return false;
      const r = el.getBoundingClientRect();
      const s = getComputedStyle(el);
      return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none';
    });
    const ring = (el) => {
      const s = el && getComputedStyle(el);
      return !!s && s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0;
    };
    const seen = new Set();
    const noRing = [];
    const name = (el) => `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 30)}"`;
    document.addEventListener('focusin', (e) => {
      const el = e.target;
      seen.add(el);
      const shown = ring(el) || ring(el.nextElementSibling) || [1, 2, 3].some((up) => {
        let p = el;
        for (let i = 0; i < up && p; i++) p = p.parentElement;
        return ring(p);
      });
      if (!shown) noRing.push(name(el));
    });
    window.__keyboardGaps = () => ({
      unreached: controls.filter((el) => !seen.has(el)).map(name).slice(0, 8),
      noRing: [...new Set(noRing)].slice(0, 8),
    });
    document.activeElement?.blur?.();
    return controls.length;
  });
  for (let i = 0; i < count + 3; i++) await page.keyboard.press('Tab');
  return page.evaluate(() => window.__keyboardGaps());
}
