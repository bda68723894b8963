// A job that an AI client started: the notice (collapsed or expanded), its
// full screen, and what its result opens in the normal workflow.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { pushToast } from '../../app/actions';
import { Header } from '../../app/Header';
import { registerScreen } from '../../app/registry';
import { getState, setState, useApp } from '../../app/store';
import { invoke } from '../../bridge/invoke';
import { ConfirmDialog } from '../../ui/ConfirmDialog';
import { keyColour, keyTextColour } from '../../texts/failures';
import {
  collapsedText, isRetryable, jobAge, jobAnnouncement, jobStateLine, jobTitle, OPEN_LABELS, openTarget, programName,
  startsCollapsed, type AiJob,
} from '../../support/aiJobs';
import { presetLabel } from '../../set/setConfig';
import { GENERATE_STEPS } from '../configure';
import { dismissJob as dismiss, openResult, retryJob as retry } from './openJob';

const choices = new Map<number, 'collapsed' | 'expanded'>();

function useAsk() {
  const [ask, setAsk] = useState<null | { text: string; confirm: string; run: () => void }>(null);
  const guard = (text: string, confirm: string, run: () => void) => {
    if (getState().workingSet.present) setAsk({ text, confirm, run });
    else run();
  };
  const dialog = ask && (
    <ConfirmDialog
      title="¿Reemplazar tu set?"
      description={ask.text}
      cancelLabel="Conservar mi set"
      confirmLabel={ask.confirm}
      onCancel={() => setAsk(null)}
      onConfirm={() => {
        setAsk(null);
        ask.run();
      }}
    />
  );
  return { guard, dialog };
}

// Opening the job's result: a set or a configuration replaces the DJ's
// working set only once the DJ said so, from every button that opens it.
function useOpen(job: AiJob) {
  const { guard, dialog } = useAsk();
  const target = openTarget(job);
  const open = (thenExport: boolean) =>
    target === 'folder'
      ? void openResult(job, false)
      : guard(`Se abrirá lo que hizo ${job.who} en lugar del set que tienes ahora.`, 'Reemplazar y abrir', () => void openResult(job, thenExport));
  return { target, open, guard, dialog };
}

function CollapsedNotice({ job, text, onExpand, children }: { job: AiJob; text: string; onExpand: () => void; children: ComponentChildren }) {
  const opener = useOpen(job);
  const target = job.state === 'done' ? opener.target : null;
  return (
    <div class="ai-notice">
      {children}
      <button
        type="button"
        class="btn btn-ghost"
        aria-label={target ? `${text}. Abrir el resultado` : `${text}. Mostrar el aviso`}
        onClick={() => (target ? opener.open(false) : onExpand())}
      >
        <span aria-hidden="true">{job.state === 'done' ? '✓' : job.state === 'failed' ? '✕' : '◌'}</span> {text}
        {target && ' Abrir'}
      </button>
      {opener.dialog}
    </div>
  );
}

function JobButtons({ job }: { job: AiJob }) {
  const { target, open, guard, dialog } = useOpen(job);
  return (
    <div class="row">
      {target && (
        <button type="button" class="btn btn-primary" onClick={() => open(false)}>
          {OPEN_LABELS[target]}
        </button>
      )}
      {job.kind === 'set' && target && (
        <button type="button" class="btn" onClick={() => open(true)}>
          Exportar
        </button>
      )}
      {isRetryable(job) && (
        <button type="button" class="btn" onClick={() => guard(`Se repetirá lo que pidió ${job.who} en lugar del set que tienes ahora.`, 'Reemplazar y reintentar', () => void retry(job))}>
          Reintentar
        </button>
      )}
      {dialog}
    </div>
  );
}

function cancelAnalysis(): void {
  invoke('cancel_analysis').then(
    () => pushToast('info', 'Análisis cancelado. Lo ya analizado quedó guardado.'),
    () => pushToast('warning', 'No se pudo confirmar la cancelación. Espera a que termine y vuelve a intentar.'),
  );
}

