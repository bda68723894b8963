// The collapsible side panel: from 1,200 px wide a toggle with the panel
// beside the content; narrower, a button that opens the same content in a
// dialog closed by "Cerrar".
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Modal } from './Modal';

export const SIDE_PANEL_MIN_WIDTH = 1200;

function useWide(): boolean {
  const [wide, setWide] = useState(() => typeof window === 'undefined' || window.innerWidth >= SIDE_PANEL_MIN_WIDTH);
  useEffect(() => {
    const onResize = () => setWide(window.innerWidth >= SIDE_PANEL_MIN_WIDTH);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return wide;
}

export function SidePanel({ title, children }: { title: string; children: ComponentChildren }) {
  const wide = useWide();
  const [open, setOpen] = useState(true);
  const [dialog, setDialog] = useState(false);
  if (wide) {
    return (
      <aside class={`side-panel${open ? ' open' : ''}`} aria-label={title}>
        <button type="button" class="btn btn-ghost side-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {title} {open ? '▸' : '◂'}
        </button>
        {open && <div class="side-content">{children}</div>}
      </aside>
    );
  }
  return (
    <>
      <button type="button" class="btn side-open" onClick={() => setDialog(true)}>
        {title}
      </button>
      {dialog && (
        <Modal title={title} size="md" onClose={() => setDialog(false)}>
          <div class="side-content">{children}</div>
          <div class="modal-actions">
            <button type="button" class="btn" onClick={() => setDialog(false)}>
              Cerrar
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}
