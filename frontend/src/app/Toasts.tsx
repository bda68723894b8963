import { dismissToast } from './actions';
import { useApp } from './store';
import { T } from '../texts/frame';

const ICON = { success: '✓', error: '✕', warning: '⚠', info: '⚠' } as const;

export function Toasts() {
  const toasts = useApp((s) => s.toasts);
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} class={`toast toast-${t.level}`}>
          <span class="toast-icon" aria-hidden="true">
            {ICON[t.level]}
          </span>
          <span class="toast-msg">{t.msg}</span>
          <button type="button" class="toast-close" aria-label={T.close} onClick={() => dismissToast(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
