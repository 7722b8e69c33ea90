// /results/:id — one finished exam: scores, theory waiting for marks and the
// corrections.
import { mountReview } from "../../../shared/src/review";
import { errorText, forgetExam } from "../../../shared/src/runner";
import * as api from "../api";
import { Life, button, h, load, setTitle, showAlert } from "../dom";
// The corrections' formulas come over the network like the exam's.
import "../formulas";
import { navigate } from "../router";
import type { Screen } from "../router";
import type { SessionView } from "../../../shared/src/types";

/** Back home and All results, for under the scores. */
function reviewActions(): HTMLElement {
  return h(
    "div",
    { class: "actions vx-review-actions" },
    button("Back home", () => navigate("/")),
    button("All results", () => navigate("/results")),
  );
}

/** Shows `view` in `target` as the result page does, its actions under the scores. */
export function showReview(target: HTMLElement, view: SessionView): void {
  mountReview(target, view, { actions: reviewActions() });
}

export const resultScreen: Screen = (root, params) => {
  const life = new Life();
  setTitle("Your result");
  const alertSlot = h("div", { class: "alert-slot" });
  const body = h("div", {}, h("h1", {}, "Your result"), h("p", {}, "Loading…"));
  // Under the scores, so a long exam's corrections never push them away.
  const actions = reviewActions();
  root.append(alertSlot, body, actions);

  load(
    life,
    () => api.result(params.id),
    (view) => {
      // What a page kept of this exam while it ran is of no more use.
      if (view.status !== "in_progress") forgetExam(view.id);
      mountReview(body, view, { actions });
    },
    (e) => {
      if (e instanceof api.ApiError && (e.status === 404 || e.status === 403)) {
        navigate("/", { message: e.message }, true);
        return;
      }
      if (e instanceof api.ApiError && (e.status === 401 || e.code === "NOT_A_CENTRE")) return;
      body.textContent = "";
      body.appendChild(h("h1", {}, "Your result"));
      showAlert(alertSlot, errorText(e));
    },
  );

  return () => life.end();
};
