// A real HTTP service on loopback for unit tests of code that talks to the
// network: answers by path ({status, body}; a path without an answer is a
// 404), records the paths asked, and can stand for a service that is down.
import { createServer } from 'node:http';

export async function loopbackService(answers) {
  const asked = [];
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    asked.push(path);
    const a = answers?.[path] ?? { status: 404, body: {} };
    res.writeHead(a.status, a.body === undefined ? {} : { 'Content-Type': 'application/json' });
    res.end(a.body === undefined ? undefined : JSON.stringify(a.body));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  let closed = false;
  const close = () => (closed ? Promise.resolve() : new Promise((r) => { closed = true; server.close(() => r()); }));
  // Down: the port was just served and is now refused.
  if (answers === null) await close();
  return { base, asked, close };
}
