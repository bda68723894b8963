// The BPM review: the entry in the set configuration's top row and its
// dialog, where the DJ listens to each track and halves, doubles, types,
// confirms or restores its BPM, and moves its beat grid.
import { useMemo, useState } from 'preact/hooks';
import { requestBpmChange, useCorrectedTracks } from '../../app/corrections';
import { useApp } from '../../app/store';
import type { Track } from '../../app/types';
import {
  doubleOf,
  halfOf,
  isConfirmable,
  isCorrected,
  isEditable,
  isValidBpm,
  needsReview,
  originalSource,
  parseManualBpm,
  type BpmRequest,
  type Rhythm,
} from '../../state/bpmReview';
import { acceptCategorical } from '../../state/categorical';
import { trackDisplayName, valueSourceLabel } from '../../texts/failures';
import { useAudioPreview } from '../../ui/audioPreview';
import { Dialog } from '../../ui/Dialog';
import { WaveformPlayer } from '../../ui/WaveformPlayer';
import { DetectedRhythm, EditableGrid } from './grids';

export const REVIEW_PAGE_SIZE = 40;
const SOURCE_LABELS: Record<string, string> = {
  serato: 'Serato', rekordbox: 'Rekordbox', virtualDj: 'VirtualDJ', djay: 'djay Pro', mixedInKey: 'Mixed In Key', audio: 'Zelto',
};

const two = (v: number) => v.toLocaleString('es-ES', { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: false });

export interface ReviewCounts {
  total: number;
  review: number;
  corrected: number;
  confirmed: number;
}

export function reviewCounts(tracks: Track[]): ReviewCounts {
  return {
    total: tracks.length,
    review: tracks.filter(needsReview).length,
    corrected: tracks.filter((t) => t.bpm_review).length,
    confirmed: tracks.filter((t) => t.bpm_confirmed === true).length,
  };
}

const confirmedText = (n: number) => `${n} ${n === 1 ? 'confirmada' : 'confirmadas'} por ti`;

function BpmInput({ track, disabled, onChange }: { track: Track; disabled: boolean; onChange: (requests: BpmRequest[]) => void }) {
  const shown = isValidBpm(track.bpm) ? two(track.bpm) : '';
  const [text, setText] = useState(shown);
  const [error, setError] = useState(false);
  const [lastShown, setLastShown] = useState(shown);
  if (shown !== lastShown) {
    setLastShown(shown);
    setText(shown);
    setError(false);
  }
  const apply = () => {
    const v = parseManualBpm(text);
    if (v === null) {
      setError(true);
      return;
    }
    setError(false);
    if (v !== track.bpm) onChange([{ path: track.path, bpm: v }]);
    // The tempo it already has: nothing to apply, shown as it is applied.
    else setText(shown);
  };
  const pending = text !== shown && !error;
  const id = `bpm-${track.path}`;
  return (
    <div class="bpm-input">
      <label class="eyebrow small" for={id}>
        BPM PARA EL SET
      </label>
      <div class="row nowrap">
        <input
          id={id}
          inputMode="decimal"
          value={text}
          disabled={disabled}
          aria-invalid={error}
          onInput={(e) => {
            setText((e.target as HTMLInputElement).value);
            setError(false);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') apply();
            if (e.key === 'Escape') {
              e.stopPropagation();
              e.preventDefault();
              setText(shown);
              setError(false);
            }
          }}
        />
        <button type="button" class="btn btn-icon" aria-label="Aplicar BPM" disabled={disabled} onClick={apply}>
          ✓
        </button>
      </div>
      {error && <span class="field-error small">Introduce entre 20 y 300 BPM, con hasta 2 decimales.</span>}
      {pending && <span class="muted small">Sin aplicar · pulsa ✓ o Enter</span>}
    </div>
  );
}

function sourceTag(t: Track): string {
  const label = valueSourceLabel(originalSource(t));
  const review = t.bpm_review as { originalBpm: number | null } | undefined;
  if (review) return `✓ Corregido por ti · Original ${review.originalBpm === null ? '—' : two(review.originalBpm)} · ${label}`;
  if (t.bpm_confirmed) return `✓ Confirmado por ti · ${label}`;
  return label;
}

