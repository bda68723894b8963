// The native modal dialog: title, optional description, a cancel or close
// button; Escape closes; focus returns where it was when the top dialog
// closes (else to the next open dialog's first button or the heading).
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export interface DialogProps {
  title: string;
  description?: ComponentChildren;
  onClose: () => void;
  closeLabel?: string;
  cancel?: boolean;
  size?: 'md' | 'lg' | 'xl';
  children?: ComponentChildren;
}

function restoreFocus(previous: Element | null): void {
  const usable =
    previous instanceof HTMLElement &&
    previous.isConnected &&
    !previous.closest('[hidden]') &&
    !(previous.closest('dialog') && !previous.closest('dialog')!.open);
  if (usable) {
    (previous as HTMLElement).focus();
    return;
  }
  const open = [...document.querySelectorAll<HTMLDialogElement>('dialog[open]')].pop();
  const button = open?.querySelector<HTMLElement>('button');
  if (button) button.focus();
  else document.querySelector<HTMLElement>('[data-workflow-heading]')?.focus();
}

let dialogIds = 0;

export function Dialog({ title, description, onClose, closeLabel, cancel, size = 'lg', children }: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const id = useRef(`dialog-${++dialogIds}`);

  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    const previous = document.activeElement;
    if (!d.open) d.showModal?.();
    const onCancel = (e: Event) => {
      e.preventDefault();
      closeRef.current();
    };
    d.addEventListener('cancel', onCancel);
    return () => {
      d.removeEventListener('cancel', onCancel);
      if (d.open) d.close();
      restoreFocus(previous);
    };
  }, []);

  return (
    <dialog ref={ref} class={`dialog dialog-${size}`} aria-labelledby={`${id.current}-title`}>
      <div class="dialog-head">
        <h2 id={`${id.current}-title`}>{title}</h2>
        <button type="button" class="btn btn-ghost" onClick={onClose}>
          {cancel ? closeLabel ?? 'Cancelar' : closeLabel ?? 'Cerrar'}
        </button>
      </div>
      {description && <p class="muted">{description}</p>}
      {children}
    </dialog>
  );
}
