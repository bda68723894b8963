import { describe, expect, it, vi } from 'vitest';
import { compareVersions, downloadProgress, downloadText, highlightsFromNotes, progressPercent, updateNotice, type DownloadEvent } from './updates';
import { canSendFeedback, feedbackFailureToast, isReferenceCode, previewText, reportPrefill } from './feedbackLogic';
import { loadSeen, markSeen, parseAnnouncements, pendingAnnouncement, showsAnnouncement, showsUsageQuestion, type NoticeState } from './startupNotices';
import {
  aiExportHistory, collapsedText, commonParentFolder, isRetryable, jobStateLine, jobTitle, normaliseAiJob, openTarget, readRetry, startsCollapsed,
} from './aiJobs';
import { debounced, derivedFromSources, exportFormatLine } from './settingsLogic';

describe('versions', () => {
  it.each([
    ['1.2.3', '1.2.3-beta.2', 1],
    ['1.2.3-beta.10', '1.2.3-beta.2', 1],
    ['1.2.3-beta', '1.2.3-beta.1', -1],
    ['1.2.3-1', '1.2.3-alpha', -1],
    ['v2.0.0', '1.9.9', 1],
    [' V1.0.0 ', '1.0.0', 0],
    ['2.6', '9.9.9', 0],
    ['1.10.0', '1.9.0', 1],
  ])('%s vs %s', (a, b, sign) => {
    expect(compareVersions(a, b)).toBe(sign);
  });
});

describe('release note highlights', () => {
  it('reads one item across a continuation line, without bold marks and links', () => {
    const notes = ['Intro', '### Novedades', '- **Nuevo** modo de set', '  con [enlace](https://x.y/z) útil', '## Otra cosa', '- no cuenta'].join('\n');
    expect(highlightsFromNotes(notes)).toEqual(['Nuevo modo de set con enlace útil']);
  });

  it('ends items at blank lines and headings, keeps at most ten', () => {
    const many = ['## NOVEDADES', ...Array.from({ length: 12 }, (_, i) => `- item ${i}`)].join('\n');
    expect(highlightsFromNotes(many)).toHaveLength(10);
    expect(highlightsFromNotes('## Novedades\n- uno\n\nsuelto\n#### sub\n- dos\n-   \n')).toEqual(['uno', 'dos']);
    expect(highlightsFromNotes('# Novedades\n- x')).toEqual([]);
    expect(highlightsFromNotes(undefined)).toEqual([]);
  });
});

describe('update notice', () => {
  const update = { version: '2.0.0', releaseUrl: 'https://r/2', highlights: ['a'] };
  it.each([
    ['direct channel, newer without minimum', 'direct', null, update, { minimumVersion: '2.0.0', latestVersion: '2.0.0', downloadUrl: 'https://r/2', highlights: ['a'] }],
    ['direct channel, forced minimum wins the address', 'direct', { minimum: '1.5.0', downloadUrl: 'https://d' }, update, { minimumVersion: '1.5.0', latestVersion: '2.0.0', downloadUrl: 'https://d', highlights: ['a'] }],
    ['store channel ignores a plain update', 'store', null, update, null],
    ['store channel shows a forced one', 'store', { minimum: '1.5.0', latest: '2.0.0' }, update, { minimumVersion: '1.5.0', latestVersion: '2.0.0', downloadUrl: '', highlights: [] }],
    ['nothing', 'direct', null, null, null],
  ] as const)('%s', (_n, channel, forced, upd, notice) => {
    expect(updateNotice(channel, forced as never, upd)).toEqual(notice);
  });

  it('download progress', () => {
    expect([progressPercent(50, 0), progressPercent(1, 3), progressPercent(5, 3)]).toEqual([null, 33, 100]);
    expect([downloadText(null), downloadText(40), downloadText(100)]).toEqual([
      'Descargando la actualización…', 'Descargando la actualización… 40%', 'Instalando… la app se reiniciará sola']);
  });

  it.each([
    ['with a length', [{ event: 'Started', data: { contentLength: 300 } }, { event: 'Progress', data: { chunkLength: 100 } },
      { event: 'Progress', data: { chunkLength: 150 } }, { event: 'Progress', data: { chunkLength: 100 } }, { event: 'Finished' }], [0, 33, 83, 100, 100]],
    ['without a length', [{ event: 'Started', data: { contentLength: 0 } }, { event: 'Progress', data: { chunkLength: 10 } }, { event: 'Finished' }], [null, null, 100]],
  ] as const)('updater events fold into progress, %s', (_n, events, expected) => {
    const fold = downloadProgress();
    expect(events.map((e) => fold(e as DownloadEvent))).toEqual(expected);
  });
});

