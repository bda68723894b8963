// The frame of the main page: picks the screen by the workflow rules, shows
// the open popup and the toasts, and moves focus to a new screen's heading.
import { Component, type ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { reportRenderError } from '../bridge/diagnostics';
import { popupComponent, screenComponent } from './registry';
import { chooseScreen } from './screenChoice';
import { useApp } from './store';
import { Toasts } from './Toasts';
import { modalOpen } from '../ui/Modal';
import { GlobalNotices } from '../screens/support';

class RenderGuard extends Component<{ children: ComponentChildren }, { failed: boolean }> {
  state = { failed: false };
  componentDidCatch(error: unknown) {
    reportRenderError(error);
    this.setState({ failed: true });
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

/** Moves focus to the screen's main heading (marked data-workflow-heading). */
export function focusWorkflowHeading(): void {
  const h = document.querySelector<HTMLElement>('[data-workflow-heading]');
  h?.focus();
}

export function App() {
  const screen = useApp((s) =>
    chooseScreen({
      aiJobScreen: s.aiJobScreen,
      stage: s.stage,
      folder: s.folder,
      hasWorkingSet: s.workingSet.present || s.tracks.length > 0,
      analyzedTrackCount: s.analyzedTracks.length,
      genreGuideOpen: s.popup === 'genre',
      configureDismissed: s.configureDismissed,
    }),
  );
  const popup = useApp((s) => s.popup);

  useEffect(() => {
    if (!screen) console.warn('[App] unexpected render state');
    if (popup || modalOpen() || document.querySelector('dialog[open]')) return;
    focusWorkflowHeading();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [screen]);

  const Screen = screen ? screenComponent(screen) : undefined;
  const Popup = popup ? popupComponent(popup) : undefined;
  return (
    <RenderGuard>
      <div class="app">{Screen && <Screen />}</div>
      {Popup && <Popup />}
      <GlobalNotices />
      <Toasts />
    </RenderGuard>
  );
}
