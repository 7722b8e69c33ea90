// Every finished exam of the seat, newest first; each opens its review.

import { ApiError, results } from "../api";
import { Life, button, clear, h, load, setTitle, showAlert } from "../dom";
import { navigate, type Screen } from "../router";
import { resultList } from "./home";

export const resultsScreen: Screen = (root) => {
  const life = new Life();
  setTitle("All results");
  const body = h("div", { class: "stack" }, h("p", { class: "loading" }, "Loading…"));
  const alertSlot = h("div", { class: "alert-slot" });
  const back = button("Back home", () => navigate("/"));
  root.appendChild(h("section", { class: "screen results-screen" }, h("h1", {}, "All results"), alertSlot, body, back));
  load(
    life,
    results,
    (list) => {
      clear(body);
      body.appendChild(resultList(list));
    },
    (e) => {
      clear(body);
      showAlert(alertSlot, e instanceof ApiError ? e.message : "Something went wrong. Try again.");
    },
  );
  return () => life.end();
};