function ReviewDialog({ onClose }: { onClose: () => void }) {
  const tracks = useCorrectedTracks();
  const setting = useApp((s) => s.input.settings.bpmSource);
  const sessionOnly = useApp((s) => s.bpmCorrections.sessionOnly);
  const generating = useApp((s) => s.setGenerating);
  const editable = setting === 'audio';
  const preview = useAudioPreview();
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<'all' | 'review' | 'corrected'>('all');
  const [page, setPage] = useState(1);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [status, setStatus] = useState('');
  const counts = reviewCounts(tracks);
  const valid = tracks.map((t) => t.bpm).filter(isValidBpm);

  const q = search.toLowerCase();
  const visible = useMemo(
    () =>
      tracks.filter(
        (t) =>
          (filter === 'all' || (filter === 'review' ? needsReview(t) : isCorrected(t))) &&
          (!q || `${trackDisplayName(t.path)} ${t.path}`.toLowerCase().includes(q)),
      ),
    [tracks, filter, q],
  );
  const pages = Math.max(1, Math.ceil(visible.length / REVIEW_PAGE_SIZE));
  const current = Math.min(page, pages);
  const shown = visible.slice((current - 1) * REVIEW_PAGE_SIZE, current * REVIEW_PAGE_SIZE);
  const canEdit = (t: Track) => editable && isEditable(t, setting);
  const selectedTracks = tracks.filter((t) => selected.has(t.path));

  const change = (requests: BpmRequest[]) => {
    const n = requestBpmChange(requests);
    if (n > 0) setStatus(`${n} ${n === 1 ? 'canción actualizada' : 'canciones actualizadas'}. La simulación del set se recalcula.`);
  };
  const bulk = (requests: BpmRequest[]) => {
    change(requests);
    setSelected(new Set());
  };
  const resetView = () => {
    setSelected(new Set());
    setStatus('');
    setPage(1);
  };

  const previewTrack = preview.state.path ? tracks.find((t) => t.path === preview.state.path) : undefined;
  const previewIndex = previewTrack ? shown.findIndex((t) => t.path === previewTrack.path) : -1;
  const categorical = previewTrack ? acceptCategorical(previewTrack.categorical) : null;
  const rhythm = previewTrack && previewTrack.rhythm && typeof previewTrack.rhythm === 'object' ? (previewTrack.rhythm as Rhythm) : null;
  const sourceLabel = SOURCE_LABELS[setting] ?? setting;

  return (
    <Dialog
      title="Revisar BPM"
      description={editable ? 'Escucha y ajusta los BPM analizados por Zelto para tu set.' : `Fuente de BPM: ${sourceLabel} · Solo lectura.`}
      closeLabel="Listo · volver al set"
      onClose={() => {
        preview.stop();
        onClose();
      }}
      size="xl"
    >
      <div class="row chips">
        <span class="chip">{`${counts.total} canciones`}</span>
        <span class="chip">{`${valid.length ? `${two(Math.min(...valid))} — ${two(Math.max(...valid))}` : '—'} BPM`}</span>
        {counts.review > 0 && <span class="chip">{`${counts.review} por revisar`}</span>}
        {editable && counts.corrected > 0 && <span class="chip">{`${counts.corrected} corregidas por ti`}</span>}
        {editable && counts.confirmed > 0 && <span class="chip">{confirmedText(counts.confirmed)}</span>}
      </div>
      {!editable && (
        <p class="notice notice-warning">
          {`Los datos de BPM provienen de ${sourceLabel} y no pueden editarse aquí. Corrígelos en ese programa, guarda los cambios y vuelve a analizar la carpeta en Zelto Key para actualizar los valores.`}
        </p>
      )}
      {editable && (
        <details class="help">
          <summary>Cómo revisar y guardar los cambios</summary>
          <p>×2 y ÷2 ajustan el conteo del ritmo sin cambiar la velocidad del audio. Aplica un valor manual con ✓ o Enter.</p>
          <p>“Por revisar” indica BPM ausentes o alternativas de mitad/doble; es una sugerencia, no un error confirmado. Si al escucharla el BPM ya es correcto, pulsa “Correcto” para quitar la marca.</p>
          <p>Los cambios se recuerdan en este equipo. Tus archivos mantienen sus etiquetas y el software de destino conserva los BPM de su biblioteca.</p>
        </details>
      )}
      {editable && sessionOnly && <p role="alert" class="notice notice-warning">No se pudieron guardar los cambios en este equipo. Se mantienen durante esta sesión.</p>}
      <div class="row table-tools">
        <input
          type="search"
          aria-label="Buscar canción"
          placeholder="Buscar canción o archivo…"
          value={search}
          disabled={generating}
          onInput={(e) => {
            setSearch((e.target as HTMLInputElement).value);
            resetView();
          }}
        />
        <div class="row" role="group" aria-label="Filtrar canciones">
          {(
            [
              ['all', 'Todas'],
              ['review', 'Por revisar'],
              ['corrected', 'Corregidas'],
            ] as const
          ).map(([v, label]) => (
            <button key={v} type="button" class="btn" disabled={generating} aria-pressed={filter === v} onClick={() => (setFilter(v), resetView())}>
              {label}
            </button>
          ))}
        </div>
      </div>
      {editable && (
        <div class="row bulk-bar">
          <span class="muted">{selected.size > 0 ? `${selected.size} seleccionadas` : 'Selecciona canciones para corregir varias a la vez'}</span>
          <button
            type="button"
            class="btn"
            disabled={generating || selected.size === 0 || selectedTracks.some((t) => !isValidBpm(t.bpm) || !isValidBpm(halfOf(t.bpm)))}
            onClick={() => bulk(selectedTracks.map((t) => ({ path: t.path, bpm: halfOf(t.bpm as number) })))}
          >
            ÷2 seleccionadas
          </button>
          <button
            type="button"
            class="btn"
            disabled={generating || selected.size === 0 || selectedTracks.some((t) => !isValidBpm(t.bpm) || !isValidBpm(doubleOf(t.bpm)))}
            onClick={() => bulk(selectedTracks.map((t) => ({ path: t.path, bpm: doubleOf(t.bpm as number) })))}
          >
            ×2 seleccionadas
          </button>
          <button
            type="button"
            class="btn"
            disabled={generating || !selectedTracks.some(isConfirmable)}
            onClick={() => bulk(selectedTracks.filter(isConfirmable).map((t) => ({ path: t.path, bpm: t.bpm as number, confirm: true })))}
          >
            Confirmar seleccionadas
          </button>
          <button
            type="button"
            class="btn"
            disabled={generating || !selectedTracks.some(isCorrected)}
            onClick={() => bulk(selectedTracks.map((t) => ({ path: t.path, bpm: null })))}
          >
            Restaurar seleccionadas
          </button>
        </div>
      )}
      <div class="table-wrap">
        <table class="data-table review-table">
          <thead>
            <tr>
              {editable && (
                <th scope="col">
                  <input
                    type="checkbox"
                    aria-label="Seleccionar página"
                    disabled={generating}
                    checked={shown.some(canEdit) && shown.filter(canEdit).every((t) => selected.has(t.path))}
                    onChange={(e) => {
                      const on = (e.target as HTMLInputElement).checked;
                      setSelected((s) => {
                        const n = new Set(s);
                        for (const t of shown.filter(canEdit)) {
                          if (on) n.add(t.path);
                          else n.delete(t.path);
                        }
                        return n;
                      });
                    }}
                  />
                </th>
              )}
              <th scope="col">Canción</th>
              <th scope="col">Escuchar</th>
              <th scope="col">BPM para el set</th>
              {editable && <th scope="col">Ajustar</th>}
            </tr>
          </thead>
          <tbody>
            {shown.length === 0 && (
              <tr>
                <td colSpan={5} class="muted">
                  No hay canciones en esta vista. Prueba otro filtro o búsqueda.
                </td>
              </tr>
            )}
            {shown.map((t, i) => {
              const name = trackDisplayName(t.path);
              const active = preview.state.path === t.path && (preview.state.playing || preview.state.loading);
              const bpm = isValidBpm(t.bpm) ? t.bpm : null;
              const edit = canEdit(t);
              return (
                <tr key={t.path} class={needsReview(t) ? 'needs-review' : ''}>
                  {editable && (
                    <td>
                      <input
                        type="checkbox"
                        aria-label={`Seleccionar ${name}`}
                        disabled={!edit || generating}
                        checked={selected.has(t.path)}
                        onChange={() =>
                          setSelected((s) => {
                            const n = new Set(s);
                            if (n.has(t.path)) n.delete(t.path);
                            else n.add(t.path);
                            return n;
                          })
                        }
                      />
                    </td>
                  )}
                  <td class="cell-name">
                    <span class="muted small">{(current - 1) * REVIEW_PAGE_SIZE + i + 1}</span> <strong>{name}</strong>
                    <span class="muted small block">{sourceTag(t)}</span>
                    {needsReview(t) && !isCorrected(t) && (
                      <span class="review-hint small block">
                        {bpm !== null && isValidBpm(t.bpm_alt) ? `Alternativa de conteo: ${two(t.bpm_alt as number)} BPM` : bpm === null ? 'BPM pendiente' : 'Por revisar'}
                      </span>
                    )}
                  </td>
                  <td>
                    <button
                      type="button"
                      class="btn"
                      disabled={generating}
                      title={preview.state.path === t.path && preview.state.loading ? 'Cargando…' : active ? 'Detener' : 'Escuchar'}
                      onClick={() => void preview.play(t.path)}
                    >
                      {active ? `Detener ${name}` : 'Escuchar'}
                    </button>
                  </td>
                  <td>
                    {edit ? (
                      <BpmInput track={t} disabled={generating} onChange={change} />
                    ) : (
                      <span>
                        {bpm === null ? '—' : two(bpm)} <span class="muted">BPM</span>
                      </span>
                    )}
                  </td>
                  {editable && (
                    <td>
                      <div class="adjust">
                      {isConfirmable(t) && edit && (
                        <button type="button" class="btn" title="El BPM detectado es correcto" disabled={generating} onClick={() => change([{ path: t.path, bpm: bpm as number, confirm: true }])}>
                          Correcto
                        </button>
                      )}
                      <button
                        type="button"
                        class="btn"
                        aria-label={`Mitad · ${name}`}
                        disabled={generating || !edit || bpm === null || !isValidBpm(halfOf(bpm))}
                        onClick={() => change([{ path: t.path, bpm: halfOf(bpm as number) }])}
                      >
                        ÷2 <span class="small">Mitad</span>
                      </button>
                      <button
                        type="button"
                        class="btn"
                        aria-label={`Doble · ${name}`}
                        disabled={generating || !edit || bpm === null || !isValidBpm(doubleOf(bpm))}
                        onClick={() => change([{ path: t.path, bpm: doubleOf(bpm as number) }])}
                      >
                        ×2 <span class="small">Doble</span>
                      </button>
                      <button
                        type="button"
                        class="btn btn-icon"
                        title="Restaurar BPM original"
                        aria-label={`Restaurar BPM original · ${name}`}
                        disabled={generating || !isCorrected(t)}
                        onClick={() => change([{ path: t.path, bpm: null }])}
                      >
                        ↺
                      </button>
                      </div>
                    </td>
                  )}
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      {previewTrack && (
        <div class="preview-bar card">
          <div class="row spread">
            <strong>{trackDisplayName(previewTrack.path)}</strong>
            <button type="button" class="btn" onClick={preview.stop}>
              Detener
            </button>
          </div>
          {preview.state.error ? (
            <p class="field-error">{preview.state.error}</p>
          ) : (
            <>
              <WaveformPlayer
                path={previewTrack.path}
                playing={preview.state.playing}
                time={preview.state.time}
                duration={preview.state.duration}
                onToggle={preview.toggle}
                onSeek={preview.seek}
                layout="wide"
                previousDisabled={previewIndex <= 0}
                nextDisabled={previewIndex < 0 || previewIndex >= shown.length - 1}
                onPrevious={() => previewIndex > 0 && void preview.play(shown[previewIndex - 1].path)}
                onNext={() => previewIndex >= 0 && previewIndex < shown.length - 1 && void preview.play(shown[previewIndex + 1].path)}
              />
              {categorical ? (
                <DetectedRhythm track={previewTrack} view={categorical} position={preview.state.time} onSeek={preview.seek} />
              ) : (
                rhythm &&
                Array.isArray(rhythm.beats) && (
                  <EditableGrid
                    track={previewTrack}
                    rhythm={rhythm}
                    position={preview.state.time}
                    onSeek={preview.seek}
                    onGridMode={(gridMode) => isValidBpm(previewTrack.bpm) && change([{ path: previewTrack.path, bpm: previewTrack.bpm, gridMode }])}
                    onFirstBeat={() => isValidBpm(previewTrack.bpm) && change([{ path: previewTrack.path, bpm: previewTrack.bpm, firstBeat: preview.state.time }])}
                  />
                )
              )}
            </>
          )}
        </div>
      )}
      <div class="row spread table-footer">
        <span class="muted">{`${visible.length} canciones · página ${current} de ${pages}`}</span>
        <div class="row">
          <button type="button" class="btn" disabled={current <= 1} onClick={() => (setPage(current - 1), setSelected(new Set()))}>
            Anterior
          </button>
          <button type="button" class="btn" disabled={current >= pages} onClick={() => (setPage(current + 1), setSelected(new Set()))}>
            Siguiente
          </button>
        </div>
      </div>
      <p class="muted small" role="status">
        {status}
      </p>
    </Dialog>
  );
}

/** The entry in the set configuration's top row. */
export function BpmReviewEntry() {
  const tracks = useCorrectedTracks();
  const generating = useApp((s) => s.setGenerating);
  const [open, setOpen] = useState(false);
  const c = reviewCounts(tracks);
  return (
    <section class="card entry" aria-label="Revisión de BPM">
      <span class="eyebrow">BPM</span>
      <p class="entry-counts">
        <strong>{`${c.total} canciones`}</strong>
        {c.review > 0 && <span class="muted">{` · ${c.review} por revisar`}</span>}
        {c.corrected > 0 && <span class="muted">{` · ${c.corrected} corregidas por ti`}</span>}
        {c.confirmed > 0 && <span class="muted">{` · ${confirmedText(c.confirmed)}`}</span>}
      </p>
      <button type="button" class="btn" disabled={generating || c.total === 0} onClick={() => setOpen(true)}>
        Revisar BPM
      </button>
      {open && <ReviewDialog onClose={() => setOpen(false)} />}
    </section>
  );
}
