import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: Array<[string, Record<string, unknown>]> = [];
let reply: () => unknown = () => '{}';
vi.mock('../../bridge/invoke', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    calls.push([cmd, args]);
    return cmd === 'export_set' ? reply() : null;
  },
  parseReply: (r: unknown) => (typeof r === 'string' ? JSON.parse(r) : r),
  isDemoMode: () => true,
}));
vi.mock('../../bridge/diagnostics', () => ({ logDiagnosticEvent: vi.fn(async () => {}), errorClass: (e: unknown) => String(e) }));

const { getState, resetState, setState } = await import('../../app/store');
const { runExport } = await import('./run');
const { emptyWorkingSet, resetWorkingSet } = await import('../../set/workingSet');
const { useStorageForTests, memoryStore } = await import('../../state/storage');

const entries = ['8A', '9A'].map((c, i) => ({ path: `/m/${i}.mp3`, title: `t${i}`, bpm: 120, camelot: c, energy: 6, position: 7, transition: '', quality: '' }));

describe('export run', () => {
  let store: ReturnType<typeof memoryStore>;
  beforeEach(() => {
    resetState();
    store = memoryStore();
    useStorageForTests(store);
    setState({ folder: '/m', stage: 'analyzed', workingSet: resetWorkingSet(emptyWorkingSet(), entries, []) });
    calls.length = 0;
  });
  const run = (format: string, folder = '/out') => runExport({ format: format as never, name: 'Mi set', folder, rekordboxBlockedText: 'bloqueada' }, () => {});

  it('exports a playlist file: renumbered entries, history entry, success window', async () => {
    reply = () => JSON.stringify({ success: true, path: '/out/Mi set.m3u8' });
    await run('m3u8');
    expect(calls[0][0]).toBe('export_set');
    expect(JSON.parse(calls[0][1].tracksJson as string).ordered.map((e: { position: number }) => e.position)).toEqual([1, 2]);
    expect(calls[0][1]).toMatchObject({ format: 'm3u8', name: 'Mi set', folder: '/out' });
    const s = getState();
    expect([s.stage, s.popup, s.lastExportPath, s.playlistName]).toEqual(['exported', 'success', '/out/Mi set.m3u8', 'Mi set']);
    expect(JSON.parse(store.data.get('zelto_history') as string)[0]).toMatchObject({ name: 'Mi set', format: 'm3u8', tracks: 2 });
    expect(JSON.parse(store.data.get('zelto_app_settings') as string).lastExportFolder).toBe('/out');
  });

  it('a program-folder format gets the library folder', async () => {
    reply = () => JSON.stringify({ path: '/m/_Serato_/Subcrates/Mi set.crate' });
    await run('serato', '/elsewhere');
    expect(calls[0][1].folder).toBe('/m');
  });

  it('a simulated export changes nothing', async () => {
    reply = () => JSON.stringify({ success: true, simulated: true, path: 'C:/Demo/x.m3u8' });
    await run('m3u8');
    expect([getState().stage, getState().popup, store.data.has('zelto_history')]).toEqual(['analyzed', null, false]);
    expect(getState().toasts[0].msg).toBe('Exportación simulada: no se creó ningún archivo');
  });

  it.each([
    ['a refusal in the table', 'rekordbox-playlist', { error: 'busy', code: 'library_busy' }, 'La biblioteca de Rekordbox está ocupada: otro programa la está cambiando o leyendo en este momento (lo más probable, el proceso en segundo plano de Rekordbox, rekordboxAgent, o una herramienta de sincronización), o no se pudo leer; no se modificó nada. Vuelve a intentarlo cuando ese programa termine, o ciérralo antes.'],
    ['a refusal outside the table', 'serato', { error: 'Texto propio', code: 'other' }, 'Texto propio'],
    ['a reply without path', 'm3u8', { success: true }, 'No se pudo exportar el set. Prueba de nuevo.'],
    ['success false', 'm3u8', { success: false, path: '/x' }, 'No se pudo exportar el set. Prueba de nuevo.'],
  ])('%s opens the failure notice', async (_n, format, body, text) => {
    reply = () => JSON.stringify(body);
    await runExport({ format: format as never, name: 'Mi set', folder: '/out', rekordboxBlockedText: null }, () => {});
    expect(getState().side.exportFailure).toBe(text);
    expect(getState().stage).toBe('analyzed');
  });

  it('a failed restore opens the restore window with the backup folder', async () => {
    reply = () => JSON.stringify({ error: 'No se pudo restaurar "master.db": /b/zelto-backups/1', code: 'restore_failed' });
    await runExport({ format: 'rekordbox-playlist', name: 'x', folder: '/out', rekordboxBlockedText: null }, () => {});
    expect(getState().side.restoreFailure).toEqual({ program: 'Rekordbox', text: 'No se pudo restaurar "master.db": /b/zelto-backups/1' });
    expect(getState().side.exportFailure).toBeNull();
  });

  it('refuses an empty or invalid set and a blocked Rekordbox list before calling', async () => {
    setState({ workingSet: resetWorkingSet(emptyWorkingSet(), [{ ...entries[0], camelot: '??' }], []) });
    await run('m3u8');
    setState({ workingSet: resetWorkingSet(emptyWorkingSet(), entries, []) });
    await run('rekordbox-playlist');
    expect(calls).toEqual([]);
    expect(getState().toasts.map((t) => t.msg)).toEqual(['El set está vacío o contiene tracks inválidos. Revísalo antes de exportar.', 'bloqueada']);
  });

  it('a run whose set changed meanwhile keeps only its history entry', async () => {
    reply = () => {
      setState({ workingSet: { ...getState().workingSet, revision: 99 } });
      return JSON.stringify({ path: '/out/Mi set.m3u8' });
    };
    await run('m3u8');
    expect([getState().stage, getState().popup]).toEqual(['analyzed', null]);
    expect(JSON.parse(store.data.get('zelto_history') as string)).toHaveLength(1);
  });
});