describe('problem report', () => {
  it.each([
    ['123456789', false],
    ['1234567890', true],
    ['   12345678   ', false],
    ['é'.repeat(2500), true],
    ['é'.repeat(2501), false],
  ])('message %#', (msg, ok) => {
    expect(canSendFeedback(msg, false)).toBe(ok);
  });

  it('never while sending; exact failure texts pick the toast', () => {
    expect(canSendFeedback('un mensaje largo', true)).toBe(false);
    expect(feedbackFailureToast('network')).toBe('No pudimos conectar. Revisa tu conexión e inténtalo de nuevo.');
    expect(feedbackFailureToast('network down')).toBe('No pudimos enviar tu mensaje. Inténtalo de nuevo en un momento.');
    expect(feedbackFailureToast(new Error('payload_too_large'))).toBe('El mensaje es demasiado largo. Acórtalo un poco.');
  });

  it('preview text, codes and prefill', () => {
    expect(previewText({ recent_errors: '', system_report: { os: 'linux' } })).toBe(
      'Últimos errores:\nNinguno\n\nDatos del equipo y de la instalación:\n{\n  "os": "linux"\n}');
    expect(previewText({ recent_errors: 'e1' })).toBe('Últimos errores:\ne1\n\nDatos del equipo y de la instalación:\nNo se adjuntan');
    expect([isReferenceCode('AB12CD34'), isReferenceCode('ab12cd34'), isReferenceCode('AB12CD3')]).toEqual([true, false, false]);
    expect(reportPrefill('la exportación', 'AB12CD34')).toBe('Falló la exportación (código AB12CD34).\n\nQué estaba haciendo: ');
    expect(reportPrefill('el análisis', null)).toBe('Falló el análisis.\n\nQué estaba haciendo: ');
  });
});

