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
import { checkCliPath, loadStoredState, signalAppReady, tellWhenStorageLosesWrites } from './app/startup';
import { loadStoredCorrections } from './app/corrections';
import { loadConnectorPolicy } from './app/connectorProbe';
import { setAnalysisMounted } from './app/analysis';
import { getState, setState } from './app/store';
import { invoke } from './bridge/invoke';
import { setPopup } from './app/actions';
import { sourceGuideDue } from './app/guides';
import { installDemoHook } from './demo/hook';
import './screens';
import { followCorrectionsInWorkingSet, loadSetSide } from './set/sideActions';
import { startSetSide } from './screens/support/actions';
import { loadHistory } from './set/exportLogic';

function Root() {
  useEffect(() => {
    const removeHook = isDemoMode() ? installDemoHook() : undefined;
    setAnalysisMounted(true);
    void loadConnectorPolicy();
    void checkCliPath().finally(signalAppReady);
    void startSetSide();
    const guide = !isDemoMode() ? setTimeout(() => sourceGuideDue() && !getState().popup && setPopup('source-guide'), 300) : undefined;
    return () => {
      removeHook?.();
      clearTimeout(guide);
      setAnalysisMounted(false);
      setState((s) => ({ runEpoch: s.runEpoch + 1 }));
      if (getState().currentOperation) invoke('cancel_analysis').catch(() => {});
    };
  }, []);
  return <App />;
}

installGlobalErrorCapture(window);
tellWhenStorageLosesWrites();
loadStoredState();
loadSetSide(loadHistory);
loadStoredCorrections();
followCorrectionsInWorkingSet();
render(<Root />, document.getElementById('app') as HTMLElement);
