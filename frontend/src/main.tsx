import '@fontsource/rajdhani/latin-400.css';
import '@fontsource/rajdhani/latin-500.css';
import '@fontsource/rajdhani/latin-600.css';
import '@fontsource/rajdhani/latin-700.css';
import './styles/main.css';
import { render } from 'preact';
import { useEffect } from 'preact/hooks';
import { installGlobalErrorCapture } from './bridge/diagnostics';
import { isDemoMode } from './bridge/invoke';
import { App } from './app/App';
import { checkCliPath, loadStoredState, signalAppReady } from './app/startup';
import { installDemoHook } from './demo/hook';
import './screens';
import { loadSetSide } from './set/sideActions';
import { startSetSide } from './screens/support/actions';
import { loadHistory } from './set/exportLogic';

function Root() {
  useEffect(() => {
    const removeHook = isDemoMode() ? installDemoHook() : undefined;
    void checkCliPath().finally(signalAppReady);
    void startSetSide();
    return () => removeHook?.();
  }, []);
  return <App />;
}

installGlobalErrorCapture(window);
loadStoredState();
loadSetSide(loadHistory);
render(<Root />, document.getElementById('app') as HTMLElement);
