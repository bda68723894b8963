export type Answers = Record<string, { status: number; body?: unknown }>;

/** `null` answers: a service that is down (its port refuses connections). */
export function loopbackService(answers: Answers | null): Promise<{ base: string; asked: string[]; close: () => Promise<void> }>;
