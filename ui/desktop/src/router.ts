// Hash routes ("#/packs"): the window loads one page from the app scheme and
// every screen lives behind its hash. A guard set by main decides, for each
// address, whether its screen shows, another address is shown instead, or a
// screen covers everything (start-up, lock).

import { clearScreen, findRoute, match } from "../../shared/src/route";

export { match };

/** Draws a screen into `root`; the function it may return runs when the screen is left. */
export type Screen = (root: HTMLElement, params: Record<string, string>) => void | (() => void);

export interface Route {
  pattern: string; // "/exam/:id": ":name" holds one path segment
  screen: Screen;
}

/** null: show the route; a string: go to that path instead; a Screen: show it in place of the route. */
export type Guard = (path: string) => string | Screen | null;

let routes: Route[] = [];
let root: HTMLElement | null = null;
let leave: (() => void) | null = null;
let guard: Guard = () => null;
let fallback = "/";
let shownPath: string | null = null;
let shownScreen: Screen | null = null;

/** The path of the address shown now: "#/packs" gives "/packs". */
export function currentPath(): string {
  const hash = location.hash.replace(/^#/, "");
  return hash === "" ? "/" : hash;
}

function toPath(hashOrPath: string): string {
  const p = hashOrPath.replace(/^#/, "");
  return p.charAt(0) === "/" ? p : "/" + p;
}

function draw(screen: Screen, params: Record<string, string>, path: string): void {
  if (!root) return;
  const left = leave;
  leave = null;
  clearScreen(root, left);
  shownPath = path;
  shownScreen = screen;
  const result = screen(root, params);
  leave = typeof result === "function" ? result : null;
  // A new page: focus goes to its heading unless the screen placed it.
  const active = document.activeElement;
  if (!active || active === document.body) {
    const heading = root.querySelector<HTMLElement>("h1");
    if (heading) {
      if (!heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
      heading.focus({ preventScroll: true });
    }
  }
}

function show(force: boolean): void {
  if (!root) return;
  let path = currentPath();
  for (let hops = 0; hops < 5; hops++) {
    const decision = guard(path);
    if (typeof decision === "function") {
      if (force || shownScreen !== decision) draw(decision, {}, path);
      return;
    }
    if (typeof decision === "string" && decision !== path) {
      path = decision;
      history.replaceState(null, "", "#" + path);
      continue;
    }
    const found = findRoute(routes, path);
    if (!found) {
      path = fallback;
      history.replaceState(null, "", "#" + path);
      continue;
    }
    if (force || shownPath !== path || shownScreen !== found.route.screen) draw(found.route.screen, found.params, path);
    return;
  }
}

/** Goes to `hash` ("#/packs" or "/packs"); the same address again draws its screen afresh. */
export function navigate(hash: string, replace = false): void {
  const path = toPath(hash);
  if (path === currentPath()) {
    show(true);
    return;
  }
  if (replace) {
    history.replaceState(null, "", "#" + path);
    show(false);
  } else {
    location.hash = "#" + path; // hashchange shows it
  }
}

/** Draws the current address again (after the guard's answer may have changed). */
export function redraw(): void {
  show(true);
}

/** Shows the current address again only when the guard now answers something else. */
export function reroute(): void {
  show(false);
}

export function startRouter(target: HTMLElement, table: Route[], check: Guard, home: string): void {
  root = target;
  routes = table;
  guard = check;
  fallback = home;
  window.addEventListener("hashchange", () => show(false));
  show(true);
}
