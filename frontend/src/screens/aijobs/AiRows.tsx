// The settings tab "Usar con IA": connect Claude or ChatGPT, and the help
// for any other app that takes MCP servers. A command this build does not
// carry yet shows its message as the row's note.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, parseReply } from '../../bridge/invoke';
import { Modal } from '../../ui/Modal';
import { errorText } from '../../support/feedbackLogic';

type Client = 'claude' | 'chatgpt';
const NAMES: Record<Client, string> = { claude: 'Claude', chatgpt: 'ChatGPT' };
const ADD: Record<Client, string> = {
  claude: 'Añade Zelto Key a Claude para escritorio.',
  chatgpt: 'Añade Zelto Key a ChatGPT para escritorio y a Codex (comparten la configuración).',
};
const INSTALL: Record<Client, string> = {
  claude: 'Instala Claude para escritorio para usarlo.',
  chatgpt: 'Instala ChatGPT para escritorio para usarlo.',
};

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    area.readOnly = true;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    if (!ok) throw new Error('copy_refused');
  }
}

function CopyButton({ label, text, disabled, onStatus }: { label: string; text: string; disabled: boolean; onStatus: (s: string) => void }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      class="btn"
      disabled={disabled}
      onClick={async () => {
        try {
          await copyText(text);
          setCopied(true);
          onStatus('Copiado');
          setTimeout(() => setCopied(false), 2000);
        } catch {
          onStatus('No se pudo copiar. Selecciona el texto y cópialo a mano.');
        }
      }}
    >
      {copied ? '✓ Copiado' : label}
    </button>
  );
}

export function AiRows() {
  const [states, setStates] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState('');
  const [success, setSuccess] = useState<Client | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  const [setup, setSetup] = useState<{ instructions: string; command: string; config: string } | null>(null);
  const [setupError, setSetupError] = useState<string | null>(null);
  const [copyStatus, setCopyStatus] = useState('');
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    invoke('ai_clients_connected')
      .then((r) => mounted.current && setStates((parseReply<Record<string, string>>(r) ?? {}) as Record<string, string>))
      .catch(() => {});
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!helpOpen || setup || setupError) return;
    invoke('ai_other_app_setup')
      .then((r) => {
        const v = parseReply<{ instructions?: unknown; command?: unknown; config?: unknown }>(r);
        if (typeof v?.instructions === 'string' && typeof v.command === 'string' && typeof v.config === 'string') {
          setSetup({ instructions: v.instructions, command: v.command, config: v.config });
        }
      })
      .catch((e) => setSetupError(errorText(e)));
  }, [helpOpen]);

  const connect = async (client: Client) => {
    setNote('');
    setBusy(true);
    try {
      const reply = parseReply<{ client_installed?: unknown }>(await invoke('connect_ai_client', { client }));
      if (reply && reply.client_installed === false) {
        setNote(`Configurado para ${NAMES[client]}. ${INSTALL[client]}`);
        setStates((s) => ({ ...s, [client]: 'configured' }));
      } else {
        setNote(`Conectado con ${NAMES[client]}. Reinicia Claude/ChatGPT para usarlo.`);
        setStates((s) => ({ ...s, [client]: 'connected' }));
        setSuccess(client);
      }
    } catch (e) {
      setNote(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      {(['claude', 'chatgpt'] as Client[]).map((c) => {
        const state = states[c];
        const label = state === 'connected' ? '✓ Conectado' : state === 'configured' ? 'Configurado' : `Conectar con ${NAMES[c]}`;
        const tip = state === 'connected' ? `Volver a conectar con ${NAMES[c]}` : state === 'configured' ? `Volver a configurar ${NAMES[c]}` : undefined;
        return (
          <div class="setting-row" key={c}>
            <div>
              <strong>Conectar con {NAMES[c]}</strong>
              <p class="muted small">{state === 'configured' ? INSTALL[c] : ADD[c]}</p>
            </div>
            <button type="button" class="btn" disabled={busy} title={tip} onClick={() => void connect(c)}>
              {label}
            </button>
          </div>
        );
      })}
      {note && (
        <p class="hint-box" role="status">
          {note}
        </p>
      )}
      <div class="setting-row">
        <div>
          <strong>Otra app de IA</strong>
          <p class="muted small">OpenCode, Cursor, LM Studio, Kimi o cualquier app que acepte «servidores MCP» en tu PC.</p>
        </div>
        <button type="button" class="btn" aria-expanded={helpOpen} onClick={() => setHelpOpen(!helpOpen)}>
          {helpOpen ? 'Ver cómo ▴' : 'Ver cómo ▾'}
        </button>
      </div>
      {helpOpen && (
        <div class="step">
          {setupError && <p class="warning-box">{setupError}</p>}
          <h3>La forma fácil</h3>
          <p>Copia estas instrucciones y pégaselas a tu IA: ya llevan la ubicación de Zelto Key en tu PC. Si tu IA puede configurarse sola, lo hará; si no, te dirá dónde pegarlo.</p>
          <CopyButton label="Copiar instrucciones para tu IA" text={setup?.instructions ?? ''} disabled={!setup} onStatus={setCopyStatus} />
          <p>O hazlo tú:</p>
          <ol>
            <li>Abre tu app de IA y busca Añadir servidor MCP (tipo local). Ponle de nombre zelto-key.</li>
            <li>
              Pega este comando: <span class="code">{setup?.command ?? '…'}</span>{' '}
              <CopyButton label="Copiar" text={setup?.command ?? ''} disabled={!setup} onStatus={setCopyStatus} />
            </li>
            <li>Reinicia tu app de IA y pídele: «Arma un set con mi carpeta de música».</li>
          </ol>
          <p>¿Tu app pide un archivo de configuración?</p>
          <CopyButton label="Copiar configuración" text={setup?.config ?? ''} disabled={!setup} onStatus={setCopyStatus} />
          <p class="muted small">Las IA que solo están en el navegador (la web de Grok o Kimi) no pueden usar Zelto Key.</p>
          <p class="visually-hidden" role="status">
            {copyStatus}
          </p>
          {copyStatus && copyStatus !== 'Copiado' && <p class="warning-box">{copyStatus}</p>}
        </div>
      )}
      <p class="muted small">La IA recibe tus canciones con su tonalidad, BPM y energía. El género no se detecta del audio: sale del nombre de la carpeta o de la playlist.</p>
      {success && (
        <Modal size="sm" onClose={() => setSuccess(null)} title={`¡Conectado con ${NAMES[success]}!`}>
          <p>Ya puedes pedirle sets a {NAMES[success]}.</p>
          <p class="muted">Cierra {NAMES[success]} del todo y vuelve a abrirlo.</p>
          <div class="modal-actions">
            <button type="button" class="btn btn-primary" onClick={() => setSuccess(null)}>
              ¡Vamos!
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}
