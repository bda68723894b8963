// Screen tests that run the page as inside the desktop program: an init
// script puts the program's bridge object on the window and hands every
// command to answers written in the test (in the shapes the program's
// commands reply, as `zelto-key --dispatch` prints them; an unknown command
// gets the program's own "not found" error). Chromium has no "asset"
// scheme, so a small file server stands in for the program's scheme
// handler: it serves the files below the test's playback cache, with byte
// ranges, and the init script points the audio element's asset addresses
// at it. The audio element itself is Chromium's own.
import { createServer } from 'node:http';
import { open } from 'node:fs/promises';
import { relative, resolve, sep } from 'node:path';

const ASSET_PREFIX = 'asset://localhost';

/** Serves the files below `root` by their percent-encoded absolute path; resolves with {origin, close}. */
export async function serveAssets(root) {
  const base = resolve(root);
  const server = createServer(async (req, res) => {
    const path = resolve(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const inside = relative(base, path);
    if (inside === '' || inside.startsWith('..') || inside.startsWith(sep)) {
      res.writeHead(404).end();
      return;
    }
    let file;
    try {
      file = await open(path, 'r');
      const { size } = await file.stat();
      const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
      let start = 0;
      let end = size - 1;
      if (range && (range[1] !== '' || range[2] !== '')) {
        start = range[1] === '' ? Math.max(0, size - Number(range[2])) : Number(range[1]);
        end = range[1] !== '' && range[2] !== '' ? Math.min(size - 1, Number(range[2])) : size - 1;
        if (start > end) {
          res.writeHead(416, { 'Content-Range': `bytes */${size}` }).end();
          return;
        }
      }
      const body = Buffer.alloc(end - start + 1);
      await file.read(body, 0, body.length, start);
      const headers = { 'Content-Type': 'audio/wav', 'Accept-Ranges': 'bytes', 'Content-Length': body.length };
      if (range) res.writeHead(206, { ...headers, 'Content-Range': `bytes ${start}-${end}/${size}` });
      else res.writeHead(200, headers);
      res.end(body);
    } catch {
      if (!res.headersSent) res.writeHead(404);
      res.end();
    } finally {
      await file?.close();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

/**
 * Installs the bridge in every page of `context`. `answers` maps a command
 * to a function of its arguments whose value (or promise) is the reply's
 * `ok`; a thrown error becomes its `err` text. Resolves with the list of
 * {cmd, args} the page posted, in order.
 */
export async function installBridge(context, answers, assetOrigin) {
  const calls = [];
  await context.exposeFunction('__zeltoTestBridge', async (message) => {
    calls.push(message);
    const answer = answers[message.cmd];
    if (!answer) return { err: `command ${message.cmd} not found` };
    try {
      return { ok: (await answer(message.args ?? {})) ?? null };
    } catch (error) {
      return { err: String(error?.message ?? error) };
    }
  });
  await context.addInitScript(
    ({ origin, prefix }) => {
      window.webkit = { messageHandlers: { zeltoKey: { postMessage: (m) => window.__zeltoTestBridge(m) } } };
      const src = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
      Object.defineProperty(HTMLMediaElement.prototype, 'src', {
        ...src,
        set(value) {
          const v = String(value);
          src.set.call(this, v.startsWith(`${prefix}/`) ? origin + v.slice(prefix.length) : v);
        },
      });
    },
    { origin: assetOrigin, prefix: ASSET_PREFIX },
  );
  return calls;
}
