// The page side of the command bridge: every command goes through invoke(),
// which posts {cmd, args} to the program and resolves with the reply value
// or rejects with the error text. Events from the program arrive through
// window.__ZELTO_EVENT__(name, payload).
const listeners = new Map();

window.__ZELTO_EVENT__ = (name, payload) => {
  for (const fn of listeners.get(name) || []) {
    try { fn({ event: name, payload }); } catch (e) { console.error(e); }
  }
};

export async function invoke(cmd, args = {}) {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zeltoKey;
  if (!handler) throw 'bridge_unavailable';
  const reply = await handler.postMessage({ cmd, args });
  if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
  return reply ? reply.ok : null;
}

export function listen(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
  return () => listeners.set(name, (listeners.get(name) || []).filter((f) => f !== fn));
}
