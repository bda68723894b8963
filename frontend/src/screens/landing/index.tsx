import { registerScreen } from '../../app/registry';
import { Header } from '../../app/Header';

function Landing() {
  return (
    <>
      <Header step="library" />
      <main class="screen">
        <h1 data-workflow-heading tabIndex={-1}>Zelto Key</h1>
      </main>
    </>
  );
}

registerScreen('landing', Landing);
