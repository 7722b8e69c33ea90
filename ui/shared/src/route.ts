// Route patterns shared by both front ends' routers: "/exam/:id" matches
// "/exam/42" with { id: "42" }. How an address is read and changed (hash or
// History API) stays with each application's router.

/** The parameters a path gives a pattern (":name" holds one segment, decoded), or null when it does not fit. */
export function match(pattern: string, path: string): Record<string, string> | null {
  const want = pattern.split("/").filter(Boolean);
  const got = path.split("/").filter(Boolean);
  if (want.length !== got.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].charAt(0) === ":") {
      try {
        params[want[i].slice(1)] = decodeURIComponent(got[i]);
      } catch {
        return null;
      }
    } else if (want[i] !== got[i]) {
      return null;
    }
  }
  return params;
}

/** The first route whose pattern fits `path`, with its parameters. */
export function findRoute<R extends { pattern: string }>(
  routes: readonly R[],
  path: string,
): { route: R; params: Record<string, string> } | null {
  for (const route of routes) {
    const params = match(route.pattern, path);
    if (params) return { route, params };
  }
  return null;
}

/**
 * Makes way for the next screen: runs the one shown now's leave (`left`; a
 * failure there is only logged), empties `root` and scrolls to the top.
 * The caller forgets `left` first, so a leave that navigates does not run twice.
 */
export function clearScreen(root: HTMLElement, left: (() => void) | null): void {
  if (left) {
    try {
      left();
    } catch (e) {
      console.error(e);
    }
  }
  while (root.firstChild) root.removeChild(root.firstChild);
  window.scrollTo(0, 0);
}
