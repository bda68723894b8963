// Diagnostics from the page: the error class of any failure, the cleaning of
// event details (no paths, names, texts of errors or secrets ever reach the
// log), the one function that writes an event, and the capture of uncaught
// errors. Outside the desktop program nothing is written.
import { insideShell, shellInvoke } from './shell';

export type ErrorClass =
  | 'out_of_memory'
  | 'disk_full'
  | 'permission_denied'
  | 'not_found'
  | 'engine_crashed'
  | 'cancelled'
  | 'timeout'
  | 'network_error'
  | 'spawn_failed'
  | 'parse_error'
  | 'invalid_input'
  | 'export_failed'
  | 'analysis_failed'
  | 'unknown';

const EXACT_CLASSES: readonly string[] = ['out_of_memory', 'disk_full', 'permission_denied', 'not_found', 'engine_crashed'];

/** The text of an error: itself when a text, its message when an Error, else its text form. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    return (error as { message: string }).message;
  try {
    return String(error);
  } catch {
    return '';
  }
}

const has = (text: string, parts: string[]) => parts.some((p) => text.includes(p));

export function errorClass(error: unknown): ErrorClass {
  const text = errorText(error);
  if (EXACT_CLASSES.includes(text)) return text as ErrorClass;
  const t = text.toLowerCase();
  if (has(t, ['cancel', 'abort'])) return 'cancelled';
  if (has(t, ['timeout', 'timed out'])) return 'timeout';
  if (has(t, ['network', 'fetch', 'offline'])) return 'network_error';
  if (has(t, ['permission', 'denied', 'denegado', 'unauthorized'])) return 'permission_denied';
  if (t === 'connector_status_failed') return 'engine_crashed';
  if (has(t, ['spawn', 'python', 'sidecar', 'exec'])) return 'spawn_failed';
  if (has(t, ['not found', 'no encontrada', 'enoent'])) return 'not_found';
  if (has(t, ['parse', 'json', 'syntax'])) return 'parse_error';
  if (has(t, ['invalid', 'unsupported', 'bad'])) return 'invalid_input';
  if (t.includes('export')) return 'export_failed';
  if (has(t, ['analy', 'catalog'])) return 'analysis_failed';
  return 'unknown';
}

// Parts of a key (split at underscores) that mark a value as private.
const PRIVATE_KEY_PARTS = new Set(
  [
    'message', 'msg', 'url', 'uri', 'path', 'file', 'dir', 'directory', 'folder', 'title', 'email', 'mail',
    'token', 'license', 'auth', 'login', 'secret', 'password', 'credential', 'log', 'trace', 'debug', 'stack',
  ]
    .flatMap((w) => [w, w === 'directory' ? 'directories' : `${w}s`])
    .concat(['stdout', 'stderr']),
);

export function snakeKey(key: string): string {
  return key.replace(/([A-Z])/g, '_$1').replace(/^_/, '').toLowerCase();
}

function privateKey(snake: string): boolean {
  return snake.split('_').some((part) => part !== 'error' && PRIVATE_KEY_PARTS.has(part));
}

const CLOCK_TIME = /\d\d:\d\d:\d\d/;
const EMAIL = /\S+@\S+\.\S+/;
const DRIVE = /^[A-Za-z]:[\\/]/;

function privateText(text: string): boolean {
  return (
    text.includes('://') ||
    text.includes('\\') ||
    text.startsWith('/') ||
    text.startsWith('~/') ||
    text.startsWith('./') ||
    text.startsWith('../') ||
    DRIVE.test(text) ||
    EMAIL.test(text) ||
    text.trimStart().startsWith('[') ||
    CLOCK_TIME.test(text)
  );
}

function cleanValue(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(cleanValue);
  if (value && typeof value === 'object') return cleanObject(value as Record<string, unknown>);
  if (typeof value === 'string') return privateText(value) ? '[REDACTED]' : value;
  return value;
}

function cleanObject(obj: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [rawKey, value] of Object.entries(obj)) {
    const key = snakeKey(rawKey);
    if (privateKey(key)) continue;
    out[key] = key === 'error' ? errorClass(value) : cleanValue(value);
  }
  return out;
}

export function sanitizeDiagnosticDetails(details?: unknown): Record<string, unknown> | undefined {
  if (details === undefined) return undefined;
  if (typeof details === 'string') return { error: errorClass(details) };
  if (details === null || typeof details !== 'object' || Array.isArray(details)) return {};
  return cleanObject(details as Record<string, unknown>);
}

export const DIAGNOSTIC_TIMEOUT_MS = 1500;

/** Writes one diagnostics event; never rejects, settles within 1.5 s. */
export function logDiagnosticEvent(category: string, event: string, details?: unknown): Promise<void> {
  if (!insideShell()) return Promise.resolve();
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, DIAGNOSTIC_TIMEOUT_MS);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    try {
      shellInvoke('write_diagnostic_event', { category, event, details: sanitizeDiagnosticDetails(details) }).then(done, done);
    } catch {
      done();
    }
  });
}

export const GLOBAL_ERROR_BUDGET = 20;

/** Reports uncaught errors and unhandled rejections, at most 20 per page load. */
export function installGlobalErrorCapture(target: Window = window, log = logDiagnosticEvent): void {
  let budget = GLOBAL_ERROR_BUDGET;
  const report = (details: Record<string, unknown>) => {
    if (budget <= 0) return;
    budget -= 1;
    try {
      void log('runtime', 'ui_runtime_failed', details).catch(() => {});
    } catch {
      /* a failing report is swallowed */
    }
  };
  target.addEventListener('error', (e: ErrorEvent) => {
    report({ kind: 'uncaught_error', error: errorClass(e.error ?? e.message) });
  });
  target.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    report({ kind: 'unhandled_rejection', error: errorClass(e.reason) });
  });
}

/** An error that escaped the screens' rendering (reported outside the budget). */
export function reportRenderError(error: unknown, log = logDiagnosticEvent): void {
  console.error(error);
  void log('runtime', 'ui_runtime_failed', { kind: 'react_error', error: errorClass(error) }).catch(() => {});
}
