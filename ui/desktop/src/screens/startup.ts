// The start-up screen: shown while the program answers "The app is still
// starting." (and before the first status arrives). It asks for the status
// every second until one comes; the status then routes the page.

import { Life, h } from "../../../shared/src/dom";
import { STARTING, errorText, invoke } from "../bridge";
import type { Screen } from "../router";
import { setStatus } from "../status";
import type { AppStatus } from "../status";
import { page, showError } from "../ui";

let starting = false;

export function isStarting(): boolean {
  return starting;
}

export function markStarting(): void {
  starting = true;
}

export const startupScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Vellix is starting", nav: false });
  main.appendChild(h("p", { class: "lead", role: "status" }, "Getting things ready… This takes a few seconds."));
  main.appendChild(h("div", { class: "busy-bar", role: "progressbar", "aria-label": "Starting" }));
  const attempt = (): void => {
    invoke<AppStatus>("app_status").then(
      (s) => {
        if (!life.alive) return;
        starting = false;
        setStatus(s);
      },
      (e) => {
        if (!life.alive) return;
        if (errorText(e) !== STARTING) showError(alert, e);
        life.after(1000, attempt);
      },
    );
  };
  life.after(1000, attempt);
  return () => life.end();
};
