// Past results: the exams written on this computer and, from the cloud, the
// ones written elsewhere; whether each has reached the cloud. Each opens its
// result.

import { Life, clear, count, examName, h, showTime } from "../../../shared/src/dom";
import type { PastResult } from "../../../shared/src/types";
import { invoke } from "../bridge";
import type { Screen } from "../router";
import { leavePage, loadFailed, page } from "../ui";
import "./personal.css";

/** "JAMB English Language, Physics": the link's text. */
export function pastLabel(r: PastResult): string {
  return examName(r.exam) + " " + r.subjects.map((s) => s.name).join(", ");
}

function table(list: PastResult[]): HTMLElement {
  const head = h("tr", {});
  for (const col of ["Exam", "Date", "Score", "Time", "Where", "Cloud"]) head.appendChild(h("th", { scope: "col" }, col));
  const tbody = h("tbody", {});
  for (const r of list) {
    const link = h("a", { href: "#/result/" + encodeURIComponent(r.id) }, pastLabel(r));
    const extra: string[] = [];
    if (r.year) extra.push(r.year);
    if (r.theoryPending > 0) extra.push(count(r.theoryPending, "theory answer waiting for marks", "theory answers waiting for marks"));
    const here = r.origin === "here";
    tbody.appendChild(
      h(
        "tr",
        {},
        h("th", { scope: "row" }, link, extra.length ? h("span", { class: "meta" }, " · " + extra.join(" · ")) : null),
        h("td", {}, showTime(r.at)),
        h("td", { class: "num" }, r.total + " / " + r.outOf),
        h("td", { class: "num" }, count(r.minutes, "minute", "minutes")),
        h("td", { class: here ? "origin-here" : "origin-elsewhere" }, here ? "here" : "elsewhere"),
        h("td", { class: r.uploaded ? "sent" : "not-sent" }, r.uploaded ? "sent" : "not sent"),
      ),
    );
  }
  return h(
    "div",
    { class: "table-wrap" },
    h("table", { class: "history" }, h("caption", { class: "vx-sr-only" }, "Past results"), h("thead", {}, head), tbody),
  );
}

export const historyScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Past results" });
  const body = h("div", { class: "stack" }, h("p", { class: "loading" }, "Loading…"));
  main.appendChild(body);

  invoke<PastResult[]>("past_results").then(
    (list) => {
      if (!life.alive) return;
      clear(body);
      if (!Array.isArray(list) || list.length === 0) {
        body.appendChild(h("p", { class: "empty" }, "No results yet."));
        return;
      }
      body.append(
        h("p", { class: "hint" }, "Written here on this computer or elsewhere with your account; sent means the cloud has it."),
        table(list),
      );
    },
    loadFailed(life, body, alert),
  );

  return leavePage(life);
};
