// The three live previews of the configuration screen, one per order signal:
// reset to loading on every change, asked 350 ms after the last change, and
// only the latest reply of a slot applied.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, parseReply } from '../../bridge/invoke';
import { errorText } from '../../support/feedbackLogic';
import type { TrackLike } from '../../set/harmonic';
import { ORDER_SIGNALS, type OrderSignal, type PreviewResult, type SetConfig, type SetMode } from '../../set/setConfig';

export const PREVIEW_DELAY_MS = 350;

export interface Slot {
  loading: boolean;
  error: string | null;
  result: PreviewResult | null;
}

export type Slots = Record<OrderSignal, Slot>;

const idle = (): Slot => ({ loading: false, error: null, result: null });
const initialSlots = (): Slots => ({ energy: idle(), energy_dance: idle(), dance: idle() });

export function usePreviews(eligible: TrackLike[], mode: SetMode, config: SetConfig, active: OrderSignal[], trigger: unknown): Slots {
  const [slots, setSlots] = useState<Slots>(initialSlots);
  const counters = useRef<Record<OrderSignal, number>>({ energy: 0, energy_dance: 0, dance: 0 });
  const activeKey = active.join(',');

  useEffect(() => {
    const runFor = active.filter(() => eligible.length > 0);
    setSlots((prev) => {
      const next = { ...prev };
      for (const s of ORDER_SIGNALS) {
        if (!active.includes(s)) continue;
        next[s] = eligible.length > 0 ? { loading: true, error: null, result: null } : idle();
      }
      return next;
    });
    for (const s of runFor) counters.current[s] += 1;
    if (runFor.length === 0) return;
    const timer = setTimeout(() => {
      const tracksJson = JSON.stringify({ tracks: eligible });
      for (const signal of runFor) {
        const ticket = counters.current[signal];
        invoke('preview_set', { tracksJson, mode, config: { ...config, orderSignal: signal } })
          .then((reply) => {
            if (counters.current[signal] !== ticket) return;
            const result = parseReply<PreviewResult>(reply);
            setSlots((prev) => ({ ...prev, [signal]: { loading: false, error: null, result } }));
          })
          .catch((e) => {
            if (counters.current[signal] !== ticket) return;
            const text = errorText(e) || 'Error en la simulación';
            setSlots((prev) => ({ ...prev, [signal]: { loading: false, error: text, result: null } }));
          });
      }
    }, PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [trigger, mode, JSON.stringify(config), activeKey]);

  return slots;
}
