// What the user reads for a failure and for a value: the Spanish failure text
// of an analysis, a set generation or an export, the Camelot key colours and
// the display name of a track.

export type FailureKind = 'analysis' | 'build' | 'export';
type FailureClass = 'out_of_memory' | 'disk_full' | 'permission_denied' | 'not_found' | 'engine_crashed' | 'spawn_failed' | 'timeout' | 'session_stale' | 'model_changed' | 'generic';

const CLOSE_OTHERS = 'Cierra otros programas (Serato, navegador…) y prueba de nuevo.';

const TEXTS: Record<FailureClass, [string, string, string]> = {
  out_of_memory: [`No hay memoria suficiente para analizar. ${CLOSE_OTHERS}`, `No hay memoria suficiente para generar el set. ${CLOSE_OTHERS}`, `No hay memoria suficiente para exportar. ${CLOSE_OTHERS}`],
  disk_full: ['El disco está lleno y no se pudo guardar el análisis. Libera espacio y prueba de nuevo.', 'El disco está lleno. Libera espacio y prueba de nuevo.', 'No hay espacio en el disco de destino. Libera espacio o elige otra carpeta.'],
  permission_denied: ['Zelto Key no tiene permiso para leer esa carpeta. Revisa los permisos o elige otra.', 'Zelto Key no pudo usar su carpeta temporal. Revisa los permisos y prueba de nuevo.', 'No se pudo escribir en esa carpeta. Elige otra o revisa los permisos.'],
  not_found: ['No se encontró la carpeta o alguno de sus archivos. Revisa que el disco esté conectado y prueba de nuevo.', 'Faltan archivos del set. Revisa que el disco esté conectado y prueba de nuevo.', 'No se encontró la carpeta de destino o algún archivo del set. Revisa que el disco esté conectado.'],
  engine_crashed: ['El analizador se cerró de forma inesperada. Lo ya analizado quedó guardado; prueba de nuevo.', 'El generador se cerró de forma inesperada. Prueba de nuevo.', 'El exportador se cerró de forma inesperada. Prueba de nuevo.'],
  spawn_failed: ['No se pudo iniciar el analizador. Reinicia Zelto Key y prueba de nuevo.', 'No se pudo iniciar el generador. Reinicia Zelto Key y prueba de nuevo.', 'No se pudo iniciar el exportador. Reinicia Zelto Key y prueba de nuevo.'],
  timeout: ['El analizador dejó de responder. Lo ya analizado quedó guardado; prueba de nuevo.', 'El generador dejó de responder. Prueba de nuevo.', 'El exportador dejó de responder. Prueba de nuevo.'],
  session_stale: ['La preparación del análisis caducó. Vuelve a analizar la carpeta.', 'La previsualización caducó. Ajusta un parámetro para actualizarla.', 'El set cambió mientras exportabas. Prueba de nuevo.'],
  model_changed: ['El modelo de análisis cambió desde que preparaste la carpeta. Vuelve a analizarla.', 'El análisis cambió. Vuelve a analizar la carpeta.', 'El set cambió mientras exportabas. Prueba de nuevo.'],
  generic: ['No se pudo analizar la carpeta. Prueba de nuevo.', 'No se pudo generar el set. Prueba de nuevo.', 'No se pudo exportar el set. Prueba de nuevo.'],
};

const CODE_CLASSES: Record<string, FailureClass> = {
  out_of_memory: 'out_of_memory', disk_full: 'disk_full', permission_denied: 'permission_denied', not_found: 'not_found',
  engine_crashed: 'engine_crashed', spawn_failed: 'spawn_failed', timeout: 'timeout',
  analysis_inactivity_timeout: 'timeout', analysis_tracks_timeout: 'timeout', analysis_prepare_inactivity_timeout: 'timeout', holes_preview_inactivity_timeout: 'timeout',
  analysis_task_failed: 'engine_crashed', analysis_failed: 'engine_crashed', analysis_prepare_failed: 'engine_crashed',
  prepared_session_stale: 'session_stale', analysis_session_stale: 'session_stale', prepared_contract_invalid: 'session_stale', preview_expired: 'session_stale',
  zelto_categorical_model_changed: 'model_changed',
};

