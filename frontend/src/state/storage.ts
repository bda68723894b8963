// Guarded access to the web view's local storage: a failing read yields the
// default, a write that throws is reported to the caller as false (one the
// storage drops later is found by reading it again, below).
//
// What this page writes is also kept in memory for the page's life, and read
// back from there: a mark or a setting that the storage cannot keep still
// holds for this run. A storage whose disk is full may throw on the write;
// WebKitGTK's does not: it takes the write, then, once its storage process
// has failed to store it, puts back what that process holds, so the value is
// gone a moment later. Both are found (the throw at once, the loss by
// reading the storage again after the write) and reported once to whoever
// listens (`onStorageLost`).

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// How long after a write the storage is read again to see whether it kept it.
export const VERIFY_AFTER_MS = 1000;

let override: KeyValueStore | null = null;
// This page's own word on each key it wrote or removed (null: removed).
const written = new Map<string, string | null>();
let lost = false;
const lostListeners = new Set<() => void>();
let verifyTimer: ReturnType<typeof setTimeout> | undefined;

/** Replaces the storage (tests); null returns to the window's local storage. */
export function useStorageForTests(store: KeyValueStore | null): void {
  override = store;
  written.clear();
  lost = false;
  clearTimeout(verifyTimer);
  verifyTimer = undefined;
}

function store(): KeyValueStore | null {
  if (override) return override;
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function stored(s: KeyValueStore, key: string): string | null {
  try {
    return s.getItem(key);
  } catch {
    return null;
  }
}

function markLost(): void {
  if (lost) return;
  lost = true;
  for (const listener of [...lostListeners]) {
    try {
      listener();
    } catch {
      // A listener's failure is its own.
    }
  }
}

// Whether the storage still holds what this page wrote; a difference means
// it did not keep a write.
function verify(): void {
  verifyTimer = undefined;
  const s = store();
  if (!s || lost) return;
  for (const [key, value] of written) {
    if (stored(s, key) !== value) {
      markLost();
      return;
    }
  }
}

// One look a while after the first write not yet looked at; later writes
// wait for that look (which reads every key written), so a page that keeps
// writing is still checked.
function scheduleVerify(): void {
  if (lost || verifyTimer !== undefined) return;
  verifyTimer = setTimeout(verify, VERIFY_AFTER_MS);
}

/**
 * Calls `listener` once when the storage did not keep a write of this page
 * (at once when that is already known). Returns the way to stop listening.
 */
export function onStorageLost(listener: () => void): () => void {
  if (lost) {
    listener();
    return () => {};
  }
  lostListeners.add(listener);
  return () => lostListeners.delete(listener);
}

export function readItem(key: string): string | null {
  if (written.has(key)) return written.get(key) as string | null;
  const s = store();
  return s ? stored(s, key) : null;
}

export function writeItem(key: string, value: string): boolean {
  written.set(key, value);
  const s = store();
  if (!s) {
    markLost();
    return false;
  }
  try {
    s.setItem(key, value);
  } catch {
    markLost();
    return false;
  }
  scheduleVerify();
  return true;
}

export function removeItem(key: string): boolean {
  written.set(key, null);
  const s = store();
  if (!s) {
    markLost();
    return false;
  }
  try {
    s.removeItem(key);
  } catch {
    markLost();
    return false;
  }
  scheduleVerify();
  return true;
}

/** An in-memory store (tests and browsers without storage). */
export function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => (data.has(k) ? (data.get(k) as string) : null),
    setItem: (k, v) => void data.set(k, String(v)),
    removeItem: (k) => void data.delete(k),
  };
}
