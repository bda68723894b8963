// Version texts, their order, the highlights read from release notes, and the
// update notice the page raises from the version policy and the latest release.

export interface Version {
  major: number;
  minor: number;
  patch: number;
  pre: string[];
}

const VERSION_RE = /^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?$/;

export function parseVersion(text: unknown): Version | null {
  if (typeof text !== 'string') return null;
  const m = VERSION_RE.exec(text.trim().replace(/^[vV]/, ''));
  if (!m) return null;
  return { major: Number(m[1]), minor: Number(m[2]), patch: Number(m[3]), pre: m[4] ? m[4].split('.') : [] };
}

const isNumeric = (s: string): boolean => /^\d+$/.test(s);

function compareIdentifiers(a: string, b: string): number {
  const an = isNumeric(a);
  const bn = isNumeric(b);
  if (an && bn) return Math.sign(Number(a) - Number(b));
  if (an) return -1;
  if (bn) return 1;
  return Math.sign(a.localeCompare(b));
}

/** Negative, zero or positive; a text that does not parse compares equal to anything. */
export function compareVersions(a: unknown, b: unknown): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (const k of ['major', 'minor', 'patch'] as const) {
    if (x[k] !== y[k]) return Math.sign(x[k] - y[k]);
  }
  if (x.pre.length === 0 || y.pre.length === 0) return x.pre.length === y.pre.length ? 0 : x.pre.length === 0 ? 1 : -1;
  for (let i = 0; i < Math.min(x.pre.length, y.pre.length); i++) {
    const c = compareIdentifiers(x.pre[i], y.pre[i]);
    if (c !== 0) return c;
  }
  return Math.sign(x.pre.length - y.pre.length);
}

export const isNewer = (a: unknown, b: unknown): boolean => compareVersions(a, b) > 0;

const HEADING_RE = /^#{2,3}\s*novedades/i;
export const MAX_HIGHLIGHTS = 10;

