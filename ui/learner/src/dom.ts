// The learner application's DOM helpers: the generic ones live in ui/shared;
// loading a screen's data with retries on a lost connection is the
// learner's own.

import { isNetworkError, isSeatChanging } from "./api";

export type { Attrs, Child } from "../../shared/src/dom";
export { Life, append, button, clear, count, EXAM_NAMES, examName, h, setTitle, showAlert, showTime } from "../../shared/src/dom";
import type { Life } from "../../shared/src/dom";

const RETRY_FIRST_MS = 2000;
const RETRY_MOST_MS = 10000;

/**
 * Loads a screen's data. A request that gets no reply, or that the centre
 * refuses for now (the seat is being given away), is tried again every few
 * seconds while the screen is shown (the banner above says so meanwhile;
 * `waiting`, when given, hears each such failure); while the seat is being
 * given it is tried every 2 s, so the screen goes on soon after the give
 * ends. Any other failure goes to `failed`.
 */
export function load<T>(
  life: Life,
  fetcher: () => Promise<T>,
  done: (value: T) => void,
  failed: (e: unknown) => void,
  waiting?: (e: unknown) => void,
): void {
  let wait = RETRY_FIRST_MS;
  const attempt = (): void => {
    fetcher().then(
      (value) => {
        if (life.alive) done(value);
      },
      (e) => {
        if (!life.alive) return;
        if (isNetworkError(e)) {
          if (waiting) waiting(e);
          if (isSeatChanging(e)) {
            life.after(RETRY_FIRST_MS, attempt);
          } else {
            life.after(wait, attempt);
            wait = Math.min(wait * 2, RETRY_MOST_MS);
          }
        } else {
          failed(e);
        }
      },
    );
  };
  attempt();
}
