import { describe, expect, it } from 'vitest';
import {
  ExportReplyError, addHistoryEntry, backupFolderOf, cardForSetting, defaultSetName, effectiveFormat, exportableSet,
  historyDescription, historyEntryFor, initialFolder, libraryListResult, loadHistory, readExportReply, sourceMismatchWarning,
  spanishDate, type HistoryEntry,
} from './exportLogic';
import type { SetEntry } from './workingSet';

describe('names, folders and cards', () => {
  it.each([
    ['Techno', 'peak', 'Zelto - Techno - Peak'],
    ['a<b>:c"d/e\\f|g?h*i', 'full', 'Zelto - a b c d e f g h i - Full'],
    ['  Mi\tcarpeta\u0001.. ', 'warmup', 'Zelto - Mi carpeta - Warmup'],
    ['...', 'unknown', 'Zelto - Carpeta - Set'],
  ])('default name of %j in %s', (folder, mode, name) => {
    expect(defaultSetName(folder, mode)).toBe(name);
  });

  it.each<[string, Parameters<typeof initialFolder>[0], string | null, string | null, string]>([
    ['fixed export folder', { exportFolder: '/e', lastExportFolder: '/l', rememberExportFolder: true, defaultExportFormat: 'm3u8' }, '/p', '/lib', '/e'],
    ['remembered folder', { exportFolder: null, lastExportFolder: '/l', rememberExportFolder: true, defaultExportFormat: 'm3u8' }, '/p', '/lib', '/l'],
    ['not remembered', { exportFolder: null, lastExportFolder: '/l', rememberExportFolder: false, defaultExportFormat: 'm3u8' }, '/p', '/lib', '/p'],
    ['library folder last', { exportFolder: null, lastExportFolder: null, rememberExportFolder: true, defaultExportFormat: 'm3u8' }, null, '/lib', '/lib'],
  ])('initial folder: %s', (_n, settings, previous, library, folder) => {
    expect(initialFolder(settings, previous, library)).toBe(folder);
  });

  it.each([
    ['matchTarget', 'generic', 'm3u8'],
    ['matchTarget', 'virtualDj', 'virtualdj'],
    ['matchTarget', 'djay', 'djay'],
    ['serato', 'rekordbox', 'serato'],
    ['rekordbox-playlist', 'serato', 'rekordbox'],
    ['djay-playlist', 'serato', 'djay'],
  ])('setting %s with destination %s selects %s', (setting, target, card) => {
    expect(cardForSetting(setting, target)).toBe(card);
  });

  it.each([
    ['rekordbox', 'playlist', false, 'rekordbox-playlist'],
    ['rekordbox', 'playlist', true, 'rekordbox'],
    ['rekordbox', 'file', false, 'rekordbox'],
    ['djay', 'crate', false, 'djay'],
    ['djay', 'playlist', true, 'djay-playlist'],
    ['virtualdj', null, true, 'virtualdj'],
  ])('card %s way %s blocked %s exports %s', (card, way, blocked, format) => {
    expect(effectiveFormat(card as never, way, blocked)).toBe(format);
  });

  it('warns when the data comes from another DJ program', () => {
    expect(sourceMismatchWarning('rekordbox', 'serato', 'rekordbox')).toBe(
      'Tus datos de BPM y tonalidad son de Rekordbox y Serato y vas a exportar a Rekordbox: en Rekordbox el BPM y la tonalidad pueden ser distintos, y las canciones que no estén en tu biblioteca de Rekordbox aparecerán como no encontradas.');
    expect(sourceMismatchWarning('serato', 'mixedInKey', 'serato')).toBeNull();
    expect(sourceMismatchWarning('serato', 'serato', 'm3u8')).toBeNull();
    expect(sourceMismatchWarning('audio', 'audio', 'djay')).toBeNull();
  });

  it('refuses empty sets and entries without path or harmonic data', () => {
    const ok: SetEntry = { path: '/a.mp3', title: 'a', bpm: 120, camelot: '8A', energy: 5, position: 1, transition: '', quality: '' };
    expect(exportableSet([ok])).toBe(true);
    expect(exportableSet([])).toBe(false);
    expect(exportableSet([ok, { ...ok, path: ' ' }])).toBe(false);
    expect(exportableSet([ok, { ...ok, path: '/b', camelot: '??' }])).toBe(false);
  });
});

