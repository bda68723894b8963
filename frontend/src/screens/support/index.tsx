// Support windows of the main page: the problem report, the about window,
// the usage question, the announcement, and the blocking notices (update,
// second installation) that sit above every screen.
import { useEffect, useState } from 'preact/hooks';
import { pushToast, setPopup } from '../../app/actions';
import { registerPopup } from '../../app/registry';
import { setState, useApp } from '../../app/store';
import { invoke, isDemoMode, parseReply } from '../../bridge/invoke';
import { openUrl } from '../../bridge/platform';
import { Modal } from '../../ui/Modal';
import { canSendFeedback, reportPrefill, FEEDBACK_KINDS, feedbackFailureToast, previewText, errorText, type FeedbackType } from '../../support/feedbackLogic';
import { markSeen, showsAnnouncement, showsUsageQuestion, showsWebInstallPrompt, type Announcement } from '../../support/startupNotices';
import { downloadText, INSTALL_FAILED_TEXT } from '../../support/updates';
import { patchSide, storageAdapter } from '../../set/sideActions';
import { removeWebInstall, setUsageConsent } from './actions';
import { installUpdate, manualUpdateCheck, openDownload, STORE_PAGE } from './updateCheck';
import { AiNotice } from '../aijobs/AiNotice';
import { appFolderText } from '../../texts/failures';
import '../../styles/set.css';

export const MAKER_SITE = 'https://zelto-key.invalid';
export const FFMPEG_SITE = 'https://ffmpeg.org';

function Feedback() {
  const report = useApp((s) => s.failureReport);
  const initialType = useApp((s) => (s.failureReport ? 'bug' : s.side.feedbackType));
  const initialMessage = useApp((s) => s.side.feedbackMessage);
  const [type, setType] = useState<FeedbackType>(initialType);
  const [message, setMessage] = useState(
    report ? reportPrefill(report.subject, report.code) : initialMessage,
  );
  const [attach, setAttach] = useState(true);
  const [sending, setSending] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  const [previewLoading, setPreviewLoading] = useState(0);
  const [reference, setReference] = useState<string | null | undefined>(undefined);
  const [copied, setCopied] = useState(false);
  const kind = FEEDBACK_KINDS.find((k) => k.type === type) ?? FEEDBACK_KINDS[0];
  const close = () => {
    patchSide({ feedbackType: 'suggestion', feedbackMessage: '' });
    setState({ failureReport: null });
    setPopup(null);
  };

  const togglePreview = async () => {
    if (preview !== null) {
      setPreview(null);
      return;
    }
    const ticket = previewLoading + 1;
    setPreviewLoading(ticket);
    try {
      const reply = parseReply(await invoke('feedback_preview', { attachSystemReport: attach }));
      setPreviewLoading((t) => {
        if (t === ticket) setPreview(previewText(reply));
        return 0;
      });
    } catch (e) {
      setPreviewLoading((t) => {
        if (t === ticket) setPreview(`No se pudo preparar la vista previa: ${errorText(e)}`);
        return 0;
      });
    }
  };

  const send = async () => {
    setSending(true);
    try {
      const reply = parseReply<{ reference?: unknown }>(await invoke('send_feedback', { feedbackType: type, message: message.trim(), attachSystemReport: attach }));
      pushToast('success', '¡Gracias! Recibimos tu mensaje.');
      setReference(typeof reply?.reference === 'string' && reply.reference !== '' ? reply.reference : null);
    } catch (e) {
      pushToast('error', feedbackFailureToast(e));
    } finally {
      setSending(false);
    }
  };

  if (reference !== undefined) {
    return (
      <Modal size="md" onClose={close} title="Gracias por escribirnos">
        {reference && (
          <>
            <p>
              Referencia: <span class="code">{reference}</span>{' '}
              <button
                type="button"
                class="btn"
                onClick={() => navigator.clipboard?.writeText(reference).then(() => setCopied(true), () => {})}
              >
                {copied ? 'Copiada' : 'Copiar'}
              </button>
            </p>
            <p class="muted">Guárdala: con ella encontramos tu reporte.</p>
          </>
        )}
        <div class="modal-actions">
          <button type="button" class="btn btn-primary" onClick={close}>
            Listo
          </button>
        </div>
      </Modal>
    );
  }

  return (
    <Modal size="md" onClose={close} labelledBy="feedback-title">
      <h2 id="feedback-title">{kind.title}</h2>
      <p class="muted">{kind.subtitle}</p>
      <div class="tabs" role="tablist" aria-label="Tipo de mensaje">
        {FEEDBACK_KINDS.map((k) => (
          <button key={k.type} type="button" role="tab" aria-selected={k.type === type} onClick={() => setType(k.type)}>
            {k.tab}
          </button>
        ))}
      </div>
      <label class="field">
        <strong>Tu mensaje</strong>
        <textarea rows={5} placeholder={kind.placeholder} value={message} onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
      </label>
      <label class="switch">
        <input
          type="checkbox"
          checked={attach}
          onChange={(e) => {
            setAttach((e.target as HTMLInputElement).checked);
            setPreview(null);
            setPreviewLoading(0);
          }}
        />
        <span>Adjuntar los datos de mi equipo y los últimos errores</span>
      </label>
      <p class="muted small">Antes de enviar se quitan las rutas, los nombres de archivo, las etiquetas y tu correo.</p>
      {attach && (
        <button type="button" class="btn btn-ghost" onClick={() => void togglePreview()}>
          {previewLoading ? 'Preparando…' : preview !== null ? 'Ocultar' : 'Ver qué se envía'}
        </button>
      )}
      {attach && preview !== null && (
        <pre class="preformatted" aria-label="Lo que se adjunta al reporte">
          {preview}
        </pre>
      )}
      <div class="modal-actions">
        <button type="button" class="btn btn-primary" disabled={!canSendFeedback(message, sending)} onClick={() => void send()}>
          {sending ? (
            <>
              <span class="spinner" style={{ width: '1rem', height: '1rem', borderWidth: '2px' }} aria-hidden="true" /> Enviando...
            </>
          ) : (
            kind.send
          )}
        </button>
      </div>
    </Modal>
  );
}