function cleanItem(text: string): string {
  return text
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\*\*|__/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

/** Items of the "Novedades" section of release notes (at most ten). */
export function highlightsFromNotes(notes: unknown): string[] {
  if (typeof notes !== 'string') return [];
  const lines = notes.split(/\r?\n/);
  const start = lines.findIndex((l) => HEADING_RE.test(l.trim()));
  if (start < 0) return [];
  const items: string[] = [];
  let current: string | null = null;
  const close = () => {
    if (current !== null) {
      const text = cleanItem(current);
      if (text !== '') items.push(text);
      current = null;
    }
  };
  for (const line of lines.slice(start + 1)) {
    const t = line.trim();
    if (t.startsWith('##') && !t.startsWith('###')) break;
    const item = /^-\s+(.*)$/.exec(t) ?? (t === '-' ? ['-', ''] : null);
    if (item) {
      close();
      current = item[1];
    } else if (t === '' || t.startsWith('#')) {
      close();
    } else if (current !== null) {
      current += ` ${t}`;
    }
    if (items.length >= MAX_HIGHLIGHTS) break;
  }
  close();
  return items.slice(0, MAX_HIGHLIGHTS);
}

export interface VersionPolicy {
  minimum_version?: string;
  latest_version?: string;
  download_url?: string;
}

export interface AvailableUpdate {
  version: string;
  releaseUrl: string;
  highlights: string[];
}

export interface UpdateNotice {
  minimumVersion: string;
  latestVersion: string;
  downloadUrl: string;
  highlights: string[];
}

/** The notice a check raises, by channel; null when nothing must be shown. */
export function updateNotice(
  channel: 'store' | 'direct',
  forced: { minimum: string; latest?: string; downloadUrl?: string } | null,
  update: AvailableUpdate | null,
): UpdateNotice | null {
  if (channel === 'store' || !update) {
    if (!forced) return null;
    return { minimumVersion: forced.minimum, latestVersion: forced.latest ?? forced.minimum, downloadUrl: forced.downloadUrl ?? '', highlights: [] };
  }
  return {
    minimumVersion: forced?.minimum ?? update.version,
    latestVersion: update.version,
    downloadUrl: forced?.downloadUrl ?? update.releaseUrl,
    highlights: update.highlights,
  };
}

/** What "Buscar actualización" tells the DJ once the check on the direct channel ended. */
export type ManualCheckOutcome = 'notice' | 'up_to_date' | 'failed';

export const UP_TO_DATE_TEXT = 'Ya tienes la última versión disponible.';
export const CHECK_FAILED_TEXT = 'No se pudo buscar la actualización. Revisa tu conexión e inténtalo de nuevo.';

/**
 * A notice is shown; without one, the DJ is up to date only when an answer
 * named the latest version (the maker's policy, or the release host's latest
 * release). A check that reached neither failed, and says so.
 */
export function manualCheckOutcome(notice: UpdateNotice | null, latestKnown: boolean): ManualCheckOutcome {
  if (notice) return 'notice';
  return latestKnown ? 'up_to_date' : 'failed';
}

/** Download progress in percent, or null without a known total. */
export const progressPercent = (received: number, total: number): number | null =>
  total > 0 ? Math.min(100, Math.round((received * 100) / total)) : null;

export function downloadText(progress: number | null): string {
  if (progress === null) return 'Descargando la actualización…';
  if (progress < 100) return `Descargando la actualización… ${progress}%`;
  return 'Instalando… la app se reiniciará sola';
}

/** One progress event of the shell's updater. */
export interface DownloadEvent {
  event: 'Started' | 'Progress' | 'Finished';
  data?: { contentLength?: number; chunkLength?: number };
}

/** Folds the updater's download events into the page's progress (null: not known). */
export function downloadProgress(): (e: DownloadEvent) => number | null {
  let total = 0;
  let received = 0;
  return (e) => {
    if (e.event === 'Started') {
      total = e.data?.contentLength ?? 0;
      received = 0;
      return total > 0 ? 0 : null;
    }
    if (e.event === 'Progress') {
      received += e.data?.chunkLength ?? 0;
      return progressPercent(received, total);
    }
    return 100;
  };
}

/** The line the notice shows after any failed installation (nothing was installed). */
export const INSTALL_FAILED_TEXT = 'No se pudo instalar la actualización. Prueba de nuevo o descárgala a mano.';

const KEPT = 'Tu versión sigue como estaba.';

/**
 * Why the updater refused or failed, for the DJ, from its error text
 * ("code: detail"); null when the code says nothing the DJ can act on.
 * `current` is the running version, `announced` the one the notice offered.
 */
export function updateFailureReason(error: unknown, current: string, announced: string): string | null {
  const text = String(error instanceof Error ? error.message : error ?? '');
  const code = /^([a-z_]+)(?::|$)/.exec(text)?.[1] ?? '';
  const release = /the package is release ([^\s,]+)/.exec(text)?.[1];
  // The path a refusal of the program's place names, at the start of its detail.
  const named = (tail: RegExp): string | undefined =>
    new RegExp(`^${code}: ([\\s\\S]*) ${tail.source}`).exec(text)?.[1];
  const quoted = (path: string | undefined, otherwise: string): string => (path === undefined ? otherwise : `«${path}»`);
  switch (code) {
    case 'not_newer':
      return release
        ? `El paquete que llegó es la versión ${release}, que no es más nueva que la tuya (${current}); puede venir de un servidor desactualizado. ${KEPT}`
        : `El paquete que llegó no es más nuevo que tu versión (${current}); puede venir de un servidor desactualizado. ${KEPT}`;
    case 'version_mismatch':
      return `El paquete que llegó es la versión ${release ?? 'desconocida'}, no la ${announced} que se anunciaba. ${KEPT}`;
    case 'version_unsigned':
      return `La firma del paquete no dice qué versión trae, así que no se puede comprobar que sea más nueva. ${KEPT}`;
    case 'signature_invalid':
      return `La firma del paquete no es válida: no viene de Zelto Key o se dañó por el camino. ${KEPT}`;
    case 'download_failed':
      return `La descarga no terminó: la conexión se cortó o el servidor dejó de responder. Revisa tu conexión. ${KEPT}`;
    case 'too_large':
      return `El paquete es más grande de lo que se admite. ${KEPT}`;
    case 'manifest_unavailable':
      return 'No se pudo consultar el servicio de actualizaciones. Revisa tu conexión.';
    case 'manifest_invalid':
    case 'platform_missing':
      return 'El servicio de actualizaciones no ofrece un paquete válido para tu equipo.';
    case 'install_failed':
      return `El paquete no se pudo poner en la carpeta del programa. ${KEPT}`;
    case 'folder_not_writable':
      return `No se puede escribir en la carpeta «${named(/cannot be changed by this user \(/) ?? 'del programa'}», así que la actualización no podría ponerse en su sitio; no se descargó nada. Dale permiso de escritura o descarga la versión a mano. ${KEPT}`;
    case 'entry_protected': {
      const appendOnly = /\(append-only\)$/.test(text);
      return `No se puede cambiar ni borrar ${quoted(named(/is protected against changes \(/), 'un archivo del programa')}: el sistema lo protege con el atributo ${appendOnly ? 'de solo añadir' : 'inmutable'}, así que la actualización no podría ponerse en su sitio; no se descargó nada. Pide a quien administra el equipo que se lo quite (chattr -${appendOnly ? 'a' : 'i'}) o descarga la versión a mano. ${KEPT}`;
    }
    case 'folder_of_another_user':
      return `La carpeta «${named(/belongs to another user$/) ?? 'del programa'}» pertenece a otro usuario de este equipo, así que la versión anterior no podría borrarse después; no se descargó nada. Pide a quien administra el equipo que la haga tuya o la borre, o descarga la versión a mano. ${KEPT}`;
    case 'folder_is_mount_point':
      return `${quoted(named(/is a mount point$/), 'La carpeta del programa')} es un punto de montaje (ahí está montado otro disco), así que la actualización no podría ponerse en su sitio; no se descargó nada. Pon el programa en una carpeta que no sea un punto de montaje o descarga la versión a mano. ${KEPT}`;
    case 'exchange_unsupported':
      return `La carpeta «${named(/is on a disk that cannot exchange two folders at once \(/) ?? 'del programa'}» está en un disco que no puede cambiar una carpeta por otra de una sola vez (como una memoria USB en exFAT o FAT), así que la actualización no podría ponerse en su sitio sin dejar el programa a medias; no se descargó nada. Pon el programa en un disco del equipo o descarga la versión a mano. ${KEPT}`;
    case 'busy':
      return 'Ya se está descargando una actualización; espera a que termine.';
    default:
      return null;
  }
}