describe('start-up notices', () => {
  const base: NoticeState = {
    inShell: true, popupOpen: false, updateNoticeShown: false, webInstallSettled: true, foundWebInstall: false,
    usageLoaded: true, usageConsent: null, announcementPending: true, announcementShown: false,
  };
  it.each<[string, Partial<NoticeState>, boolean, boolean]>([
    ['usage question first', {}, true, false],
    ['announcement after the answer', { usageConsent: false }, false, true],
    ['update notice holds both', { usageConsent: true, updateNoticeShown: true }, false, false],
    ['another popup holds both', { popupOpen: true }, false, false],
    ['unsettled install check holds both', { webInstallSettled: false, usageConsent: true }, false, false],
    ['found install holds both', { foundWebInstall: true, usageConsent: true }, false, false],
    ['demo mode needs no answer', { inShell: false, usageLoaded: false }, false, true],
    ['one announcement per load', { usageConsent: true, announcementShown: true }, false, false],
  ])('%s', (_n, patch, usage, announcement) => {
    const s = { ...base, ...patch };
    expect([showsUsageQuestion(s), showsAnnouncement(s)]).toEqual([usage, announcement]);
  });

  it('announcements: valid entries, first unseen, seen list of fifty', () => {
    const list = parseAnnouncements({ announcements: [{ id: 'a', title: 't', body: 'b' }, { id: 1, title: 't', body: 'b' }, { id: 'c', title: 't', body: 'b' }] });
    expect(list.map((a) => a.id)).toEqual(['a', 'c']);
    expect(parseAnnouncements({ announcements: 'x' })).toEqual([]);
    const data = new Map<string, string>([['zelto_seen_announcements', JSON.stringify(['a', 7, ...Array.from({ length: 49 }, (_, i) => `old${i}`)])]]);
    const storage = { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
    expect(pendingAnnouncement(list, loadSeen(storage))?.id).toBe('c');
    const afterNew = markSeen(storage, 'c');
    expect([afterNew.length, afterNew[0], afterNew[49]]).toEqual([50, 'old0', 'c']);
    const moved = markSeen(storage, 'old5');
    expect([moved.length, moved[49], moved.filter((x) => x === 'old5').length]).toEqual([50, 'old5', 1]);
  });
});

describe('AI jobs', () => {
  const job = (patch: Record<string, unknown>) => normaliseAiJob({ id: 7, kind: 'set', state: 'working', startedAt: 1000, ...patch });

  it.each([
    ['kind build is no job', { kind: 'build' }],
    ['fractional id is no job', { id: 1.5 }],
    ['unknown state is no job', { state: 'queued' }],
  ])('%s', (_n, patch) => {
    expect(job(patch)).toBeNull();
  });

  it('normalises fields', () => {
    const j = job({ who: ' ', done: 3.7, total: -2, percent: Infinity, label: ' ', recent: [{ title: '' }, { title: 'A', bpm: 128, camelot: 5 }, { title: 'B' }, { title: 'C' }, { title: 'D' }], hasResult: 'yes' });
    expect(j).toMatchObject({ who: 'Una IA', done: 3, total: 0, percent: null, label: null, hasResult: false });
    expect(j?.recent).toEqual([{ title: 'A', camelot: null, bpm: 128 }, { title: 'B', camelot: null, bpm: null }, { title: 'C', camelot: null, bpm: null }]);
  });

  it.each([
    [{ kind: 'analysis', done: 5, total: 3, label: 'Techno' }, 'Analizando «Techno»', '3 de 3 canciones', 'Claude · Analizando'],
    [{ kind: 'analysis', percent: 42.4 }, 'Analizando la playlist', 'Preparando el análisis…', 'Claude · 42 %'],
    [{ kind: 'set', mode: 'peak' }, 'Creando el set', 'Peak (Pico)', 'Claude · Creando el set'],
    [{ kind: 'export', format: 'serato' }, 'Exportando el set a Serato', 'Escribiendo la lista…', 'Claude · Exportando'],
    [{ kind: 'set', state: 'done', tracks: 20, label: 'Noche' }, 'Creando el set «Noche»', 'Claude creó «Noche» · 20 tracks · 1 h 20 min', 'Claude terminó'],
    [{ kind: 'export', state: 'done', format: 'weird', label: 'X' }, 'Exportando el set a weird', '«X» ya está en weird', 'Claude terminó'],
    [{ kind: 'analysis', state: 'failed', done: 2, total: 9 }, 'Analizando la playlist', 'El análisis se paró en 2 de 9. Algo falló.', 'Claude · no se pudo analizar'],
    [{ kind: 'export', state: 'failed', error: 'Serato abierto' }, 'Exportando el set a tu programa', 'No se pudo exportar el set a tu programa: Serato abierto', 'Claude · no se pudo exportar'],
  ])('texts of %j', (patch, title, line, collapsed) => {
    const j = job({ who: 'Claude', ...patch })!;
    expect([jobTitle(j), jobStateLine(j), collapsedText(j)]).toEqual([title, line, collapsed]);
  });

  it('open targets and retry', () => {
    expect(openTarget(job({ state: 'done' })!)).toBeNull();
    expect(openTarget(job({ state: 'done', hasResult: true })!)).toBe('set');
    expect(openTarget(job({ kind: 'export', state: 'done', resultPath: '/x.crate' })!)).toBe('folder');
    expect(isRetryable(job({ kind: 'export', state: 'failed', canRetry: true })!)).toBe(false);
    expect(isRetryable(job({ state: 'failed', canRetry: true })!)).toBe(true);
  });

  it('collapse rule by width, age and choice', () => {
    const j = job({ state: 'done', finishedAt: 0 })!;
    expect(startsCollapsed(job({})!, 899, 0, null)).toBe(true);
    expect(startsCollapsed(job({})!, 900, 0, null)).toBe(false);
    expect(startsCollapsed(j, 1400, 5 * 60000, null)).toBe(true);
    expect(startsCollapsed(j, 1400, 5 * 60000 - 1, null)).toBe(false);
    expect(startsCollapsed(j, 1400, 1e9, 'expanded')).toBe(false);
  });

  it.each([
    [['/m/a/x.mp3', '/m/b/y.mp3'], '/m'],
    [['C:\\M\\a\\x.mp3', 'C:\\M\\b\\y.mp3'], 'C:\\M'],
    [['/x.mp3', '/y.mp3'], '/'],
    [['a.mp3', 'b.mp3'], null],
    [[], null],
  ])('common folder of %j', (paths, folder) => {
    expect(commonParentFolder(paths)).toBe(folder);
  });

  const config = { zoneLimit: 6, bpmTolerance: 'normal', modulationType: 'soft', maxEnergyDrop: 3.5, excludeOutliers: false, useCrowdPsychology: true, orderSignal: 'energy' };
  it.each([
    [{ kind: 'analysis', folder: '/m', recursive: 1, trustTags: true, bpmSource: 'audio', keySource: 'virtualDj', energySource: 'mixedInKey' }, 'analysis'],
    [{ kind: 'analysis', folder: '/m', bpmSource: 'tags', keySource: 'audio', energySource: 'audio' }, null],
    [{ kind: 'analysis', folder: ' ', bpmSource: 'audio', keySource: 'audio', energySource: 'audio' }, null],
    [{ kind: 'set', folder: '/m', tracks: [{}], mode: 'peak', config }, 'set'],
    [{ kind: 'set', folder: '/m', tracks: [], mode: 'peak', config }, null],
    [{ kind: 'set', folder: '/m', tracks: [{}], mode: 'party', config }, null],
    [{ kind: 'set', folder: '/m', tracks: [{}], mode: 'peak', config: { ...config, maxEnergyDrop: Infinity } }, null],
    [{ kind: 'set', folder: '/m', tracks: [{}], mode: 'peak', config: { ...config, orderSignal: 'tempo' } }, null],
  ])('retry plan %#', (reply, kind) => {
    expect(readRetry(reply)?.kind ?? null).toBe(kind);
  });

  it('an analysis retry takes flags only when exactly true', () => {
    const plan = readRetry({ kind: 'analysis', folder: '/m', recursive: 1, trustTags: true, bpmSource: 'audio', keySource: 'audio', energySource: 'audio' });
    expect(plan).toMatchObject({ recursive: false, trustTags: true });
  });

  it('AI exports become history entries', () => {
    const done = job({ kind: 'export', state: 'done', resultPath: '/e/Mi set.crate', format: 'serato', who: 'ChatGPT', id: 9, startedAt: 55 })!;
    expect(aiExportHistory(done, 'd')).toEqual({ name: 'Mi set', format: 'serato', tracks: 0, path: '/e/Mi set.crate', date: 'd', requestedBy: 'ChatGPT', aiJobKey: '55-9' });
    expect(aiExportHistory(job({ kind: 'export', state: 'working', resultPath: '/e/x' })!, 'd')).toBeNull();
  });
});

describe('settings rules', () => {
  it.each([
    [['audio', 'audio', 'audio'], 'audio', false],
    [['rekordbox', 'audio', 'audio'], 'djSoftware', true],
    [['rekordbox', 'mixedInKey', 'audio'], 'mixedInKey', true],
  ])('sources %j', ([b, k, e], prep, trust) => {
    expect(derivedFromSources({ defaultBpmSource: b, defaultKeySource: k, defaultEnergySource: e })).toEqual({ defaultPreparationSource: prep, trustTagsByDefault: trust });
  });

  it('format line', () => {
    expect(exportFormatLine('matchTarget', 'generic')).toBe('Se exportará como Playlist M3U8 universal (según destino)');
    expect(exportFormatLine('virtualdj', 'serato')).toBe('Se exportará como Lista nativa de VirtualDJ');
  });

  it('three changes within the wait give one notice', () => {
    vi.useFakeTimers();
    const fire = vi.fn();
    const notify = debounced(fire, 280);
    notify();
    vi.advanceTimersByTime(200);
    notify();
    vi.advanceTimersByTime(200);
    notify();
    vi.advanceTimersByTime(279);
    expect(fire).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fire).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });
});
