// The problem report window's rules: report types, when sending is allowed,
// the preview text, the failure toasts, and the reference codes of failures.

export type FeedbackType = 'suggestion' | 'bug' | 'help';

export interface FeedbackKind {
  type: FeedbackType;
  tab: string;
  title: string;
  subtitle: string;
  placeholder: string;
  send: string;
}

export const FEEDBACK_KINDS: FeedbackKind[] = [
  { type: 'suggestion', tab: 'Sugerencia', title: 'Enviar sugerencia', subtitle: 'Tu idea puede ser lo próximo que llegue a Zelto Key.', placeholder: 'Me gustaría que Zelto Key tuviera...', send: 'Enviar sugerencia' },
  { type: 'bug', tab: 'Problema', title: 'Reportar un problema', subtitle: 'Cuéntanos qué pasó para poder arreglarlo.', placeholder: 'Cuando intento... pasa que...', send: 'Enviar reporte' },
  { type: 'help', tab: 'Ayuda', title: 'Contactar soporte', subtitle: 'Te respondemos por correo con la referencia de tu mensaje.', placeholder: 'Necesito ayuda con...', send: 'Enviar mensaje' },
];

export const MIN_MESSAGE_CHARS = 10;
export const MAX_MESSAGE_BYTES = 5000;

export function canSendFeedback(message: string, sending: boolean): boolean {
  const trimmed = message.trim();
  return !sending && trimmed.length >= MIN_MESSAGE_CHARS && new TextEncoder().encode(trimmed).length <= MAX_MESSAGE_BYTES;
}

const FAILURE_TOASTS: Record<string, string> = {
  empty_message: 'El mensaje no puede estar vacío.',
  invalid_type: 'Tipo de mensaje inválido.',
  message_too_long: 'El mensaje es demasiado largo. Acórtalo un poco.',
  payload_too_large: 'El mensaje es demasiado largo. Acórtalo un poco.',
  rate_limited: 'Has enviado varios mensajes seguidos. Espera un rato e inténtalo de nuevo.',
  network: 'No pudimos conectar. Revisa tu conexión e inténtalo de nuevo.',
};

export const errorText = (e: unknown): string =>
  typeof e === 'string' ? e : e instanceof Error ? e.message : e === undefined || e === null ? '' : String(e);

/** The toast for a failed send, chosen by the exact failure text. */
export const feedbackFailureToast = (e: unknown): string =>
  FAILURE_TOASTS[errorText(e)] ?? 'No pudimos enviar tu mensaje. Inténtalo de nuevo en un momento.';

export function previewText(reply: unknown): string {
  const r = (reply && typeof reply === 'object' ? reply : {}) as { recent_errors?: unknown; system_report?: unknown };
  const errors = typeof r.recent_errors === 'string' && r.recent_errors !== '' ? r.recent_errors : 'Ninguno';
  const report = r.system_report && typeof r.system_report === 'object' ? JSON.stringify(r.system_report, null, 2) : 'No se adjuntan';
  return `Últimos errores:\n${errors}\n\nDatos del equipo y de la instalación:\n${report}`;
}

/** A reference code is exactly eight capital letters or digits. */
export const isReferenceCode = (v: unknown): v is string => typeof v === 'string' && /^[A-Z0-9]{8}$/.test(v);

/** The report's first text; `what` is "el análisis" or "la exportación". */
export function reportPrefill(what: string, code: string | null): string {
  return `Falló ${what}${code ? ` (código ${code})` : ''}.\n\nQué estaba haciendo: `;
}
