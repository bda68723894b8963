// "Tu set": the working set as a timeline the DJ reorders, trims and fills,
// with the summary, the tracks outside the set, a preview deck and the way on
// to the export. Every edit relabels transitions locally.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Header } from '../../app/Header';
import { registerScreen } from '../../app/registry';
import { getState, setState, useApp } from '../../app/store';
import { useCorrectedTracks } from '../../app/corrections';
import { ConfirmDialog } from '../../ui/ConfirmDialog';
import { SidePanel } from '../../ui/SidePanel';
import { EnergyCurve } from '../../ui/EnergyCurve';
import { keyColour, keyTextColour, trackDisplayName } from '../../texts/failures';
import { lastSegment } from '../../set/exportLogic';
import { clearWorkingSet, removeTrack, reorderTrack } from '../../set/workingSet';
import {
  anchorInView, bpmText, danceText, durationText, energyText, filterEntries, popoverPlacement, qualityChip, reviewableGroups, setSummary, setViewCounts,
} from '../../set/setViewLogic';
import { updateWorkingSet } from '../../set/sideActions';
import { usePlayback } from './playback';
import { OutOfSetDialog } from './OutOfSet';
import { Deck } from './Deck';
import { ExportNotices, openExport } from '../export';
import '../../styles/set.css';

const DRAG_TYPE = 'application/x-zelto-set-idx';

