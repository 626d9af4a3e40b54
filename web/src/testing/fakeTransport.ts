/*
 * A recording stand-in for the bridge's transport, for component tests.
 *
 * Every command call is recorded and stays pending until the test answers it (`resolve`,
 * `reject`), or is answered at once by a rule set with `answer`. Subscriptions are recorded
 * too; `emit` hands a payload to the live ones. With `deferListen`, subscriptions stay pending
 * until `settleListens`, for views that go away before they are answered.
 */

import type { Transport, UnlistenFn } from "../bridge";

export type Call = {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  settled: boolean;
};

type Rule = (args: Record<string, unknown>) => unknown;

type Subscription = { event: string; fn: (payload: unknown) => void; live: boolean; ended: boolean };

export class FakeTransport implements Transport {
  /** Every command call in order, answered or not. */
  readonly calls: Call[] = [];
  /** Every subscription in order, with whether it is live and whether its end function ran. */
  readonly subscriptions: Subscription[] = [];

  private readonly rules = new Map<string, Rule>();
  private readonly pendingListens: Array<() => void> = [];

  constructor(private readonly options: { deferListen?: boolean } = {}) {}

  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const call: Call = {
        cmd,
        args,
        settled: false,
        resolve: (v) => {
          call.settled = true;
          resolve(v as T);
        },
        reject: (e) => {
          call.settled = true;
          reject(e);
        },
      };
      this.calls.push(call);
      const rule = this.rules.get(cmd);
      if (rule) {
        try {
          call.resolve(rule(args));
        } catch (e) {
          call.reject(e);
        }
      }
    });
  }

  listen<T>(event: string, fn: (payload: T) => void): Promise<UnlistenFn> {
    const sub: Subscription = { event, fn: fn as (p: unknown) => void, live: true, ended: false };
    this.subscriptions.push(sub);
    const end: UnlistenFn = () => {
      sub.live = false;
      sub.ended = true;
    };
    if (!this.options.deferListen) return Promise.resolve(end);
    return new Promise((resolve) => this.pendingListens.push(() => resolve(end)));
  }

  /** Answers every later call of `cmd` at once: with `rule(args)`, or a rejection when it throws. */
  answer(cmd: string, rule: Rule | { value: unknown }): this {
    this.rules.set(cmd, typeof rule === "function" ? rule : () => rule.value);
    return this;
  }

  /** The calls of one command, in order. */
  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** The oldest unanswered call of `cmd`; throws when there is none. */
  pending(cmd: string): Call {
    const call = this.calls.find((c) => c.cmd === cmd && !c.settled);
    if (!call) throw new Error(`no pending call of ${cmd}`);
    return call;
  }

  resolve(cmd: string, value: unknown): void {
    this.pending(cmd).resolve(value);
  }

  reject(cmd: string, error: unknown): void {
    this.pending(cmd).reject(error);
  }

  /** Answers the subscriptions that `deferListen` held back. */
  settleListens(): void {
    for (const settle of this.pendingListens.splice(0)) settle();
  }

  /** Hands `payload` to every live subscription of `event`. */
  emit(event: string, payload: unknown): void {
    for (const s of this.subscriptions) if (s.live && s.event === event) s.fn(payload);
  }

  /** The live subscriptions of `event` (or of all events). */
  live(event?: string): Subscription[] {
    return this.subscriptions.filter((s) => s.live && (event === undefined || s.event === event));
  }
}
