import { registerScreen } from '../../app/registry';
import { ProgressScreen } from './ProgressScreen';

registerScreen('progress', () => <ProgressScreen />);

export { ProgressScreen };