function SetView() {
  const folder = useApp((s) => s.folder);
  const ws = useApp((s) => s.workingSet);
  const analysed = useCorrectedTracks();
  const mode = useApp((s) => s.setMode);
  const counts = useApp((s) => ({ removed: s.removed, analyzedCount: s.analyzedCount, totalFiles: s.totalFiles, failed: s.failedCount }));
  const failedFiles = useApp((s) => s.failedFiles);
  const dedupGroups = useApp((s) => s.dedupGroups);
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const [status, setStatus] = useState('Selecciona un track para moverlo');
  const [openDetails, setOpenDetails] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [outOpen, setOutOpen] = useState(false);
  const search = useRef<HTMLInputElement>(null);
  const playback = usePlayback();

  const entries = ws.tracks;
  const visible = filterEntries(entries, query);
  const summary = setSummary(entries);
  const { left, report } = useMemo(
    () => setViewCounts(ws, analysed, failedFiles, { removed: counts.removed, analysedCount: counts.analyzedCount || null, totalFiles: counts.totalFiles || null, failed: counts.failed }, dedupGroups),
    [ws, analysed, failedFiles, counts.removed, counts.analyzedCount, counts.totalFiles, counts.failed, dedupGroups],
  );
  const groups = useMemo(() => reviewableGroups(dedupGroups, ws, analysed), [dedupGroups, ws, analysed]);
  const removedDupes = counts.removed;
  const outCount = removedDupes + left.length;
  const selIndex = entries.findIndex((e) => e.path === selected);
  const sel = selIndex >= 0 ? entries[selIndex] : null;

  // Playback stops when the playing entry leaves the set.
  useEffect(() => {
    if (playback.path && !entries.some((e) => e.path === playback.path) && !outOpen) playback.stop();
  }, [entries]);

  useEffect(() => {
    const close = (e: PointerEvent) => {
      if (!(e.target as HTMLElement).closest('.details-cell')) setOpenDetails(null);
    };
    document.addEventListener('pointerdown', close);
    return () => document.removeEventListener('pointerdown', close);
  }, []);

  const move = (from: number, to: number) => {
    updateWorkingSet((w) => reorderTrack(w, from, to));
    const after = getState().workingSet.tracks;
    const k = after.findIndex((e) => e.path === entries[from].path);
    setStatus(`${trackDisplayName(entries[from].path)}: posición ${k + 1} de ${after.length}`);
  };

  const remove = (path: string) => {
    const visIndex = visible.findIndex((e) => e.path === path);
    updateWorkingSet((w) => removeTrack(w, path));
    const remaining = filterEntries(getState().workingSet.tracks, query);
    if (getState().workingSet.tracks.length === 0) {
      setSelected(null);
      setStatus('Set vacío. La biblioteca sigue disponible.');
      search.current?.focus();
      return;
    }
    const next = remaining[visIndex] ?? remaining[visIndex - 1];
    if (next) {
      setSelected(next.path);
      setStatus(`Track quitado. Seleccionado: ${trackDisplayName(next.path)}`);
      document.querySelector<HTMLElement>(`[data-row-path="${CSS.escape(next.path)}"]`)?.focus();
    } else {
      setSelected(null);
      setStatus('No quedan tracks visibles.');
      search.current?.focus();
    }
  };

  // Every selection goes through here (a row, play, previous/next, a track
  // put into the set), so the live status line always names it.
  const select = (path: string) => {
    setSelected(path);
    setStatus(`Seleccionado: ${trackDisplayName(path)}`);
  };

  const playAt = (i: number) => {
    const e = entries[i];
    if (!e) return;
    select(e.path);
    playback.toggle(e.path);
  };

  // The deck's "Reproducir"/"Pausar": the DJ's place in the track stays.
  const playPauseAt = (i: number) => {
    const e = entries[i];
    if (!e) return;
    select(e.path);
    playback.playPause(e.path);
  };

  const curve = entries.map((e) => (typeof e.energy === 'number' ? e.energy : 0));
  const heading = sel
    ? `Escucha previa · ${selIndex + 1}/${entries.length} · ${playback.path === sel.path && playback.playing ? 'Reproduciendo' : 'Listo'}`
    : 'Orden armónico';

  return (
    <>
      <Header step="set" />
      <div class="set-layout">
        <main class="screen set-main">
          <p class="library-row">
            <span class="eyebrow">LIBRERÍA</span> {lastSegment(folder) || 'Librería'}
          </p>
          <h1 data-workflow-heading tabIndex={-1}>
            Tu set · {lastSegment(folder) || 'Librería'}
          </h1>
          <section class="step" aria-label="Curva de energía del set">
            <EnergyCurve values={curve} mode={mode} total={entries.length} />
          </section>
          <div class="set-toolbar">
            <div>
              <strong>{heading}</strong>{' '}
              <span class="muted">{sel ? trackDisplayName(sel.path) : `${entries.length} tracks`}</span>
            </div>
            <div class="row">
              <span class="muted">Est. {durationText(entries.length)}</span>
              <input
                ref={search}
                type="search"
                aria-label="Buscar en el set"
                placeholder="Buscar en el set"
                value={query}
                onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
              />
            </div>
          </div>
          <p class="visually-hidden" role="status" aria-live="polite">
            {status}
          </p>
          <div class="row" style={{ marginBottom: '0.5rem' }}>
            <button type="button" class="btn" disabled={selIndex <= 0} onClick={() => move(selIndex, selIndex - 1)}>
              Subir
            </button>
            <button type="button" class="btn" disabled={selIndex < 0 || selIndex >= entries.length - 1} onClick={() => move(selIndex, selIndex + 1)}>
              Bajar
            </button>
            <span class="muted small" aria-hidden="true">{status}</span>
          </div>
          <div class="table-wrap">
            <table class="set-table">
              <caption class="visually-hidden">Orden del set. Selecciona un track para moverlo con Subir y Bajar.</caption>
              <thead>
                <tr>
                  {['#', 'Audio', 'Archivo', 'Key', 'BPM', 'Energía', 'Bailabilidad', 'Mezcla', 'Acciones'].map((h) => (
                    <th key={h} scope="col">{h}</th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {visible.length === 0 && (
                  <tr>
                    <td colSpan={9} class="muted">
                      {entries.length > 0 ? 'Sin coincidencias' : 'Tu set está vacío. Añade tracks desde Fuera del set.'}
                    </td>
                  </tr>
                )}
                {visible.map((e) => {
                  const index = entries.indexOf(e);
                  const isLast = index === entries.length - 1;
                  const chip = qualityChip(e.quality);
                  const chipClass = e.quality === 'perfect' || e.quality === 'acceptable' || e.quality === 'forced' ? e.quality : 'start';
                  return (
                    <tr
                      key={e.path}
                      data-row-path={e.path}
                      tabIndex={0}
                      class={selected === e.path ? 'selected' : ''}
                      aria-selected={selected === e.path}
                      title={isLast ? 'Soltar al final del set' : undefined}
                      draggable
                      onClick={() => select(e.path)}
                      onKeyDown={(ev) => {
                        if (ev.target === ev.currentTarget && (ev.key === 'Enter' || ev.key === ' ')) {
                          ev.preventDefault();
                          select(e.path);
                        }
                      }}
                      onDragStart={(ev) => ev.dataTransfer?.setData(DRAG_TYPE, String(index))}
                      onDragOver={(ev) => ev.preventDefault()}
                      onDrop={(ev) => {
                        ev.preventDefault();
                        const from = Number(ev.dataTransfer?.getData(DRAG_TYPE));
                        if (Number.isInteger(from)) move(from, isLast ? entries.length : index);
                      }}
                    >
                      <td>{index + 1}</td>
                      <td>
                        <button
                          type="button"
                          class="thumb"
                          style={{ background: keyColour(e.camelot), color: keyTextColour(e.camelot) }}
                          aria-label={`${playback.path === e.path && (playback.playing || playback.loading) ? 'Detener' : 'Reproducir'} ${trackDisplayName(e.path)}`}
                          onClick={(ev) => {
                            ev.stopPropagation();
                            playAt(index);
                          }}
                        >
                          {playback.path === e.path && (playback.playing || playback.loading) ? '■' : '▶'}
                        </button>
                      </td>
                      <td class="name" title={e.path}>
                        {trackDisplayName(e.path)}
                      </td>
                      <td>{e.camelot || '—'}</td>
                      <td>{bpmText(e.bpm)}</td>
                      <td>{energyText(e.energy)}</td>
                      <td>{danceText(e.danceability)}</td>
                      <td>
                        <span class={`chip chip-${chipClass}`}>{chip}</span>
                      </td>
                      <td class="details-cell" style={{ position: 'relative', whiteSpace: 'nowrap' }}>
                        <button
                          type="button"
                          class="icon-btn"
                          aria-label="Quitar del set"
                          title="Quitar del set"
                          onClick={(ev) => {
                            ev.stopPropagation();
                            remove(e.path);
                          }}
                        >
                          ✕
                        </button>{' '}
                        <button
                          type="button"
                          class="icon-btn"
                          aria-expanded={openDetails === e.path}
                          onClick={(ev) => {
                            ev.stopPropagation();
                            setOpenDetails(openDetails === e.path ? null : e.path);
                          }}
                        >
                          Detalles
                        </button>
                        {openDetails === e.path && (
                          <DetailsPop path={e.path} transition={e.transition || chip} onGone={() => setOpenDetails(null)} />
                        )}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
          <Deck entries={entries} selected={selIndex} playback={playback} playAt={playAt} playPauseAt={playPauseAt} selectAt={(i) => entries[i] && select(entries[i].path)} />
          <div class="set-actions">
            <button type="button" class="btn" onClick={() => { playback.stop(); setState({ stage: 'folder', configureDismissed: false }); }}>
              Editar configuración
            </button>
            <button type="button" class="btn btn-primary" disabled={entries.length === 0} onClick={openExport}>
              EXPORTAR SET
            </button>
          </div>
        </main>
        <SidePanel title="Resumen y herramientas">
          <h3>Resumen del set</h3>
          <dl class="summary-grid">
            <dt>Tracks</dt>
            <dd>{summary.tracks}</dd>
            <dt>Duración estimada</dt>
            <dd>{summary.duration}</dd>
            <dt>BPM medio</dt>
            <dd>{summary.bpm}</dd>
            <dt>Energía</dt>
            <dd>{summary.energy}</dd>
            <dt>Transiciones perfectas</dt>
            <dd>{summary.perfect}</dd>
          </dl>
          <button type="button" class="btn" disabled={entries.length === 0} onClick={() => setConfirmClear(true)}>
            Limpiar set
          </button>
          <button
            type="button"
            class="btn"
            title="Revisar duplicados descartados y tracks que no entraron al set"
            disabled={outCount === 0}
            onClick={() => setOutOpen(true)}
          >
            Fuera del set <span class="badge">{outCount}</span>
          </button>
          <h3 class="eyebrow">INFORME DEL ALGORITMO</h3>
          <dl class="summary-grid">
            <dt>Escaneo</dt>
            <dd>{report.scan}</dd>
            <dd class="muted small" style={{ gridColumn: '1 / -1', textAlign: 'left' }}>{report.scanDetail}</dd>
            <dt>Dedup</dt>
            <dd>{report.dedup}</dd>
            <dd class="muted small" style={{ gridColumn: '1 / -1', textAlign: 'left' }}>{report.dedupDetail}</dd>
            <dt>Set</dt>
            <dd>{report.set}</dd>
            <dd class="muted small" style={{ gridColumn: '1 / -1', textAlign: 'left' }}>{report.setDetail}</dd>
          </dl>
          <p class="muted small">Revisa los tracks fuera del set (duplicados y los que no entraron) antes de exportar.</p>
        </SidePanel>
      </div>
      <ExportNotices />
      {confirmClear && (
        <ConfirmDialog
          title="¿Limpiar tu set?"
          description="Se vaciará el orden actual. Los tracks seguirán disponibles en Fuera del set."
          confirmLabel="Confirmar limpieza"
          onCancel={() => setConfirmClear(false)}
          onConfirm={() => {
            setConfirmClear(false);
            playback.stop();
            updateWorkingSet(clearWorkingSet);
            setSelected(null);
            setStatus('Set vacío. La biblioteca sigue disponible.');
          }}
        />
      )}
      {outOpen && (
        <OutOfSetDialog
          groups={groups}
          left={left}
          playback={playback}
          onClose={() => setOutOpen(false)}
          onSelect={select}
          onStatus={setStatus}
        />
      )}
    </>
  );
}

function DetailsPop({ path, transition, onGone }: { path: string; transition: string; onGone: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  // Fixed to the window at its cell, so that the table's scroll box does not
  // cut it; it follows the cell while the page or the table scrolls, and
  // closes once the cell has scrolled out of sight.
  useLayoutEffect(() => {
    const place = () => {
      const pop = ref.current;
      const cell = pop?.parentElement;
      if (!pop || !cell) return;
      const a = cell.getBoundingClientRect();
      const anchor = { left: a.left, top: a.top, width: a.width, height: a.height };
      const win = { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight };
      const views = [{ left: 0, top: 0, ...win }];
      for (let p = cell.parentElement; p && p !== document.body; p = p.parentElement) {
        const style = getComputedStyle(p);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        const r = p.getBoundingClientRect();
        views.push({ left: r.left + p.clientLeft, top: r.top + p.clientTop, width: p.clientWidth, height: p.clientHeight });
      }
      if (!anchorInView(anchor, views)) return onGone();
      setAt(popoverPlacement(anchor, { width: pop.offsetWidth, height: pop.offsetHeight }, win));
    };
    place();
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, []);
  return (
    <div ref={ref} class="details-pop" style={at ? { left: `${at.left}px`, top: `${at.top}px` } : { visibility: 'hidden' }}>
      <dl>
        <dt>Archivo</dt>
        <dd>{path}</dd>
        <dt>Transición</dt>
        <dd>{transition}</dd>
      </dl>
    </div>
  );
}

registerScreen('set', SetView);
