// Screens whose script loads when they are first opened, so that a phone
// fetches only the sign-in screen and the routing around it before it can
// sign in. A screen's script that cannot be fetched (the centre out of
// reach) is handled as a request without a reply: the offline banner
// stands and the load is tried again every few seconds while the screen is
// open; once it arrives the banner goes and the screen shows.

import { NetworkError, setOffline } from "./api";
import { Life, h, load } from "./dom";
import type { Screen } from "./router";

export interface LazyScreen extends Screen {
  /** Fetches the screen's script now, without showing it; a failure is let be. */
  preload(): void;
}

/** A screen drawn by the one `pick` chooses from the module `fetch` imports. */
export function lazyScreen<M>(fetch: () => Promise<M>, pick: (module: M) => Screen): LazyScreen {
  let ready: Screen | null = null;
  let pending: Promise<Screen> | null = null;

  // One fetch at a time; a failed one is forgotten, so the next call tries again.
  const get = (): Promise<Screen> => {
    if (!pending) {
      pending = fetch().then(
        (module) => (ready = pick(module)),
        (e) => {
          pending = null;
          throw e;
        },
      );
    }
    return pending;
  };

  // Every failure to bring the script in counts as no reply from the centre.
  const fetchShown = (): Promise<Screen> =>
    get().then(
      (screen) => {
        setOffline(false);
        return screen;
      },
      (e) => {
        console.warn(e);
        setOffline(true);
        throw new NetworkError();
      },
    );

  const screen = ((root, params, state) => {
    if (ready) return ready(root, params, state);
    const life = new Life();
    let left: void | (() => void);
    const waiting = h("p", { class: "loading", role: "status" }, "Loading…");
    root.appendChild(waiting);
    load(
      life,
      fetchShown,
      (loaded) => {
        root.removeChild(waiting);
        left = loaded(root, params, state);
      },
      () => {},
    );
    return () => {
      life.end();
      if (typeof left === "function") left();
    };
  }) as LazyScreen;
  screen.preload = () => {
    if (!ready) get().catch(() => {});
  };
  return screen;
}

/** Runs `fn` once the page is idle (soon in any case). */
export function whenIdle(fn: () => void): void {
  const w = window as Window & { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number };
  if (typeof w.requestIdleCallback === "function") w.requestIdleCallback(fn, { timeout: 3000 });
  else window.setTimeout(fn, 500);
}