const TERMS = `Términos de uso de Zelto Key

1. Zelto Key se ofrece para preparar y ordenar tu música dentro de tu flujo de trabajo de DJ.
2. Tu música y tus bibliotecas se quedan en tu equipo; Zelto Key solo las lee, y escribe listas cuando tú lo pides.
3. Antes de escribir en la biblioteca de un programa DJ, Zelto Key guarda una copia de seguridad.
4. El software se entrega tal cual, sin garantías más allá de las que exige la ley.`;

function About() {
  const [terms, setTerms] = useState(false);
  return (
    <Modal size="md" onClose={() => setPopup(null)} labelledBy="about-title">
      <div class="strip" aria-hidden="true" />
      {terms ? (
        <>
          <button type="button" class="btn btn-ghost" onClick={() => setTerms(false)}>
            Volver
          </button>
          <h2 id="about-title">Términos de uso</h2>
          <pre class="preformatted">{TERMS}</pre>
        </>
      ) : (
        <>
          <img src="/logo.png" alt="" width="56" height="56" />
          <h2 id="about-title" class="visually-hidden">
            Acerca de Zelto Key
          </h2>
          <p class="muted">v{__APP_VERSION__}</p>
          <p class="row">
            <img src="/dorvik-logo-white.png" srcset="/dorvik-logo-white@2x.png 2x" alt="" height="20" /> by Dorvik
          </p>
          <p>
            <strong>El DJ Set Perfecto empieza aquí</strong>
          </p>
          <p>
            Zelto Key te ayuda a preparar tu música y tus sets dentro de tu workflow de DJ: se conecta a Serato, Rekordbox, VirtualDJ y djay Pro y ordena
            tus tracks en sets armónicos con su propio análisis de BPM, tonalidad y energía.
          </p>
          <h3>Por qué existe</h3>
          <p>
            Zelto Key nació de un problema real: el de un DJ que pasaba horas ordenando su música a mano antes de cada sesión. Lo que empezó como la
            solución a un problema personal, impulsado por pura pasión de DJ, se convirtió en proyecto al descubrir que muchísimos DJs peleaban contra el
            mismo problema.
          </p>
          <p class="row">
            <img src="/dorvik-logo-white.png" srcset="/dorvik-logo-white@2x.png 2x" alt="" height="20" /> by Dorvik
          </p>
          <div class="row">
            <button type="button" class="btn btn-ghost" onClick={() => void openUrl(MAKER_SITE).catch(() => {})}>
              Sitio web
            </button>
            <button
              type="button"
              class="btn btn-ghost"
              onClick={() => {
                patchSide({ feedbackType: 'help', feedbackMessage: '' });
                setPopup('suggestion');
              }}
            >
              Contacto
            </button>
            <button type="button" class="btn btn-ghost" onClick={() => void manualUpdateCheck()}>
              Buscar actualización
            </button>
            <button type="button" class="btn btn-ghost" onClick={() => setTerms(true)}>
              Términos
            </button>
          </div>
          <p class="muted small">
            © 2026 Dorvik. Todos los derechos reservados. Decodifica AAC/M4A y WMA con{' '}
            <a href={FFMPEG_SITE} onClick={(e) => { e.preventDefault(); void openUrl(FFMPEG_SITE).catch(() => {}); }} style={{ color: 'var(--info)' }}>
              FFmpeg
            </a>{' '}
            (LGPL v2.1)
          </p>
        </>
      )}
    </Modal>
  );
}

