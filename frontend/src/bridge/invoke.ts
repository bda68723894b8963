// The command wrapper: every command of the desktop program goes through
// invoke(). Inside the desktop program it calls the command over the bridge
// (long operations wrapped in diagnostics instrumentation); in a plain
// browser the demo backend answers.
import { demoInvoke } from '../demo/backend';
import { errorClass, logDiagnosticEvent } from './diagnostics';
import { insideShell, shellInvoke, shellListen, type EventHandler, type Unlisten } from './shell';

export type Args = Record<string, unknown>;

export const INSTRUMENTED_OPERATIONS: readonly string[] = [
  'select_directory',
  'scan_folder',
  'probe_dj_connectors',
  'prepare_analysis',
  'execute_prepared_analysis',
  'analyze_tracks',
  'cancel_analysis',
  'preview_analysis_holes',
  'analyze_catalog',
  'preview_set',
  'export_set',
  'send_feedback',
];

export const OPERATION_WAITING_MS = 60_000;

export function isDemoMode(): boolean {
  return !insideShell();
}

type Log = typeof logDiagnosticEvent;

function newOperationId(): string | null {
  try {
    const id = globalThis.crypto?.randomUUID?.();
    return typeof id === 'string' && id ? id : null;
  } catch {
    return null;
  }
}

/**
 * Runs `call` as the named operation: started, waiting every minute,
 * returned / cancelled / failed. Its result or failure passes on unchanged.
 */
export async function instrumented<T>(operation: string, call: () => Promise<T>, log: Log = logDiagnosticEvent): Promise<T> {
  const operationId = newOperationId();
  if (!operationId) return call();
  const start = performance.now();
  const emit = (event: string, error?: string) => {
    const details: Record<string, unknown> = {
      operation,
      operation_id: operationId,
      elapsed_ms: Math.max(0, Math.round(performance.now() - start)),
    };
    if (error !== undefined) details.error = error;
    try {
      void log('operation', event, details).catch(() => {});
    } catch {
      /* fire and forget */
    }
  };
  emit('operation_started');
  const timer = setInterval(() => emit('operation_waiting'), OPERATION_WAITING_MS);
  try {
    const result = await call();
    emit(operation === 'select_directory' && result === null ? 'operation_cancelled' : 'operation_returned');
    return result;
  } catch (error) {
    const cls = errorClass(error);
    if (cls === 'cancelled') emit('operation_cancelled');
    else emit('operation_failed', cls);
    throw error;
  } finally {
    clearInterval(timer);
  }
}

/** Calls a command; resolves with its reply (JSON text or a plain value). */
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  if (!insideShell()) return demoInvoke(cmd, args) as Promise<T>;
  if (INSTRUMENTED_OPERATIONS.includes(cmd)) return instrumented(cmd, () => shellInvoke(cmd, args)) as Promise<T>;
  return shellInvoke(cmd, args) as Promise<T>;
}

/** Parses a reply that is JSON text, or passes a plain value through. */
export function parseReply<T = unknown>(reply: unknown): T {
  return (typeof reply === 'string' ? JSON.parse(reply) : reply) as T;
}

/** Subscribes to a program event; outside the program no events arrive. */
export async function listen(name: string, fn: EventHandler): Promise<Unlisten> {
  if (!insideShell()) return () => {};
  return shellListen(name, fn);
}