describe('reading the export reply', () => {
  it.each<[string, unknown, string]>([
    ['not JSON', '{nope', 'export_response_parse_error'],
    ['a list', '[]', 'export_response_invalid'],
    ['success false even with a path', '{"success":false,"path":"/x.m3u8"}', 'export_response_invalid'],
    ['simulated as text', '{"simulated":"yes","path":"/x.m3u8"}', 'export_response_invalid'],
    ['empty error text', '{"error":"","path":"/x"}', 'export_response_invalid'],
    ['error that is not text', '{"error":5}', 'export_response_invalid'],
    ['missing path', '{"success":true}', 'export_response_invalid'],
    ['blank path', '{"path":"  "}', 'export_response_invalid'],
  ])('%s is refused', (_n, reply, code) => {
    expect(() => readExportReply(reply, 'm3u8')).toThrow(new ExportReplyError(code));
  });

  it.each<[string, string, string, string]>([
    ['rekordbox-playlist', 'library_busy', 'x', 'La biblioteca de Rekordbox está ocupada: otro programa la está cambiando o leyendo en este momento (lo más probable, el proceso en segundo plano de Rekordbox, rekordboxAgent, o una herramienta de sincronización), o no se pudo leer; no se modificó nada. Vuelve a intentarlo cuando ese programa termine, o ciérralo antes.'],
    // Why the backup failed, in the engine's words.
    ['djay-playlist', 'backup_failed', 'No se pudo hacer la copia de seguridad de la biblioteca de djay Pro: la copia "/b/1" no salió igual que el original; no se modificó nada.',
      'No se pudo hacer la copia de seguridad de la biblioteca de djay Pro: la copia "/b/1" no salió igual que el original; no se modificó nada.'],
    ['serato', 'serato_running', 'x', 'Cierra Serato y vuelve a exportar.'],
    ['serato', 'library_busy', 'Texto del motor', 'Texto del motor'],
    ['rekordbox-playlist', 'restore_failed', 'No se pudo restaurar: "/b": /backups/1', 'No se pudo restaurar: "/b": /backups/1'],
    // The engine says what it did before the refusal: its words stay.
    ['djay-playlist', 'library_busy', 'Otro programa…; solo se terminó el guardado que había quedado a medias en la biblioteca (…) "/b/1".',
      'Otro programa…; solo se terminó el guardado que había quedado a medias en la biblioteca (…) "/b/1".'],
  ])('refusal %s / %s', (format, code, error, text) => {
    expect(readExportReply(JSON.stringify({ error, code }), format as never)).toEqual({ kind: 'refused', text, code });
  });

  it('accepts a written file, a simulated one and reads library list results', () => {
    expect(readExportReply(' {"path":"/e/Set.m3u8"} ', 'm3u8')).toMatchObject({ kind: 'success', path: '/e/Set.m3u8', simulated: false });
    expect(readExportReply({ success: true, simulated: true, path: 'C:/Demo/x.m3u8' }, 'm3u8')).toMatchObject({ simulated: true });
    expect(libraryListResult({ playlist_name: ' ', tracks_exported: 1.5, tracks_skipped: 2, backup_dir: '/b' }, 'Mi set', 7))
      .toEqual({ name: 'Mi set', written: 7, skipped: 2, backupDir: '/b', warnings: [] });
    expect(libraryListResult({ playlist_name: 'Set', tracks_exported: 2, warnings: ['No se pudo comprobar.', ' ', 3] }, 'Set', 2).warnings)
      .toEqual(['No se pudo comprobar.']);
    expect(backupFolderOf('falló "rekordbox": /Users/x/backup 1')).toBe('/Users/x/backup 1');
    expect(backupFolderOf('sin carpeta')).toBeNull();
  });
});

describe('export history', () => {
  const day = new Date(2026, 2, 5);
  it('dates in Spanish and names entries from the written file', () => {
    expect(spanishDate(day)).toBe('5 mar 2026');
    expect(historyEntryFor('/e/Zelto - Demo - Full.m3u8', 'm3u8', 'Otro', 12, null, day))
      .toEqual({ name: 'Zelto - Demo - Full', format: 'm3u8', tracks: 12, path: '/e/Zelto - Demo - Full.m3u8', date: '5 mar 2026' });
    const list = { name: 'Lista', written: 10, skipped: 2, backupDir: null, warnings: [] };
    expect(historyEntryFor('/lib.db', 'rekordbox-playlist', 'x', 12, list, day)).toMatchObject({ name: 'Lista', tracks: 10 });
    expect(historyDescription({ name: 'a', format: 'djay-playlist', tracks: 3, path: '/p', date: '5 mar 2026' })).toBe('djay-playlist · 3 tracks · 5 mar 2026');
    expect(historyDescription({ name: 'a', format: 'virtualdj', tracks: 3, path: '/p', date: '5 mar 2026' })).toBe('VirtualDJ · 3 tracks · 5 mar 2026');
  });

  it('keeps the newest twenty, keeps repeated names and adds an AI export once', () => {
    let history: HistoryEntry[] = [];
    for (let i = 1; i <= 21; i++) history = addHistoryEntry(history, { name: 'Set', format: 'm3u8', tracks: i, path: `/p${i}`, date: 'd' });
    expect(history).toHaveLength(20);
    expect([history[0].tracks, history[19].tracks]).toEqual([21, 2]);
    const ai = { name: 'IA', format: 'serato', tracks: 3, path: '/c', date: 'd', requestedBy: 'Claude', aiJobKey: '100-7' };
    history = addHistoryEntry(history, ai);
    expect(addHistoryEntry(history, { ...ai, name: 'otra vez' })).toBe(history);
  });

  it('reads a missing or unreadable history as empty', () => {
    const store = (v: string | null) => ({ getItem: () => v, setItem: () => {} });
    expect(loadHistory(store(null))).toEqual([]);
    expect(loadHistory(store('{bad'))).toEqual([]);
    expect(loadHistory(store('{"a":1}'))).toEqual([]);
    expect(loadHistory(store('[{"name":"x"}, 3]'))).toEqual([{ name: 'x' }]);
  });
});
