// Reference codes of the last failed analysis or export: fetched whenever a
// failure message is set, kept only while that message is still the one shown.
import { invoke } from '../../bridge/invoke';
import { getState } from '../../app/store';
import { isReferenceCode } from '../../support/feedbackLogic';
import { patchSide } from '../../set/sideActions';

export function setFailureMessage(kind: 'analysis' | 'export', message: string | null): void {
  patchSide((s) => ({ failureCodes: { ...s.failureCodes, [kind]: message ? { message, code: null } : undefined } }));
  if (!message) return;
  invoke('last_failed_job_code', { kind })
    .then((reply) => {
      const current = getState().side.failureCodes[kind];
      if (isReferenceCode(reply) && current?.message === message) {
        patchSide((s) => ({ failureCodes: { ...s.failureCodes, [kind]: { message, code: reply } } }));
      }
    })
    .catch(() => {});
}

/** The code part a failure notice shows while its message is the one the code belongs to. */
export function codeFor(kind: 'analysis' | 'export', message: string | null): string | null {
  const c = getState().side.failureCodes[kind];
  return c && message !== null && c.message === message ? c.code : null;
}
