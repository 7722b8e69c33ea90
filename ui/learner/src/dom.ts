// The learner application's DOM helpers: the generic ones live in ui/shared;
// loading a screen's data with retries on a lost connection is the
// learner's own.

import { isNetworkError } from "./api";

export type { Attrs, Child } from "../../shared/src/dom";
export { Life, append, button, clear, count, EXAM_NAMES, examName, h, setTitle, showAlert, showTime } from "../../shared/src/dom";
import type { Life } from "../../shared/src/dom";

/**
 * Loads a screen's data. A request that gets no reply, or that the centre
 * refuses for now (the seat is being given away), is tried again every few
 * seconds while the screen is shown (the banner above says so meanwhile);
 * any other failure goes to `failed`.
 */
export function load<T>(life: Life, fetcher: () => Promise<T>, done: (value: T) => void, failed: (e: unknown) => void): void {
  let wait = 2000;
  const attempt = (): void => {
    fetcher().then(
      (value) => {
        if (life.alive) done(value);
      },
      (e) => {
        if (!life.alive) return;
        if (isNetworkError(e)) {
          life.after(wait, attempt);
          wait = Math.min(wait * 2, 10000);
        } else {
          failed(e);
        }
      },
    );
  };
  attempt();
}
