// The shell functions the screens use beyond commands: the folder dialog,
// audio URLs, opening web addresses and revealing files. In demo mode they
// answer as a browser can.
import { instrumented } from './invoke';
import { insideShell, shellInvoke } from './shell';

export const DEMO_FOLDER = 'C:/Demo';

export interface DirectoryDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

/** Opens the folder dialog; resolves with the chosen path or null. */
export async function openDirectoryDialog(options: DirectoryDialogOptions = {}): Promise<string | null> {
  if (!insideShell()) return DEMO_FOLDER;
  return instrumented('select_directory', async () => {
    const picked = await shellInvoke('plugin:dialog|open', { directory: true, multiple: false, ...options });
    if (Array.isArray(picked)) return typeof picked[0] === 'string' ? picked[0] : null;
    return typeof picked === 'string' ? picked : null;
  });
}

/** The asset-protocol URL of a local file (percent-encoded absolute path). */
export function convertFileSrc(path: string): string {
  const normalised = path.replace(/\\/g, '/');
  const absolute = normalised.startsWith('/') ? normalised : `/${normalised}`;
  return `asset://localhost${absolute.split('/').map(encodeURIComponent).join('/')}`;
}

/** The shell's media origin with its secret ("http://127.0.0.1:PORT/SECRET"), when it has one. */
function mediaBase(): string | null {
  const base = (window as Window & { __ZELTO_MEDIA_BASE__?: unknown }).__ZELTO_MEDIA_BASE__;
  return typeof base === 'string' && base !== '' ? base : null;
}

/** Whether the shell's media origin serves `url` (a copy the shell checked and keeps). */
export function fromMediaOrigin(url: string): boolean {
  const base = mediaBase();
  return !!base && url.startsWith(`${base}/`);
}

/**
 * A URL the audio element can play for a track's file: the playback-cache
 * copy that `prepare_audio_asset` makes, served by the shell's media origin
 * (the web view's media backend cannot read the asset scheme).
 */
export async function audioAssetUrl(path: string): Promise<string> {
  if (!insideShell()) return path;
  const prepared = await shellInvoke('prepare_audio_asset', { audioPath: path });
  const cached = typeof prepared === 'string' ? prepared : path;
  const base = mediaBase();
  if (!base) return convertFileSrc(cached);
  const name = cached.replace(/\\/g, '/').split('/').pop() ?? '';
  return `${base}/${encodeURIComponent(name)}`;
}

export async function openUrl(url: string): Promise<void> {
  if (!insideShell()) {
    window.open(url, '_blank', 'noopener');
    return;
  }
  await shellInvoke('plugin:opener|open_url', { url });
}

export async function revealInFileBrowser(path: string): Promise<void> {
  if (!insideShell()) return;
  await shellInvoke('plugin:opener|reveal_item_in_dir', { path });
}
