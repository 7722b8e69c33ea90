// One finished exam (#/result/:id), written here or elsewhere: scores and
// corrections in the shared review, with Print (the print style sheet leaves
// out navigation and buttons) and Save as text.

import { Life, clear, h } from "../../../shared/src/dom";
import { mountReview } from "../../../shared/src/review";
import type { SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { leavePage, loadFailed, page, printWindow, runAction, saveText } from "../ui";
import "./personal.css";
import { resultAsText, resultFileName } from "./result_text";

export const NEEDS_INTERNET = "Corrections for this exam need the internet. Connect and open it again.";

/** Shows every correction again (a printout has no filters to explain a subset). */
function showAllCorrections(root: HTMLElement): void {
  for (const select of Array.from(root.querySelectorAll<HTMLSelectElement>(".vx-filters select"))) {
    const first = select.options[0];
    if (first && select.value !== first.value) {
      select.value = first.value;
      select.dispatchEvent(new Event("change"));
    }
  }
}

export const resultScreen: Screen = (root, params) => {
  const id = params.id;
  const life = new Life();
  const { main, alert } = page(root, { title: "Your result" });
  const body = h("div", { class: "result-body" }, h("p", { class: "loading" }, "Loading…"));
  main.appendChild(body);

  const draw = (view: SessionView): void => {
    clear(body);
    mountReview(body, view);
    // The review carries the page's heading.
    main.querySelector(":scope > h1")?.remove();
    const column = body.querySelector<HTMLElement>(".vx-review") ?? body;

    // Without corrections the review itself says why; with some, say it here.
    if (view.correctionsNeedInternet && (view.result?.corrections.length ?? 0) > 0) {
      const notice = h("p", { class: "warning", role: "note" }, NEEDS_INTERNET);
      const sub = column.querySelector(".vx-review-sub");
      if (sub) sub.after(notice);
      else column.prepend(notice);
    }

    const saved = h("p", { class: "saved-note", role: "status" });
    const print = h("button", { type: "button", class: "button" }, "Print");
    const save = h("button", { type: "button", class: "button primary" }, "Save as text");
    const back = h("button", { type: "button", class: "button" }, "All results");
    print.addEventListener("click", () => {
      void runAction(print, alert, async () => {
        showAllCorrections(body);
        await printWindow();
      });
    });
    save.addEventListener("click", () => {
      saved.textContent = "";
      void runAction(save, alert, async () => {
        const text = resultAsText(view, view.correctionsNeedInternet ? NEEDS_INTERNET : undefined);
        const written = await saveText(resultFileName(view), text);
        if (written && life.alive) saved.textContent = "Saved.";
      });
    });
    back.addEventListener("click", () => navigate("#/history"));
    column.appendChild(h("div", { class: "actions no-print" }, print, save, back, saved));
  };

  invoke<SessionView>("exam_result", { sessionId: id }).then(
    (view) => {
      if (!life.alive) return;
      if (view.status === "in_progress") {
        // Still running: its page is the runner.
        navigate("#/exam/" + encodeURIComponent(view.id), true);
        return;
      }
      draw(view);
    },
    loadFailed(life, body, alert),
  );

  return leavePage(life);
};
