// The page side of the desktop program's command bridge. A command is posted
// as {cmd, args} to the "zeltoKey" script message handler, whose reply is
// {ok: value} or {err: text}. Events from the program arrive through
// window.__ZELTO_EVENT__(name, payload), which this module installs once.

export type EventHandler = (event: { event: string; payload: unknown }) => void;
export type Unlisten = () => void;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type BridgeWindow = Window & {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __ZELTO_EVENT__?: (name: string, payload: unknown) => void;
};

const HANDLER_NAME = 'zeltoKey';

function bridgeWindow(): BridgeWindow | undefined {
  return typeof window === 'undefined' ? undefined : (window as BridgeWindow);
}

function handler(): MessageHandler | undefined {
  return bridgeWindow()?.webkit?.messageHandlers?.[HANDLER_NAME];
}

/** True inside the desktop program (its bridge object is on the window). */
export function insideShell(): boolean {
  return handler() !== undefined;
}

/** Calls one command of the desktop program; rejects with its error text. */
export async function shellInvoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const h = handler();
  if (!h) throw 'bridge_unavailable';
  const reply = (await h.postMessage({ cmd, args })) as { ok?: unknown; err?: unknown } | null;
  if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
  return reply ? reply.ok ?? null : null;
}

const listeners = new Map<string, Set<EventHandler>>();

function installEventSink(): void {
  const w = bridgeWindow();
  if (!w || w.__ZELTO_EVENT__) return;
  w.__ZELTO_EVENT__ = (name: string, payload: unknown) => {
    for (const fn of [...(listeners.get(name) ?? [])]) {
      try {
        fn({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
}

/** Subscribes to a program event; resolves with the function that unsubscribes. */
export async function shellListen(name: string, fn: EventHandler): Promise<Unlisten> {
  installEventSink();
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(fn);
  return () => {
    listeners.get(name)?.delete(fn);
  };
}
