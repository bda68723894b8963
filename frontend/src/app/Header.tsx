import { setPopup } from './actions';
import { useApp } from './store';
import { normalizeDjName } from '../state/settings';
import { T } from '../texts/frame';

export type HeaderStep = 'library' | 'configure' | 'set';

const STEPS: Array<[HeaderStep, string]> = [
  ['library', T.stepLibrary],
  ['configure', T.stepConfigure],
  ['set', T.stepSet],
];

export function Header({ step }: { step: HeaderStep }) {
  const name = useApp((s) => normalizeDjName(s.settings.djDisplayName));
  return (
    <header class="app-header">
      <div class="brand">
        <img class="brand-logo" src="/logo.png" alt="" width="40" height="40" />
        <div class="brand-text">
          <span class="kicker">{T.kicker}</span>
          <span class="product">
            {T.product} <span class="version">v{__APP_VERSION__}</span>
          </span>
        </div>
      </div>
      <ol class="steps" aria-label={T.stepsLabel}>
        {STEPS.map(([id, label]) => (
          <li key={id} class={id === step ? 'step current' : 'step'} aria-current={id === step ? 'step' : undefined}>
            {label}
          </li>
        ))}
      </ol>
      <div class="header-actions">
        {name && (
          <span class="dj-badge" title={`${T.djSession}${name}`}>
            {name}
          </span>
        )}
        <button type="button" class="btn btn-ghost" title={T.settings} onClick={() => setPopup('settings')}>
          {T.settings}
        </button>
      </div>
    </header>
  );
}
