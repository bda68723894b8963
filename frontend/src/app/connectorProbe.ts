// Probing the DJ programs' libraries for the chosen music, and reading the
// connector policy once per page load.
import { invoke, parseReply } from '../bridge/invoke';
import { BRANDS, allStatuses, checkingStatus, errorStatus, logProbeResults, parsePolicyAnswer, parseProbe } from '../state/connectors';
import { setState } from './store';

let generation = 0;
let shownGeneration = 0;

export async function probeConnectors(folder: string | null, recursive: boolean, paths?: string[]): Promise<void> {
  const gen = ++generation;
  if (!folder) {
    if (gen > shownGeneration) {
      shownGeneration = gen;
      setState({ connectorStatuses: {} });
    }
    return;
  }
  setState({ connectorStatuses: allStatuses(checkingStatus) });
  let statuses = null;
  try {
    const args: Record<string, unknown> = { folder, recursive, brands: [...BRANDS] };
    if (paths) args.paths = paths;
    const answer = await invoke('probe_dj_connectors', args);
    statuses = parseProbe(answer);
    if (statuses) logProbeResults(answer);
  } catch {
    statuses = null;
  }
  if (gen < shownGeneration) return;
  shownGeneration = gen;
  setState({ connectorStatuses: statuses ?? allStatuses(errorStatus) });
}

export async function loadConnectorPolicy(): Promise<void> {
  try {
    setState({ connectorPolicy: parsePolicyAnswer(parseReply(await invoke('get_connector_policy'))) });
  } catch {
    /* the empty policy stays */
  }
}
