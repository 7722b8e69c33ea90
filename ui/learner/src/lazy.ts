// Screens whose script loads when they are first opened, so that a phone
// fetches only the sign-in screen and the routing around it before it can
// sign in. A screen's script that cannot be fetched is met by asking the
// centre for the page itself:
// - no reply: the centre is out of reach; the offline banner stands and
//   the load is tried again every few seconds while the screen is open;
//   once it arrives the banner goes and the screen shows;
// - a page naming another entry script: the centre's program was updated
//   since this page loaded (the names carry the build's hashes, and the
//   centre answers a script it no longer has with its page), so the page
//   is loaded again, once a minute at most;
// - the same page: the script was lost on the way (the network came back
//   just after); it is asked for again.

import { NetworkError, setOffline } from "./api";
import { Life, h, load } from "./dom";
import type { Screen, ScreenState } from "./router";

export interface LazyScreen extends Screen {
  /** Fetches the screen's script now, without showing it; a failure is let be. */
  preload(): void;
}

/**
 * What a screen shows while its script is on its way: drawn at the end of
 * `root`, taken away by the function it answers.
 */
export type Waiting = (root: HTMLElement, params: Record<string, string>, state: ScreenState) => () => void;

/** The plain wait: "Loading…". */
export const loadingLine: Waiting = (root) => {
  const line = h("p", { class: "loading", role: "status" }, "Loading…");
  root.appendChild(line);
  return () => line.remove();
};

/** A screen drawn by the one `pick` chooses from the module `fetch` imports. */
export function lazyScreen<M>(
  fetch: () => Promise<M>,
  pick: (module: M) => Screen,
  waiting: Waiting = loadingLine,
): LazyScreen {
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

  // A script that did not come counts as a load without a reply, whatever
  // the page check finds (see scriptLost).
  const fetchShown = (): Promise<Screen> =>
    get().then(
      (screen) => {
        setOffline(false);
        return screen;
      },
      (e) => {
        console.warn(e);
        return scriptLost().then(() => {
          throw new NetworkError();
        });
      },
    );

  const screen = ((root, params, state) => {
    if (ready) return ready(root, params, state);
    const life = new Life();
    let left: void | (() => void);
    const unwait = waiting(root, params, state);
    load(
      life,
      fetchShown,
      (loaded) => {
        unwait();
        left = loaded(root, params, state);
      },
      () => {},
    );
    return () => {
      life.end();
      unwait();
      if (typeof left === "function") left();
    };
  }) as LazyScreen;
  screen.preload = () => {
    if (!ready) get().catch(() => {});
  };
  return screen;
}

// How long the page check may wait for its reply.
const PAGE_TIMEOUT_MS = 15000;

/** The path of the entry script an HTML page names, or null. */
export function entryScript(html: string): string | null {
  const m = /<script\b[^>]*\bsrc\s*=\s*["']([^"']+)["']/i.exec(html);
  if (!m) return null;
  try {
    return new URL(m[1], location.href).pathname;
  } catch {
    return null;
  }
}

function runningEntry(): string | null {
  const script = document.querySelector<HTMLScriptElement>("script[src]");
  return script ? new URL(script.src, location.href).pathname : null;
}

/**
 * The centre's page now, compared with the one running: "changed" when it
 * names another entry script, "same" when it names this one. Rejects when
 * it gets no reply (or one that is not the page).
 */
export function checkProgram(): Promise<"changed" | "same"> {
  let timer: number | undefined;
  const init: RequestInit = { cache: "no-store", credentials: "same-origin", headers: { Accept: "text/html" } };
  if (typeof AbortController === "function") {
    const controller = new AbortController();
    init.signal = controller.signal;
    timer = window.setTimeout(() => controller.abort(), PAGE_TIMEOUT_MS);
  }
  return fetch("/", init)
    .then((reply) => {
      if (!reply.ok) throw new Error("the page answered " + reply.status);
      return reply.text();
    })
    .then(
      (html) => {
        if (timer !== undefined) window.clearTimeout(timer);
        const theirs = entryScript(html);
        if (theirs === null) throw new Error("the page names no script");
        return theirs === runningEntry() ? "same" : "changed";
      },
      (e) => {
        if (timer !== undefined) window.clearTimeout(timer);
        throw e;
      },
    );
}

/**
 * After a script of this page (a screen's, or a file of the formula
 * renderer) could not be fetched: loads the page again when the centre's
 * program changed (once a minute at most); else says whether the centre
 * is out of reach, by whether it answered with its page. A script that
 * failed while the centre answers is only asked for again: the offline
 * banner is not raised for it.
 */
export function scriptLost(): Promise<void> {
  return checkProgram().then(
    (found) => {
      if (found === "changed" && reloadAllowed()) location.reload();
      else setOffline(found === "changed");
    },
    () => setOffline(true),
  );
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
