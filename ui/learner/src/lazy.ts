// Screens whose script loads when they are first opened, so that a phone
// fetches only the sign-in screen and the routing around it before it can
// sign in. A screen's script that cannot be fetched (the centre out of
// reach) is handled as a request without a reply: the offline banner
// stands and the load is tried again every few seconds while the screen is
// open; once it arrives the banner goes and the screen shows. A script the
// centre no longer has (its program was updated since this page loaded:
// the names carry the build's hashes) is met by loading the page again.

import { NetworkError, health, setOffline } from "./api";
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

  // A script that did not come: the centre is asked whether it answers (the
  // request shows the offline banner when it does not). If it does, the
  // page is older than the centre's program and is loaded again, once a
  // minute at most; else, or then, the load counts as one without a reply.
  const fetchShown = (): Promise<Screen> =>
    get().then(
      (screen) => {
        setOffline(false);
        return screen;
      },
      (e) => {
        console.warn(e);
        return health().then(
          () => {
            if (reloadAllowed()) location.reload();
            else setOffline(true);
            throw new NetworkError();
          },
          () => {
            throw new NetworkError();
          },
        );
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

const RELOADED_KEY = "vellix.learner.reloaded";
const RELOAD_GAP_MS = 60000;

// Whether the page may load itself again now (and notes that it does): not
// within a minute of the last time, so a build that lacks its own script
// never loops; never where the session's storage is blocked.
function reloadAllowed(): boolean {
  try {
    const last = Number(sessionStorage.getItem(RELOADED_KEY));
    const now = Date.now();
    if (last > 0 && now - last >= 0 && now - last < RELOAD_GAP_MS) return false;
    sessionStorage.setItem(RELOADED_KEY, String(now));
    return true;
  } catch {
    return false;
  }
}

/** Runs `fn` once the page is idle (soon in any case). */
export function whenIdle(fn: () => void): void {
  const w = window as Window & { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number };
  if (typeof w.requestIdleCallback === "function") w.requestIdleCallback(fn, { timeout: 3000 });
  else window.setTimeout(fn, 500);
}
