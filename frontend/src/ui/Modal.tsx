// Modal primitives: the overlay modal (a stack; only the top one takes keys;
// focus is trapped inside and returns to where it was on closing) and the
// native dialog.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export type ModalSize = 'sm' | 'md' | 'lg' | 'xl';

const stack: HTMLElement[] = [];

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.tabIndex !== -1 || el.matches('button, a, input, select, textarea'));
}

export interface ModalProps {
  title?: ComponentChildren;
  labelledBy?: string;
  size?: ModalSize;
  onClose?: () => void;
  closeOnOverlay?: boolean;
  hideClose?: boolean;
  /** The close button's label (read out; the button shows ×). */
  closeLabel?: string;
  className?: string;
  children: ComponentChildren;
}

export function Modal({ title, labelledBy, size = 'md', onClose, closeOnOverlay = true, hideClose, closeLabel = 'Cerrar', className, children }: ModalProps) {
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const el = panel.current;
    if (!el) return;
    const previous = document.activeElement as HTMLElement | null;
    stack.push(el);
    if (!el.contains(document.activeElement)) el.focus();
    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] !== el) return;
      if (e.key === 'Escape') {
        if (closeRef.current) {
          e.preventDefault();
          closeRef.current();
        }
        return;
      }
      if (e.key !== 'Tab') return;
      const items = focusableIn(el);
      if (items.length === 0) {
        e.preventDefault();
        el.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      if (e.shiftKey && (active === first || !el.contains(active))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || !el.contains(active))) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      const i = stack.indexOf(el);
      if (i >= 0) stack.splice(i, 1);
      if (previous && previous.isConnected) previous.focus();
    };
  }, []);

  const titleId = labelledBy ?? (title ? 'modal-title' : undefined);
  return (
    <div
      class="modal-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && closeOnOverlay && onClose) onClose();
      }}
    >
      <div
        ref={panel}
        class={`modal-panel modal-${size}${className ? ` ${className}` : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        {onClose && !hideClose && (
          <button type="button" class="modal-close" aria-label={closeLabel} onClick={onClose}>
            ×
          </button>
        )}
        {title && (
          <h2 id={titleId} class="modal-title">
            {title}
          </h2>
        )}
        {children}
      </div>
    </div>
  );
}

export function modalOpen(): boolean {
  return stack.length > 0;
}
