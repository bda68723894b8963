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

/** What the previews are computed for: the tracks (by identity), the mode, the configuration and the active slots. */
export interface PreviewInputs {
  tracks: unknown;
  mode: SetMode;
  config: string;
  active: string;
}

/** The slots with the inputs they were last reset for. */
export interface HeldSlots {
  inputs: PreviewInputs | null;
  slots: Slots;
}

const idle = (): Slot => ({ loading: false, error: null, result: null });
const initialSlots = (): Slots => ({ energy: idle(), energy_dance: idle(), dance: idle() });

const sameInputs = (a: PreviewInputs | null, b: PreviewInputs): boolean =>
  a !== null && a.tracks === b.tracks && a.mode === b.mode && a.config === b.config && a.active === b.active;

/** Every active slot loading (idle without eligible tracks); the others as they were. */
export function resetActive(slots: Slots, active: OrderSignal[], hasEligible: boolean): Slots {
  const next = { ...slots };
  for (const s of ORDER_SIGNALS) if (active.includes(s)) next[s] = hasEligible ? { loading: true, error: null, result: null } : idle();
  return next;
}

/**
 * The slots as they stand for `inputs`. Replies held for other inputs (the
 * tracks before a BPM correction, another mode or configuration) describe
 * another set: from the first render with the new inputs the active slots
 * read as loading, before the reset of the effect is seen, so that nothing
 * (the recommendation, the overlay, "Generar set") acts on them.
 */
export function slotsFor(held: HeldSlots, inputs: PreviewInputs, active: OrderSignal[], hasEligible: boolean): Slots {
  return sameInputs(held.inputs, inputs) ? held.slots : resetActive(held.slots, active, hasEligible);
}

export function usePreviews(eligible: TrackLike[], mode: SetMode, config: SetConfig, active: OrderSignal[], trigger: unknown): Slots {
  const [held, setHeld] = useState<HeldSlots>(() => ({ inputs: null, slots: initialSlots() }));
  const counters = useRef<Record<OrderSignal, number>>({ energy: 0, energy_dance: 0, dance: 0 });
  const inputs: PreviewInputs = { tracks: trigger, mode, config: JSON.stringify(config), active: active.join(',') };

  useEffect(() => {
    const runFor = eligible.length > 0 ? active : [];
    setHeld((prev) => ({ inputs, slots: resetActive(prev.slots, active, eligible.length > 0) }));
    for (const s of runFor) counters.current[s] += 1;
    if (runFor.length === 0) return;
    const timer = setTimeout(() => {
      const tracksJson = JSON.stringify({ tracks: eligible });
      for (const signal of runFor) {
        const ticket = counters.current[signal];
        const settle = (slot: Slot) => {
          if (counters.current[signal] !== ticket) return;
          setHeld((prev) => ({ ...prev, slots: { ...prev.slots, [signal]: slot } }));
        };
        invoke('preview_set', { tracksJson, mode, config: { ...config, orderSignal: signal } })
          .then((reply) => settle({ loading: false, error: null, result: parseReply<PreviewResult>(reply) }))
          .catch((e) => settle({ loading: false, error: errorText(e) || 'Error en la simulación', result: null }));
      }
    }, PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [trigger, mode, inputs.config, inputs.active]);

  return slotsFor(held, inputs, active, eligible.length > 0);
}
