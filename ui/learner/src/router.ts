// Client routes on the History API. The centre computer answers every page
// path with learner.html, so a deep link or a reload lands here and is
// routed from location.pathname.

import { clearScreen, findRoute } from "../../shared/src/route";

/** What a start (or Home's "Resume your exam") knows of the exam it opens. */
export interface ExamOpening {
  exam: string;
  subjects: string[];
  /** When its time runs out, by this device's clock (milliseconds since the epoch). */
  endsAt: number;
  hasFormula: boolean;
}

export interface ScreenState {
  message?: string;
  exam?: ExamOpening;
}

function readOpening(raw: unknown): ExamOpening | undefined {
  if (!raw || typeof raw !== "object") return undefined;
  const o = raw as Partial<ExamOpening>;
  if (typeof o.exam !== "string" || typeof o.endsAt !== "number" || !Number.isFinite(o.endsAt)) return undefined;
  if (!Array.isArray(o.subjects) || !o.subjects.every((s) => typeof s === "string")) return undefined;
  return { exam: o.exam, subjects: o.subjects.slice(), endsAt: o.endsAt, hasFormula: o.hasFormula === true };
}

// Only what a screen reads is kept (a state may come back from the history).
function cleanState(raw: unknown): ScreenState {
  const clean: ScreenState = {};
  if (!raw || typeof raw !== "object") return clean;
  const state = raw as ScreenState;
  if (typeof state.message === "string") clean.message = state.message;
  const exam = readOpening(state.exam);
  if (exam) clean.exam = exam;
  return clean;
}

/** Draws a screen into `root`; the function it may return runs when the screen is left. */
export type Screen = (
  root: HTMLElement,
  params: Record<string, string>,
  state: ScreenState,
) => void | (() => void);

export interface Route {
  pattern: string; // "/exam/:id": ":name" holds one path segment
  screen: Screen;
  /** Answers a path to go to instead (with replace), or null to show the screen. */
  guard?: () => string | null;
}

let routes: Route[] = [];
let root: HTMLElement | null = null;
let leave: (() => void) | null = null;
let notFound: string = "/";

function show(path: string, state: ScreenState): void {
  if (!root) return;
  for (let hops = 0; hops < 4; hops++) {
    const found = findRoute(routes, path);
    if (!found) {
      path = notFound;
      history.replaceState({}, "", path);
      continue;
    }
    const redirect = found.route.guard ? found.route.guard() : null;
    if (redirect !== null && redirect !== path) {
      path = redirect;
      history.replaceState(state, "", path);
      continue;
    }
    const left = leave;
    leave = null;
    clearScreen(root, left);
    const result = found.route.screen(root, found.params, state);
    leave = typeof result === "function" ? result : null;
    return;
  }
}

/** Path of the screen shown now. */
export function currentPath(): string {
  return location.pathname;
}

export function navigate(path: string, state: ScreenState = {}, replace = false): void {
  const clean = cleanState(state);
  if (replace) history.replaceState(clean, "", path);
  else history.pushState(clean, "", path);
  show(path, clean);
}

/** Starts routing into `target`: shows the current address and follows back/forward and in-app links. */
export function startRouter(target: HTMLElement, table: Route[], fallback: string): void {
  root = target;
  routes = table;
  notFound = fallback;
  window.addEventListener("popstate", (event) => {
    show(location.pathname, cleanState(event.state));
  });
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || link.target || link.hasAttribute("download")) return;
    const url = new URL(link.href, location.href);
    if (url.origin !== location.origin || url.pathname.indexOf("/assets/") === 0) return;
    event.preventDefault();
    navigate(url.pathname);
  });
  show(location.pathname, cleanState(history.state));
}
