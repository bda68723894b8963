// The top row of the set configuration (the analysis results and the BPM
// review). The full configuration screen embeds the two entries; until it is
// registered, this screen shows them on their own.
import { Header } from '../../app/Header';
import { registerFallbackScreen } from '../../app/registry';
import { BpmReviewEntry } from '../bpm-review';
import { ResultsEntry } from '../results';

export function ConfigureTopRow() {
  return (
    <div class="entry-row">
      <ResultsEntry />
      <BpmReviewEntry />
    </div>
  );
}

registerFallbackScreen('configure', () => (
  <>
    <Header step="configure" />
    <main class="screen">
      <h1 data-workflow-heading tabIndex={-1}>
        Configura el set
      </h1>
      <ConfigureTopRow />
    </main>
  </>
));