const TEXT_TABLE: [FailureClass, string[]][] = [
  ['out_of_memory', ['memoryerror', 'unable to allocate', 'cannot allocate memory', 'out of memory', 'paging file is too small', 'winerror 1455', '[errno 12]']],
  ['disk_full', ['no space left on device', '[errno 28]', 'winerror 112', 'enospc', 'not enough space on the disk']],
  ['permission_denied', ['permissionerror', 'permission denied', 'access is denied', 'acceso denegado', '[winerror 5]', '[errno 13]']],
  ['not_found', ['filenotfounderror', 'no such file or directory', 'cannot find the path', 'cannot find the file', '[winerror 2]', '[winerror 3]', '[errno 2]']],
];

const DUMP_RE = /traceback|\[errno \d+\]|\[winerror \d+\]|\w*(error|exception):|error:/i;
const KIND_INDEX: Record<FailureKind, number> = { analysis: 0, build: 1, export: 2 };

function textOf(error: unknown): string {
  if (typeof error === 'string') return error.trim();
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') return (error as { message: string }).message.trim();
  return '';
}

const leadingCode = (t: string): string | null => /^([a-z][a-z0-9_]*)(?::|$)/.exec(t)?.[1] ?? null;

export function failureText(kind: FailureKind, error: unknown): string {
  const t = textOf(error);
  const i = KIND_INDEX[kind];
  const code = leadingCode(t);
  if (code !== null && CODE_CLASSES[code]) return TEXTS[CODE_CLASSES[code]][i];
  if (DUMP_RE.test(t)) {
    const lower = t.toLowerCase();
    const found = TEXT_TABLE.find(([, needles]) => needles.some((n) => lower.includes(n)));
    return TEXTS[found ? found[0] : 'engine_crashed'][i];
  }
  if (t === '' || code === t || code !== null) return TEXTS.generic[i];
  return kind === 'export' ? `No se pudo exportar: ${t}` : t;
}

const KEY_COLOURS: Record<string, string> = {
  '1A': '#93EFDE', '1B': '#21E4C6', '2A': '#9FF0B8', '2B': '#4FE87E', '3A': '#CCF09E', '3B': '#A4EA4E',
  '4A': '#F4E394', '4B': '#EFD046', '5A': '#FCD49E', '5B': '#FBAE4C', '6A': '#FCA8A8', '6B': '#FB6E6E',
  '7A': '#FCADC8', '7B': '#FB7BA8', '8A': '#F0A4DC', '8B': '#E966C4', '9A': '#D4B4F2', '9B': '#B27FE8',
  '10A': '#BCBCF6', '10B': '#8C8CF0', '11A': '#A4D6F8', '11B': '#58B8F2', '12A': '#9EF0CC', '12B': '#43E8A4',
};
export const ACCENT = '#00E676';

export const keyColour = (code: unknown): string => (typeof code === 'string' && KEY_COLOURS[code.toUpperCase()]) || ACCENT;

export function keyTextColour(code: unknown): string {
  const c = typeof code === 'string' ? KEY_COLOURS[code.toUpperCase()] : undefined;
  if (!c) return '#04130B';
  const ch = [1, 3, 5].map((k) => Math.round(parseInt(c.slice(k, k + 2), 16) * 0.26));
  return `#${ch.map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase()}`;
}

export function trackDisplayName(path: unknown): string {
  if (typeof path !== 'string' || path === '') return 'Sin nombre';
  const last = (path.split(/[\\/]/).pop() ?? '').trim();
  const stem = last.replace(/\.[A-Za-z0-9]{2,5}$/, '');
  return stem === '' ? last : stem;
}
