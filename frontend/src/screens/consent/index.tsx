// The popups of an analysis run: the consent for missing values and the
// notice of a DJ program that the connector policy blocks.
import { useState } from 'preact/hooks';
import { setPopup } from '../../app/actions';
import { analyze, cancelAnalysis, cancelAndChangeSource, confirmConsent } from '../../app/analysis';
import { registerPopup } from '../../app/registry';
import { useApp } from '../../app/store';
import { FIELD_NAMES, joinNames, type ConsentQuestion, type Field, type PairedBlock } from '../../state/analysisRun';
import { PROGRAM_NAMES, policyCopy, type ConnectorPolicy } from '../../state/connectors';
import { Modal } from '../../ui/Modal';
import { GUIDE } from '../landing/texts';

export const BLOCK_REASONS: Record<string, string> = {
  dependency_missing: 'Es un fallo nuestro: falta un componente de la app. Reintentar no lo arregla; lo corregimos en la próxima actualización.',
  permission_denied: 'Zelto no tiene permiso para leer tu biblioteca. Dale permiso de lectura a Zelto y vuelve a intentarlo.',
  unreadable: 'No pudimos abrir el archivo de tu biblioteca. Ábrela en tu programa para comprobar que funciona o usa otra fuente.',
  malformed: 'Tu biblioteca parece dañada o incompleta. Ábrela en tu programa para repararla o usa otra fuente.',
  unsupported_schema: 'Tu versión de este programa todavía no es compatible. Reintentar no lo arregla; lo corregimos en una próxima actualización.',
  unlock_failed: 'No pudimos desbloquear tu biblioteca de Rekordbox: falta su clave o la clave indicada no es la de esta biblioteca. La clave se lee, por este orden, de la variable de entorno ZELTO_REKORDBOX_KEY, de la primera línea del archivo que indique ZELTO_REKORDBOX_KEY_FILE o de la primera línea de ~/.config/zelto-key/rekordbox.key (de $XDG_CONFIG_HOME/zelto-key/rekordbox.key si XDG_CONFIG_HOME está definida). Pon allí la clave de tu biblioteca y vuelve a intentarlo.',
  changed_during_read: 'Tu biblioteca cambió mientras la leíamos. Cierra el programa y vuelve a intentarlo.',
  io_error: 'No pudimos comprobar tu biblioteca. Vuelve a intentarlo; si sigue fallando, usa otra fuente.',
  library_busy: 'Otro programa está usando tu biblioteca en este momento. Ciérralo y vuelve a intentarlo.',
};

export function blockReason(b: Pick<PairedBlock, 'state' | 'code'>, policy: ConnectorPolicy): string {
  if (b.state === 'empty') return 'Tu biblioteca está vacía.';
  if (b.state === 'not_found') return 'No encontramos tu biblioteca en este equipo.';
  const code = b.code ?? 'io_error';
  return policyCopy(code, policy) ?? BLOCK_REASONS[code] ?? BLOCK_REASONS.io_error;
}

const sourceLabel = (source: string) => GUIDE.choices.find(([v]) => v === source)?.[1] ?? source;

export function questionStatement(q: ConsentQuestion): string {
  return `${q.count} ${q.count === 1 ? 'archivo no tiene' : 'archivos no tienen'} ${FIELD_NAMES[q.field]} de ${sourceLabel(q.source)}.`;
}

export function questionPrompt(q: ConsentQuestion): string {
  return `¿Usar Zelto para ${q.count === 1 ? 'analizarlo' : 'analizarlos'}? ${
    q.count === 1 ? 'Si no, se descarta el track completo.' : 'Si no, se descartan los tracks completos.'
  }`;
}

export function blockedSummary(blocks: PairedBlock[], total: number): string {
  const names = joinNames(blocks.map((b) => PROGRAM_NAMES[b.brand]), ' ni ');
  const fields: string[] = [];
  const all = new Set(blocks.flatMap((b) => b.fields));
  if (all.has('bpm')) fields.push('el BPM');
  if (all.has('key')) fields.push('la tonalidad');
  return `Sin ${names}, Zelto tiene que escuchar ${total === 1 ? '1 tema' : `los ${total} temas`} para sacar ${joinNames(fields, ' y ')}. Puede tardar bastante.`;
}

