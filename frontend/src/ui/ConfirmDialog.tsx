// A native modal dialog that asks one question: a title, a description, a
// cancel button and the confirming button. Escape cancels; focus returns to
// the element that had it when the dialog opened.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export interface ConfirmDialogProps {
  title: string;
  description?: ComponentChildren;
  cancelLabel?: string;
  confirmLabel?: string;
  onCancel: () => void;
  onConfirm?: () => void;
  children?: ComponentChildren;
}

export function ConfirmDialog({ title, description, cancelLabel = 'Cancelar', confirmLabel, onCancel, onConfirm, children }: ConfirmDialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    const previous = document.activeElement as HTMLElement | null;
    if (d && !d.open) {
      if (typeof d.showModal === 'function') d.showModal();
      else d.setAttribute('open', '');
    }
    d?.querySelector<HTMLElement>('button')?.focus();
    return () => {
      if (previous && previous.isConnected && !previous.closest('dialog:not([open])')) previous.focus();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      class="dialog"
      aria-labelledby="confirm-title"
      onCancel={(e) => {
        e.preventDefault();
        onCancel();
      }}
    >
      <h2 id="confirm-title">{title}</h2>
      {description && <p class="muted">{description}</p>}
      {children}
      <div class="modal-actions">
        <button type="button" class="btn" onClick={onCancel}>
          {onConfirm ? cancelLabel : 'Cerrar'}
        </button>
        {onConfirm && confirmLabel && (
          <button type="button" class="btn btn-primary" onClick={onConfirm}>
            {confirmLabel}
          </button>
        )}
      </div>
    </dialog>
  );
}
