// The in-page backend of demo mode: answers every command with fixed data in
// the same shapes as the desktop program, so that the screens run in a plain
// browser. Text replies are JSON text, as the program sends them.
import { DEMO_BRANDS, DEMO_SESSION_ID, demoTracks } from './data';

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown | Promise<unknown>;

export const DEMO_EXECUTE_DELAY_MS = 2200;
export const DEMO_MAX_PREVIEWS = 20;

const QUALITY_CYCLE = [
  'perfect', 'perfect', 'acceptable', 'perfect', 'acceptable', 'perfect', 'perfect', 'acceptable', 'perfect', 'forced', 'perfect',
];

// Held set previews, oldest first; ids count from 1 per page load.
const previews = new Map<string, unknown>();
let previewCounter = 0;

/** Forgets the held previews (a fresh page load, or a test). */
export function resetDemoBackend(): void {
  previews.clear();
  previewCounter = 0;
  overrides.clear();
}

// Answers added or replaced at run time (tests, and screens whose commands
// have no fixed demo answer).
const overrides = new Map<string, Handler>();

const delay = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function text(value: unknown): string {
  return JSON.stringify(value);
}

function parseTracks(args: Args): Array<Record<string, unknown>> {
  const raw = args.tracksJson;
  if (typeof raw === 'string') {
    try {
      const parsed = JSON.parse(raw) as unknown;
      const list = Array.isArray(parsed) ? parsed : (parsed as { tracks?: unknown })?.tracks;
      if (Array.isArray(list)) return list as Array<Record<string, unknown>>;
    } catch {
      /* falls back to the demo tracks */
    }
  }
  return demoTracks() as unknown as Array<Record<string, unknown>>;
}

function previewSet(args: Args): string {
  const tracks = parseTracks(args);
  const ordered = tracks.map((t, i) => ({
    position: i + 1,
    title: t.title,
    bpm: t.bpm,
    camelot: t.camelot,
    energy: t.energy,
    path: t.path,
    transition: i === 0 ? 'start' : 'harmonic',
    quality: i === 0 ? 'start' : QUALITY_CYCLE[(i - 1) % QUALITY_CYCLE.length],
  }));
  const mode = typeof args.mode === 'string' && args.mode ? args.mode : 'full';
  const stats = {
    perfect_pct: 64,
    acceptable_pct: 27,
    forced_pct: 9,
    avg_energy: 7.2,
    energy_balance: 0.8,
    energy_curve: ordered.map((o) => o.energy),
  };
  const result = { ordered, rejected: [], total: ordered.length, rejected_count: 0, mode, stats };
  previewCounter += 1;
  const id = `demo-preview-${previewCounter}`;
  previews.set(id, result);
  while (previews.size > DEMO_MAX_PREVIEWS) previews.delete(previews.keys().next().value as string);
  return text({ preview_id: id, total: ordered.length, rejected_count: 0, mode, stats });
}

function exportSet(args: Args): string {
  const format = typeof args.format === 'string' ? args.format : '';
  const name = typeof args.name === 'string' && args.name ? args.name : 'Demo Set';
  if (format === 'djay-playlist') {
    return text({
      success: true,
      simulated: true,
      path: 'C:/Users/Demo/Music/djay/MediaLibrary.db',
      format,
      tracks_exported: 18,
      playlist_name: name,
      tracks_skipped: 2,
      skipped_paths: ['C:/Demo/Música/Sin djay 1.mp3', 'C:/Demo/Música/Sin djay 2.mp3'],
      backup_dir: 'C:/Users/Demo/Music/djay/zelto-backups/20261030-120000',
    });
  }
  const folder = (typeof args.folder === 'string' && args.folder ? args.folder : 'C:/Demo').replace(/[/\\]+$/, '');
  const ext = format === 'serato' || format === 'djay' ? '.crate' : '.m3u8';
  return text({ success: true, simulated: true, path: `${folder}/${name}${ext}`, format });
}

async function executePrepared(args: Args): Promise<string> {
  await delay(DEMO_EXECUTE_DELAY_MS);
  const tracks = demoTracks();
  const lines: unknown[] = [{ event: 'start', total: 12, cached: 0, to_analyze: 12 }];
  tracks.forEach((t, i) =>
    lines.push({ event: 'progress', current: i + 1, total: 12, name: t.title, bpm: t.bpm, camelot: t.camelot, energy: t.energy }),
  );
  lines.push({
    event: 'done',
    tracks,
    dedup_groups: [],
    removed: 0,
    total: 12,
    analyzed: 12,
    session_id: args.sessionId,
    source: 'prepared',
  });
  return lines.map((l) => JSON.stringify(l)).join('\n');
}

const HANDLERS: Record<string, Handler> = {
  scan_folder: () => text({ count: 12, folder_name: 'Demo', files: [] }),
  get_connector_policy: () =>
    text({ platform: 'windows', policy: { schema: 'zelto.connector-policy@1', updated_at: null, connectors: {} } }),
  probe_dj_connectors: () =>
    text(
      DEMO_BRANDS.map((brand) => ({
        schema: 'zelto.connector-status@1',
        brand,
        state: 'ready',
        code: null,
        message: null,
        capabilities: { bpm: true, key: true, energy: false, bpm_alt: brand === 'virtualdj' },
        store: { label: `${brand} demo` },
        track_count: 12,
        retryable: false,
        warnings: [],
      })),
    ),
  list_dj_playlists: (args) => {
    const brands =
      Array.isArray(args.brands) && args.brands.length > 0 ? (args.brands as string[]) : ['rekordbox', 'virtualdj', 'serato', 'djay'];
    return text(brands.map((brand) => ({ event: 'dj_playlists', brand, state: 'ready', code: null, playlists: [] })));
  },
  prepare_analysis: () =>
    text({
      schema: 'zelto.prepared-summary@1',
      session_id: DEMO_SESSION_ID,
      expires_at_unix_ms: 4102444800000,
      total: 12,
      connectors: [],
      holes: { bpm: 2, key: 0, energy: 1 },
      audio_holes_if_fallback_approved: { bpm: 2, key: 0, energy: 1 },
      connector_blocks: [],
      cache_field_hits: { bpm: 10, key: 12, energy: 11 },
      requires_consent: true,
    }),
  discard_prepared_analysis: (args) => args.sessionId === DEMO_SESSION_ID,
  execute_prepared_analysis: executePrepared,
  preview_set: previewSet,
  get_set_preview_result: (args) => {
    const id = typeof args.previewId === 'string' ? args.previewId : '';
    if (!previews.has(id)) throw 'preview_expired';
    return text({ result: previews.get(id) });
  },
  export_set: exportSet,
};

/** Answers a command in demo mode; an unknown command answers "{}". */
export async function demoInvoke(cmd: string, args: Args = {}): Promise<unknown> {
  const handler = overrides.get(cmd) ?? HANDLERS[cmd];
  if (!handler) return '{}';
  return handler(args);
}

/** Adds or replaces a demo answer (for screens whose commands come later). */
export function registerDemoCommand(cmd: string, handler: Handler): void {
  overrides.set(cmd, handler);
}
