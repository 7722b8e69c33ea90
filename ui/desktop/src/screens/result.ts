// One finished exam (#/result/:id), written here or elsewhere: scores and
// corrections in the shared review, with its actions under the scores:
// Print (a one-page result sheet, or with the corrections when chosen),
// Save as text and the way back. The centre's view of a learner's result
// (centre_results.ts) draws the same page under the learner's name.

import { Life, clear, h } from "../../../shared/src/dom";
import { mountReview } from "../../../shared/src/review";
import type { SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { leavePage, loadFailed, page, printWindow, runAction, saveText } from "../ui";
import "./result.css";
import { sayWhileSlow } from "./signin";
import { TIME_RAN_OUT_NOTE, resultAsText, resultFacts, resultFileName, submittedByClock } from "./result_text";

export const NEEDS_INTERNET = "Corrections for this exam need the internet. Connect and open it again.";

export interface ResultPageOptions {
  /** The page's heading. */
  heading: string;
  /** The centre the exam was sat at, for the sheet; null outside a centre. */
  centreName: string | null;
  /** The way back: its button's label and the page it opens. */
  back: { label: string; path: string };
  /** A centre's copy: the learner's username goes into the file name. */
  forCentre?: boolean;
}

/**
 * Draws `view` into `body` of the page `main`: the review with the sheet's
 * facts and the actions under the scores. Printing gives the result sheet
 * alone unless "Print the corrections too" is ticked.
 */
export function drawResult(
  main: HTMLElement,
  body: HTMLElement,
  alert: HTMLElement,
  life: Life,
  view: SessionView,
  opts: ResultPageOptions,
): void {
  clear(body);
  main.classList.add("result-screen", "result-print-sheet");
  const saved = h("p", { class: "saved-note", role: "status" });
  const print = h("button", { type: "button", class: "button" }, "Print");
  const save = h("button", { type: "button", class: "button primary" }, "Save as text");
  const back = h("button", { type: "button", class: "button" }, opts.back.label);
  const withCorrections = h("input", { type: "checkbox", id: "result-print-corrections" });
  const choice = h(
    "label",
    { class: "result-print-choice", for: "result-print-corrections" },
    withCorrections,
    "Print the corrections too",
  );
  const actions = h("div", { class: "vx-review-actions result-actions no-print" }, print, save, back, choice, saved);

  const review = mountReview(body, view, {
    heading: opts.heading,
    facts: resultFacts(view, opts.centreName),
    actions,
  });
  // The review carries the page's heading.
  main.querySelector(":scope > h1")?.remove();
  const column = body.querySelector<HTMLElement>(".vx-review") ?? body;

  // Submitted by the exam's clock: said under the exam's line.
  if (submittedByClock(view)) {
    const note = h("p", { class: "result-note", role: "note" }, TIME_RAN_OUT_NOTE);
    const sub = column.querySelector(".vx-review-sub");
    if (sub) sub.after(note);
    else column.prepend(note);
  }

  // Without corrections the review itself says why; with some, say it here.
  if (view.correctionsNeedInternet && (view.result?.corrections.length ?? 0) > 0) {
    const notice = h("p", { class: "warning no-print", role: "note" }, NEEDS_INTERNET);
    const sub = column.querySelector(".vx-review-sub");
    if (sub) sub.after(notice);
    else column.prepend(notice);
  }

  const hasCorrections = (view.result?.corrections.length ?? 0) > 0;
  choice.hidden = !hasCorrections;
  withCorrections.addEventListener("change", () => {
    main.classList.toggle("result-print-sheet", !withCorrections.checked);
  });
  print.addEventListener("click", () => {
    void runAction(print, alert, async () => {
      // A printout has no folds or filters to explain a subset: all of them.
      if (withCorrections.checked) review.unfoldAll();
      await printWindow();
    });
  });
  save.addEventListener("click", () => {
    saved.textContent = "";
    void runAction(save, alert, async () => {
      const text = resultAsText(view, view.correctionsNeedInternet ? NEEDS_INTERNET : undefined, opts.centreName);
      const written = await saveText(resultFileName(view, opts.forCentre === true), text);
      if (written && life.alive) saved.textContent = "Saved.";
    });
  });
  back.addEventListener("click", () => navigate("#" + opts.back.path));
}

export const resultScreen: Screen = (root, params) => {
  const id = params.id;
  const life = new Life();
  const { main, alert } = page(root, { title: "Your result" });
  // A result sat elsewhere asks Vellix for its corrections: while Vellix
  // keeps that waiting, the page says it is still trying.
  const slow = h("p", { class: "hint", role: "status" });
  const body = h("div", { class: "result-body" }, h("p", { class: "loading" }, "Loading…"), slow);
  main.appendChild(body);

  sayWhileSlow(slow, invoke<SessionView>("exam_result", { sessionId: id })).then(
    (view) => {
      if (!life.alive) return;
      if (view.status === "in_progress") {
        // Still running: its page is the runner.
        navigate("#/exam/" + encodeURIComponent(view.id), true);
        return;
      }
      drawResult(main, body, alert, life, view, {
        heading: "Your result",
        centreName: null,
        back: { label: "All results", path: "/history" },
      });
    },
    loadFailed(life, body, alert),
  );

  return leavePage(life);
};
