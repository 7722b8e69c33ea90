// After the countdown ran out on the page, the exam ends on the other side
// within seconds (the timekeeper submits it); the screen asks every 2 s
// until it has, or until the other side still gives time (the runner's
// onTimeResumed). One round of asking at a time: a time-up after a resumed
// one starts afresh, and the old round's late answer is not acted on.

import type { Life } from "./dom";

export const TIME_UP_POLL_MS = 2000;

export class TimeUpPoll {
  private active = false;
  private round = 0;

  /**
   * `ask` asks once and calls `again` when it should be asked once more;
   * `over` says the screen is done with the exam (nothing more is asked).
   */
  constructor(
    private readonly life: Life,
    private readonly ask: (again: () => void) => void,
    private readonly over: () => boolean,
  ) {}

  /** The countdown reached zero (the runner's onTimeUp). */
  start(): void {
    if (this.active) return;
    this.active = true;
    this.step(++this.round);
  }

  /** The other side gave time back (the runner's onTimeResumed). */
  stop(): void {
    this.active = false;
  }

  private step(round: number): void {
    if (this.over() || !this.life.alive || !this.active || round !== this.round) return;
    this.ask(() => {
      if (this.active && round === this.round) this.life.after(TIME_UP_POLL_MS, () => this.step(round));
    });
  }
}
