// The results entry of the set configuration and its dialog: every track's
// values and sources, the files out of the set, and the CSV export.
import { useMemo, useState } from 'preact/hooks';
import { invoke } from '../../bridge/invoke';
import { openDirectoryDialog } from '../../bridge/platform';
import { useCorrectedTracks } from '../../app/corrections';
import { useApp } from '../../app/store';
import { Dialog } from '../../ui/Dialog';
import { PAGE_SIZE, STATUS_LABELS, buildRows, bpmText, pageCount, rowsToCsv, type ResultRow } from '../../state/results';
import { shownText } from '../../texts/shown';

const plural = (n: number) => `${n}${n === 1 ? ' pista' : ' pistas'}`;

/** Writes the CSV through the folder dialog; the written path, or null when closed. */
export async function exportResults(csv: string, folder: string | null): Promise<string | null> {
  const target = await openDirectoryDialog({ directory: true, title: 'Elige dónde guardar los resultados' });
  if (!target) return null;
  const name = (folder ?? '').split(/[/\\]/).filter(Boolean).pop() || 'Librería';
  const reply = await invoke('export_analysis_results', { folder: target, name, csv });
  return typeof reply === 'string' ? reply : JSON.stringify(reply);
}

function useRows(): ResultRow[] {
  const tracks = useCorrectedTracks();
  const failed = useApp((s) => s.failedFiles);
  const groups = useApp((s) => s.dedupGroups);
  return useMemo(() => buildRows(tracks, failed, groups), [tracks, failed, groups]);
}

function ResultsDialog({ rows, onClose }: { rows: ResultRow[]; onClose: () => void }) {
  const folder = useApp((s) => s.folder);
  const [search, setSearch] = useState('');
  const [onlyOut, setOnlyOut] = useState(false);
  const [page, setPage] = useState(1);
  const [exporting, setExporting] = useState(false);
  const [status, setStatus] = useState('');
  const q = search.toLowerCase();
  const visible = rows.filter(
    (r) => (!onlyOut || r.status !== 'ok') && (!q || `${r.file} ${r.title} ${r.path}`.toLowerCase().includes(q)),
  );
  const pages = pageCount(visible.length, PAGE_SIZE);
  const current = Math.min(page, pages);
  const shown = visible.slice((current - 1) * PAGE_SIZE, current * PAGE_SIZE);

  const doExport = async () => {
    setExporting(true);
    setStatus('');
    try {
      const path = await exportResults(rowsToCsv(rows), folder);
      if (path) setStatus(`Exportado: ${path}`);
    } catch {
      setStatus('No se pudo exportar. Elige otra carpeta y vuelve a intentarlo.');
    } finally {
      setExporting(false);
    }
  };

  return (
    <Dialog title="Resultados del análisis" description="BPM, tonalidad y la fuente de cada dato, pista por pista." onClose={onClose} size="xl">
      <div class="row table-tools">
        <label class="search">
          <span class="visually-hidden">Buscar pista</span>
          <input
            type="search"
            placeholder="Buscar pista o archivo…"
            aria-label="Buscar pista"
            value={search}
            onInput={(e) => {
              setSearch((e.target as HTMLInputElement).value);
              setPage(1);
            }}
          />
        </label>
        <div class="row" role="group" aria-label="Filtrar pistas">
          <button type="button" class="btn" aria-pressed={!onlyOut} onClick={() => (setOnlyOut(false), setPage(1))}>
            Todas
          </button>
          <button type="button" class="btn" aria-pressed={onlyOut} onClick={() => (setOnlyOut(true), setPage(1))}>
            Fuera del set
          </button>
        </div>
        <button type="button" class="btn btn-primary" disabled={exporting} onClick={() => void doExport()}>
          {exporting ? 'Exportando…' : 'Exportar CSV'}
        </button>
      </div>
      <p class="muted small" role="status">
        {status}
      </p>
      <div class="table-wrap">
        <table class="data-table results-table">
          <thead>
            <tr>
              <th scope="col">Pista</th>
              <th scope="col">BPM</th>
              <th scope="col">Fuente BPM</th>
              <th scope="col">Tonalidad</th>
              <th scope="col">Fuente tonalidad</th>
              <th scope="col">Estado</th>
            </tr>
          </thead>
          <tbody>
            {shown.length === 0 && (
              <tr>
                <td colSpan={6} class="muted">
                  No hay pistas en esta vista.
                </td>
              </tr>
            )}
            {shown.map((r, i) => (
              <tr key={`${r.path}-${i}`} class={`status-${r.status}`}>
                <td title={shownText(r.path || r.file)} class="cell-name">
                  {shownText(r.file)}
                </td>
                <td>{bpmText(r.bpm)}</td>
                <td>{r.bpmSource || '—'}</td>
                <td>{r.key || '—'}</td>
                <td>{r.keySource || '—'}</td>
                <td>
                  <span>{STATUS_LABELS[r.status]}</span>
                  {r.reason && <span class="muted small block">{r.reason}</span>}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      <div class="row spread table-footer">
        <span class="muted">{`${plural(visible.length)} · página ${current} de ${pages}`}</span>
        <div class="row">
          <button type="button" class="btn" disabled={current <= 1} onClick={() => setPage(current - 1)}>
            Anterior
          </button>
          <button type="button" class="btn" disabled={current >= pages} onClick={() => setPage(current + 1)}>
            Siguiente
          </button>
        </div>
      </div>
    </Dialog>
  );
}

/** The entry in the set configuration's top row. */
export function ResultsEntry() {
  const rows = useRows();
  const generating = useApp((s) => s.setGenerating);
  const [open, setOpen] = useState(false);
  const out = rows.filter((r) => r.status !== 'ok').length;
  return (
    <section class="card entry" aria-label="Resultados del análisis">
      <span class="eyebrow">ANÁLISIS</span>
      <p class="entry-counts">
        <strong>{plural(rows.length)}</strong>
        {out > 0 && <span class="muted">{` · ${out} fuera del set`}</span>}
      </p>
      <button type="button" class="btn" disabled={generating || rows.length === 0} onClick={() => setOpen(true)}>
        Ver resultados
      </button>
      {open && <ResultsDialog rows={rows} onClose={() => setOpen(false)} />}
    </section>
  );
}