function HoleConsent() {
  const prompt = useApp((s) => s.consentPrompt);
  const policy = useApp((s) => s.connectorPolicy.policy);
  const [choices, setChoices] = useState<Record<Field, boolean> | null>(null);
  if (!prompt) return null;
  const current = choices ?? prompt.choices;
  const blocks = prompt.blocks;
  const several = blocks.length > 1;
  const titleId = 'hole-consent-title';
  return (
    <Modal size="md" labelledBy={titleId} onClose={() => void cancelAnalysis()} closeOnOverlay={false} hideClose>
      {blocks.length > 0 ? (
        <h2 id={titleId}>{`No pudimos leer ${joinNames(blocks.map((b) => PROGRAM_NAMES[b.brand]), ' ni ')}`}</h2>
      ) : (
        <>
          <span class="badge" id={titleId}>
            Falta un dato
          </span>
          <p class="lead">Algunos archivos no tienen el dato de la fuente que elegiste. Si marcas No, se descartan.</p>
        </>
      )}
      <ul class="consent-items">
        {blocks.map((b) => (
          <li key={b.brand}>{`${several ? `${PROGRAM_NAMES[b.brand]}: ` : ''}${blockReason(b, policy)}`}</li>
        ))}
        {prompt.questions.map((q) => (
          <li key={q.field} class="consent-question">
            <p>
              <strong>{questionStatement(q)}</strong>
            </p>
            <p class="muted">{questionPrompt(q)}</p>
            <div class="row" role="group" aria-label={FIELD_NAMES[q.field]}>
              <button type="button" class="btn" aria-pressed={current[q.field]} onClick={() => setChoices({ ...current, [q.field]: true })}>
                Sí, usar Zelto
              </button>
              <button type="button" class="btn" aria-pressed={!current[q.field]} onClick={() => setChoices({ ...current, [q.field]: false })}>
                No, descartar track completo
              </button>
            </div>
          </li>
        ))}
      </ul>
      {blocks.length > 0 && prompt.summary.total > 0 && <p class="muted">{blockedSummary(blocks, prompt.summary.total)}</p>}
      <div class="modal-actions">
        <button type="button" class="btn btn-ghost" onClick={() => void cancelAnalysis()}>
          Cancelar
        </button>
        <button type="button" class="btn" onClick={() => void cancelAndChangeSource()}>
          {blocks.length > 0 ? 'Usar otra fuente' : 'Cambiar fuente'}
        </button>
        <button type="button" class="btn btn-primary" onClick={() => void confirmConsent(current)}>
          {blocks.length > 0 ? 'Analizar con Zelto' : 'Analizar'}
        </button>
      </div>
    </Modal>
  );
}

export function unavailableTitle(names: string[]): string {
  return names.length === 1 ? `${names[0]} no está disponible` : `${joinNames(names, ' y ')} no están disponibles`;
}

function ConnectorUnavailable() {
  const entries = useApp((s) => s.connectorEntries);
  const close = () => setPopup(null);
  const several = entries.length > 1;
  return (
    <Modal size="md" title={unavailableTitle(entries.map((e) => PROGRAM_NAMES[e.brand]))} onClose={close} closeOnOverlay={false} hideClose>
      {entries.map((e) => (
        <p key={e.brand}>{`${several ? `${PROGRAM_NAMES[e.brand]}: ` : ''}${e.text}`}</p>
      ))}
      <div class="modal-actions">
        <button type="button" class="btn btn-ghost" onClick={close}>
          Cancelar
        </button>
        <button type="button" class="btn" onClick={() => setPopup('source-guide')}>
          Usar otra fuente
        </button>
        <button
          type="button"
          class="btn btn-primary"
          onClick={() => {
            close();
            void analyze([...new Set(entries.flatMap((e) => e.fields))]);
          }}
        >
          Analizar con Zelto
        </button>
      </div>
    </Modal>
  );
}

registerPopup('hole-consent', HoleConsent);
registerPopup('connector-unavailable', ConnectorUnavailable);