function UsageConsent() {
  const answer = (v: boolean) => {
    setUsageConsent(v);
    setPopup(null);
  };
  return (
    <Modal size="sm" closeOnOverlay={false} title="¿Nos ayudas a mejorar Zelto Key?">
      <p>Comparte estadísticas de uso anónimas para saber qué partes de la app se usan y mejorarlas. No incluyen tu música ni tus datos de acceso.</p>
      <p class="muted small">Puedes desactivarlo cuando quieras en Ajustes › Avanzado.</p>
      <div class="modal-actions">
        <button type="button" class="btn" onClick={() => answer(false)}>
          No, gracias
        </button>
        <button type="button" class="btn btn-primary" onClick={() => answer(true)}>
          Sí, compartir
        </button>
      </div>
    </Modal>
  );
}

function AnnouncementWindow() {
  const a = useApp((s) => s.announcement) as Announcement | null;
  const [imageFailed, setImageFailed] = useState(false);
  if (!a) return null;
  const seen = () => {
    markSeen(storageAdapter, a.id);
    setState({ announcement: null });
    setPopup(null);
  };
  return (
    <Modal size="md" onClose={seen} labelledBy="announcement-title">
      {a.image_url && !imageFailed ? (
        <img src={a.image_url} alt="" style={{ maxWidth: '100%', borderRadius: '8px' }} onError={() => setImageFailed(true)} />
      ) : (
        a.image_url && <span aria-hidden="true">★</span>
      )}
      <p class="eyebrow">Novedad de Zelto Key</p>
      <h2 id="announcement-title">{a.title}</h2>
      <p>{a.body}</p>
      <div class="modal-actions">
        {a.cta_label ? (
          <>
            <button type="button" class="btn" onClick={seen}>
              Ahora no
            </button>
            <button
              type="button"
              class="btn btn-primary"
              onClick={() => {
                seen();
                if (a.cta_url) openUrl(a.cta_url).catch(() => pushToast('error', 'No se pudo abrir el enlace.'));
              }}
            >
              {a.cta_label} ↗
            </button>
          </>
        ) : (
          <button type="button" class="btn btn-primary" onClick={seen}>
            Entendido
          </button>
        )}
      </div>
    </Modal>
  );
}

