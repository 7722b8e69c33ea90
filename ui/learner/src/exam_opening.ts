// What the exam screen shows before the exam itself can: which exam the
// start began, that it has started, and its time left counting down. It
// stands while the screen's script or the exam's first reply is on its way,
// with the network or without it, so a learner never meets a bare
// "Loading…" while the clock runs.

import { formatCountdown } from "../../shared/src/clock";
import type { SessionView } from "../../shared/src/types";
import { examName, h, setTitle } from "./dom";
import type { ExamOpening } from "./router";

/** What a start's reply (or a running exam's view) tells the exam screen. */
export function openingOf(view: SessionView): ExamOpening {
  const left = typeof view.remainingSec === "number" && view.remainingSec > 0 ? view.remainingSec : 0;
  return {
    exam: view.config.exam,
    subjects: view.config.subjects.slice(),
    endsAt: Date.now() + left * 1000,
    hasFormula: view.hasFormula === true,
  };
}

/** Draws the opening at the end of `root`; answers the function that takes it away. */
export function showOpening(root: HTMLElement, opening: ExamOpening): () => void {
  const title = examName(opening.exam) + " practice";
  setTitle(title);
  const timer = h("span", { class: "opening-timer", role: "timer", "aria-label": "Time left" });
  const box = h(
    "section",
    { class: "screen exam-opening" },
    h("h1", {}, title),
    h("p", { class: "opening-started" }, "Your exam has started. Its clock is running."),
    opening.subjects.length > 0 ? h("p", { class: "meta" }, opening.subjects.join(", ")) : null,
    h("p", { class: "opening-time" }, h("span", { "aria-hidden": "true" }, "Time left "), timer),
    h("p", { class: "loading", role: "status" }, "Opening your exam…"),
  );
  const tick = (): void => {
    timer.textContent = formatCountdown((opening.endsAt - Date.now()) / 1000);
  };
  tick();
  const ticker = window.setInterval(tick, 500);
  root.appendChild(box);
  return () => {
    window.clearInterval(ticker);
    box.remove();
  };
}
