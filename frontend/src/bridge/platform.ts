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

/** A URL the audio element can play for a track's file. */
export async function audioAssetUrl(path: string): Promise<string> {
  if (!insideShell()) return path;
  const prepared = await shellInvoke('prepare_audio_asset', { audioPath: path });
  return convertFileSrc(typeof prepared === 'string' ? prepared : path);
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