function UpdateNoticeWindow() {
  const n = useApp((s) => s.side.updateNotice);
  const side = useApp((s) => s.side);
  if (!n) return null;
  const store = side.channel === 'store';
  return (
    <div class="modal-overlay" style={{ zIndex: 70 }}>
      <div class="modal-panel modal-md" role="alertdialog" aria-modal="true" aria-labelledby="update-title">
        <div class="strip" aria-hidden="true" />
        <p class="eyebrow">Nueva actualización disponible</p>
        <h2 id="update-title">Zelto Key {n.latestVersion || n.minimumVersion}</h2>
        <p>
          {store
            ? 'Para seguir usando Zelto Key, actualízala desde Microsoft Store. Al terminar, vuelve a abrir la app.'
            : 'Para darte siempre la mejor experiencia, Zelto Key se mantiene en la última versión. Se descarga e instala sola y la app se reinicia al terminar.'}
        </p>
        <p class="muted">Tienes la versión {__APP_VERSION__}</p>
        {n.highlights.length > 0 && (
          <>
            <h3>Novedades</h3>
            <ul>
              {n.highlights.slice(0, 5).map((h) => (
                <li key={h}>{h}</li>
              ))}
            </ul>
          </>
        )}
        {side.updating ? (
          <>
            <div class="progress-bar" role="progressbar" aria-valuenow={side.updateProgress ?? undefined}>
              <span style={{ width: `${side.updateProgress ?? 30}%` }} />
            </div>
            <p role="status">{downloadText(side.updateProgress)}</p>
          </>
        ) : (
          <>
            {side.updateFailed && (
              <div class="warning-box" role="alert">
                <p>{INSTALL_FAILED_TEXT}</p>
                {side.updateFailReason && <p>{side.updateFailReason}</p>}
              </div>
            )}
            <div class="modal-actions">
              {!store && (
                <button type="button" class="btn" onClick={() => void openDownload()}>
                  Descargar manualmente
                </button>
              )}
              <button
                type="button"
                class="btn btn-primary"
                onClick={() => (store ? void openUrl(STORE_PAGE).catch(() => pushToast('error', 'No se pudo abrir Microsoft Store.')) : void installUpdate())}
              >
                {store ? 'Abrir Microsoft Store' : side.updateFailed ? 'Reintentar' : 'Actualizar ahora'}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

function WebInstallPrompt() {
  const removing = useApp((s) => s.side.removingWebInstall);
  return (
    <div class="modal-overlay" style={{ zIndex: 65 }}>
      <div class="modal-panel modal-md" role="alertdialog" aria-modal="true" aria-labelledby="webinstall-title">
        <h2 id="webinstall-title">Tienes Zelto Key instalado dos veces</h2>
        <p>También está la copia que descargaste de la web.</p>
        <p>Para que solo quede una, vamos a quitarla. Tus análisis y tus sets se quedan como están.</p>
        <p class="muted small">Zelto Key se cerrará un momento. Vuelve a abrirlo desde el menú Inicio cuando termine.</p>
        <div class="modal-actions">
          <button type="button" class="btn" disabled={removing} onClick={() => patchSide({ webInstall: null })}>
            Ahora no
          </button>
          <button type="button" class="btn btn-primary" disabled={removing} onClick={() => void removeWebInstall()}>
            Quitar la copia de la web
          </button>
        </div>
      </div>
    </div>
  );
}

const STORAGE_THEN =
  'Hasta entonces, tus ajustes y correcciones solo duran mientras Zelto Key siga abierto: se perderán al cerrarlo. ';

/**
 * The web view could not keep its data on disk: said until the DJ closes it.
 * A folder the rule refused comes as its code; any other cause comes in the
 * program's own words, shown as they are.
 */
function StorageNotice({ refusal }: { refusal: string }) {
  const text = appFolderText(refusal, STORAGE_THEN) ?? refusal;
  if (!text) return null;
  return (
    <div class="storage-notice" role="alert">
      <p>{text}</p>
      <button type="button" class="notice-close" aria-label="Cerrar aviso" onClick={() => patchSide({ storageRefusal: null })}>
        ×
      </button>
    </div>
  );
}

/** Notices above every screen, and the start-up popups in their order. */
export function GlobalNotices() {
  const s = useApp((st) => st);
  const notice = {
    inShell: !isDemoMode(),
    popupOpen: s.popup !== null,
    updateNoticeShown: s.side.updateNotice !== null,
    webInstallSettled: s.side.webInstallSettled,
    foundWebInstall: s.side.webInstall !== null,
    usageLoaded: s.side.usageLoaded,
    usageConsent: s.side.usageConsent,
    announcementPending: s.announcement !== null,
    announcementShown: s.side.announcementShown,
  };
  const usage = showsUsageQuestion(notice);
  const announce = showsAnnouncement(notice);
  useEffect(() => {
    if (usage) setPopup('usage-consent');
    else if (announce) {
      patchSide({ announcementShown: true });
      setPopup('announcement');
    }
  }, [usage, announce]);
  return (
    <>
      {s.side.storageRefusal && <StorageNotice refusal={s.side.storageRefusal} />}
      {showsWebInstallPrompt(notice) && <WebInstallPrompt />}
      <UpdateNoticeWindow />
      {!s.side.updateNotice && <AiNotice />}
    </>
  );
}


registerPopup('suggestion', Feedback);
registerPopup('about', About);
registerPopup('usage-consent', UsageConsent);
registerPopup('announcement', AnnouncementWindow);