export function AiNotice() {
  const job = useApp((s) => s.side.aiJob);
  const screen = useApp((s) => s.aiJobScreen);
  const [now, setNow] = useState(Date.now());
  const [width, setWidth] = useState(typeof window === 'undefined' ? 1440 : window.innerWidth);
  const [, setTick] = useState(0);
  const [step, setStep] = useState(0);
  useEffect(() => {
    if (!job) return;
    const t = setInterval(() => setNow(Date.now()), 30000);
    const s = setInterval(() => setStep((k) => (k + 1) % GENERATE_STEPS.length), 2000);
    const r = () => setWidth(window.innerWidth);
    window.addEventListener('resize', r);
    return () => {
      clearInterval(t);
      clearInterval(s);
      window.removeEventListener('resize', r);
    };
  }, [job?.id]);
  if (!job || screen) return null;
  const collapsed = startsCollapsed(job, width, now, choices.get(job.id) ?? null);
  const set = (c: 'collapsed' | 'expanded') => {
    choices.clear();
    choices.set(job.id, c);
    setTick((k) => k + 1);
  };
  const announce = (
    <p class="visually-hidden" role="status" aria-live="polite">
      {jobAnnouncement(job)}
    </p>
  );
  if (collapsed)
    return (
      <CollapsedNotice job={job} text={collapsedText(job)} onExpand={() => set('expanded')}>
        {announce}
      </CollapsedNotice>
    );
  return (
    <section class="ai-notice" aria-label={jobTitle(job)}>
      {announce}
      <div class="row" style={{ justifyContent: 'space-between' }}>
        <span class="chip">Pedido por {job.who}</span>
        {job.state === 'working' ? (
          <span class="row">
            <span class="muted small">{jobAge(job, now)}</span>
            <button type="button" class="btn btn-ghost" onClick={() => set('collapsed')}>
              Recoger el aviso
            </button>
          </span>
        ) : (
          <button type="button" class="btn btn-ghost" onClick={() => dismiss(job)}>
            Cerrar el aviso
          </button>
        )}
      </div>
      {job.state === 'working' && <strong>{jobTitle(job)}</strong>}
      {job.state === 'working' && job.kind === 'analysis' && (
        <>
          <div class="progress-bar" role="progressbar" aria-valuenow={job.percent ?? undefined} aria-valuemin={0} aria-valuemax={100}>
            <span style={{ width: `${job.percent ?? 30}%` }} />
          </div>
          <p class="small">{job.percent !== null ? `${Math.round(job.percent)} %` : jobStateLine(job)}</p>
          <ul class="out-list">
            {job.recent.map((t) => (
              <li key={t.title} class="row small">
                <span class="key-chip" style={{ background: keyColour(t.camelot), color: keyTextColour(t.camelot) }}>{t.camelot ?? '?'}</span>
                <span>{t.title}</span>
                {t.bpm !== null && <span class="muted">{Math.round(t.bpm)} BPM</span>}
              </li>
            ))}
          </ul>
          <div class="row">
            <button type="button" class="btn" onClick={() => setState({ aiJobScreen: true })}>
              Ver pantalla de análisis
            </button>
            <button type="button" class="btn" onClick={cancelAnalysis}>
              Cancelar
            </button>
          </div>
        </>
      )}
      {job.state === 'working' && job.kind === 'set' && (
        <>
          <p class="small">
            {presetLabel(job.mode) ?? ''} {GENERATE_STEPS[step]} · paso {step + 1} de 3
          </p>
          <div class="progress-bar"><span style={{ width: '40%' }} /></div>
        </>
      )}
      {job.state === 'working' && job.kind === 'export' && (
        <>
          <p class="small">{jobStateLine(job)}</p>
          <div class="progress-bar"><span style={{ width: '40%' }} /></div>
        </>
      )}
      {job.state === 'done' && <p>{jobStateLine(job)}</p>}
      {job.state === 'failed' && <p role="alert">{jobStateLine(job)}</p>}
      {job.state !== 'working' && <JobButtons job={job} />}
    </section>
  );
}

/** The job's full screen (working analysis, set or export, or the ended card). */
function AiJobScreen() {
  const job = useApp((s) => s.side.aiJob);
  if (!job) return null;
  const close = () => {
    setState({ aiJobScreen: false });
    if (job.state !== 'working') dismiss(job);
  };
  const ended = job.state !== 'working';
  const kicker = job.state === 'failed' ? 'NO SE PUDO TERMINAR' : job.kind === 'analysis' ? 'ANÁLISIS LISTO' : job.kind === 'set' ? 'SET CREADO' : 'EXPORTADO';
  return (
    <>
      <Header step="library" />
      <main class="screen">
        <p class="library-row">
          <span class="eyebrow">LIBRERÍA</span> {job.label ?? 'Playlist'}
        </p>
        <h1 data-workflow-heading tabIndex={-1}>
          {ended ? kicker : jobTitle(job)}
        </h1>
        <span class="chip">Pedido por {job.who}</span>
        {!ended && job.kind === 'analysis' && (
          <p>
            {job.folder ?? job.label ?? 'Playlist'} · {job.done} / {job.total} {job.currentTrack ?? ''}
          </p>
        )}
        {!ended && job.kind === 'set' && (
          <p>
            {presetLabel(job.mode) ?? ''} {job.total > 0 ? `con ${job.total} canciones analizadas` : ''}
          </p>
        )}
        {!ended && job.kind === 'export' && (
          <p>{job.format === 'serato' ? 'Escribiendo el crate en la carpeta _Serato_ de tu disco de música…' : `Escribiendo la lista para ${programName(job.format)}…`}</p>
        )}
        {ended && <p>{jobStateLine(job)}</p>}
        {ended && job.state === 'done' && job.kind === 'export' && (
          <p class="muted">
            {job.format === 'serato' || job.format === 'djay' ? `ábrelo en ${programName(job.format)} (si estaba abierto, reinícialo)` : job.resultPath}
          </p>
        )}
        <div class="row">
          {ended && <JobButtons job={job} />}
          {!ended && job.kind === 'analysis' && (
            <button type="button" class="btn" onClick={cancelAnalysis}>
              Cancelar
            </button>
          )}
          <button type="button" class="btn" onClick={close}>
            Cerrar
          </button>
        </div>
      </main>
    </>
  );
}

registerScreen('ai-job', AiJobScreen);
