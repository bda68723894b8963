// Screen tests that run the page as inside the desktop program: an init
// script puts the program's bridge object on the window and hands every
// command to answers written in the test (in the shapes the program's
// commands reply, as `zelto-key --dispatch` prints them; an unknown command
// gets the program's own "not found" error). A small file server stands in
// for the program's media origin: as the program's does, it serves the files
// directly inside the test's playback cache at /<secret>/<file name>, with
// byte ranges and the audio types by extension, and the init script hands
// the page its base address as the program does. The audio element itself
// is Chromium's own. A test can have the server hold the requests for some
// files without an answer, as a stalled disk or a busy machine would, to see
// what the page does with a start that does not come.
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { open } from 'node:fs/promises';
import { extname, join } from 'node:path';

const AUDIO_TYPES = {
  '.mp3': 'audio/mpeg', '.wav': 'audio/wav', '.m4a': 'audio/mp4', '.flac': 'audio/flac',
  '.ogg': 'audio/ogg', '.aif': 'audio/aiff', '.aiff': 'audio/aiff',
};

/**
 * Serves the files directly inside `cache`; resolves with {origin, base,
 * hold, close}. `hold(name)` makes the server keep every later request for
 * that file open without an answer; it resolves with the first such
 * request's end: true once the page has hung up on it.
 */
export async function serveAssets(cache) {
  const secret = randomBytes(32).toString('hex');
  const held = new Map();
  const sockets = new Set();
  const server = createServer(async (req, res) => {
    const segments = new URL(req.url, 'http://x').pathname.split('/');
    if (segments.length !== 3 || segments[1] !== secret) {
      res.writeHead(403).end();
      return;
    }
    let name;
    try {
      name = decodeURIComponent(segments[2]);
    } catch {
      res.writeHead(403).end();
      return;
    }
    if (!name || name === '.' || name === '..' || name.includes('/') || name.includes('\0')) {
      res.writeHead(403).end();
      return;
    }
    const hold = held.get(name);
    if (hold) {
      res.on('close', () => hold.hungUp(true));
      return;
    }
    let file;
    try {
      file = await open(join(cache, name), 'r');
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
      const type = AUDIO_TYPES[extname(name)] ?? 'application/octet-stream';
      const headers = { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'Content-Length': body.length };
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
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const hold = (name) => {
    let hungUp;
    const ended = new Promise((r) => (hungUp = r));
    held.set(name, { hungUp });
    return ended;
  };
  const close = () => {
    for (const socket of sockets) socket.destroy();
    return new Promise((r) => server.close(r));
  };
  return { origin, base: `${origin}/${secret}`, hold, close };
}

/**
 * Installs the bridge in every page of `context`. `answers` maps a command
 * to a function of its arguments whose value (or promise) is the reply's
 * `ok`; a thrown error becomes its `err` text. Resolves with the list of
 * {cmd, args} the page posted, in order. `mediaBase` is the stand-in media
 * origin's base address (`serveAssets(...).base`).
 */
export async function installBridge(context, answers, mediaBase) {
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
    ({ base }) => {
      window.webkit = { messageHandlers: { zeltoKey: { postMessage: (m) => window.__zeltoTestBridge(m) } } };
      if (base) Object.defineProperty(window, '__ZELTO_MEDIA_BASE__', { value: base });
    },
    { base: mediaBase ?? null },
  );
  return calls;
}
