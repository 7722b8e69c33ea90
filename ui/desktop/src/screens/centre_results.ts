// #/centre/results — the exams learners finished at this centre, filtered by
// exam, subject and name, saved as a text list; #/centre/result/:id — one of
// them under the learner's name, with its scores, corrections, Print and Save.

import { Life, examName, h, showTime } from "../../../shared/src/dom";
import type { PastResult, SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import type { Screen } from "../router";
import { status } from "../status";
import { field, leavePage, loadFailed, page, redrawOnRenew, runAction, saveText, showError } from "../ui";
import { plainTime, today } from "./centre_common";
import { drawResult } from "./result";
import "./centre.css";

function examLabel(r: PastResult): string {
  return examName(r.exam) + (r.year ? " " + r.year : "");
}

function subjectsText(r: PastResult): string {
  return r.subjects.map((s) => `${s.name} ${s.score}`).join(", ");
}

function scoreText(r: PastResult): string {
  return `${r.total} / ${r.outOf}` + (r.theoryPending > 0 ? " (theory waiting for marks)" : "");
}

/** The list as a text file: one line per result, columns split by tabs. */
export function resultsText(centreName: string, list: PastResult[]): string {
  const clean = (s: string): string => s.replace(/[\t\r\n]+/g, " ");
  const lines = [
    `${centreName} · results · ${today()}`,
    "",
    ["Date", "Name", "Username", "Exam", "Subjects", "Score", "Minutes", "Sent"].join("\t"),
  ];
  for (const r of list) {
    lines.push(
      [
        plainTime(r.at),
        r.displayName,
        r.username,
        examLabel(r),
        subjectsText(r),
        scoreText(r),
        String(r.minutes),
        r.uploaded ? "sent" : "not sent",
      ]
        .map(clean)
        .join("\t"),
    );
  }
  return lines.join("\n") + "\n";
}

/** Whether `r` passes the filters; `search` matches the name or username, any case. */
export function matches(r: PastResult, exam: string, subject: string, search: string): boolean {
  if (exam && r.exam !== exam) return false;
  if (subject && !r.subjects.some((s) => s.name === subject)) return false;
  const q = search.trim().toLowerCase();
  if (q && r.displayName.toLowerCase().indexOf(q) < 0 && r.username.toLowerCase().indexOf(q) < 0) return false;
  return true;
}

export const centreResultsScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Results" });

  const exam = h("select", { name: "exam" });
  const subject = h("select", { name: "subject" });
  const search = h("input", { type: "search", name: "search", placeholder: "Name or username", autocomplete: "off" });
  const save = h("button", { type: "button", class: "button" }, "Save list");
  const saved = h("p", { class: "hint", role: "status" });
  const summary = h("p", { class: "hint" }, "Loading…");
  const tbody = h("tbody", {});
  const head = h("tr", {});
  for (const name of ["Date", "Name", "Username", "Exam", "Subjects", "Score", "Sent", "Open"]) {
    head.appendChild(h("th", { scope: "col" }, name));
  }
  const table = h(
    "div",
    { class: "table-wrap", hidden: true },
    h("table", { class: "data results-table" }, h("caption", {}, "Finished exams"), h("thead", {}, head), tbody),
  );
  main.append(
    h(
      "div",
      { class: "filters" },
      field("Exam", exam),
      field("Subject", subject),
      field("Search", search),
      h("div", { class: "actions" }, save),
    ),
    saved,
    summary,
    table,
  );

  let all: PastResult[] = [];
  const filtered = (): PastResult[] => all.filter((r) => matches(r, exam.value, subject.value, search.value));

  const fillChoices = (): void => {
    const kinds = Array.from(new Set(all.map((r) => r.exam))).sort();
    exam.replaceChildren(h("option", { value: "" }, "All exams"), ...kinds.map((k) => h("option", { value: k }, examName(k))));
    const subjects = Array.from(new Set(all.flatMap((r) => r.subjects.map((s) => s.name)))).sort();
    subject.replaceChildren(
      h("option", { value: "" }, "All subjects"),
      ...subjects.map((s) => h("option", { value: s }, s)),
    );
  };

  const draw = (): void => {
    const list = filtered();
    tbody.replaceChildren();
    list.forEach((r, i) => {
      // "Open" is told apart by the row's name and date.
      const rowId = `result-row-${i}`;
      tbody.appendChild(
        h(
          "tr",
          {},
          h("td", { id: rowId + "-at" }, showTime(r.at)),
          h("th", { scope: "row", id: rowId }, r.displayName),
          h("td", {}, r.username),
          h("td", {}, examLabel(r)),
          h("td", {}, subjectsText(r)),
          h("td", {}, scoreText(r)),
          h("td", {}, r.uploaded ? "Sent" : "Not sent"),
          h(
            "td",
            {},
            h(
              "a",
              { href: "#/centre/result/" + encodeURIComponent(r.id), "aria-describedby": `${rowId} ${rowId}-at` },
              "Open",
            ),
          ),
        ),
      );
    });
    table.hidden = list.length === 0;
    if (all.length === 0) summary.textContent = "No learner has finished an exam at this centre yet.";
    else if (list.length === 0) summary.textContent = "No result matches these filters.";
    else if (list.length === all.length) summary.textContent = all.length === 1 ? "1 result." : `${all.length} results.`;
    else summary.textContent = `Showing ${list.length} of ${all.length} results.`;
  };

  exam.addEventListener("change", draw);
  subject.addEventListener("change", draw);
  search.addEventListener("input", draw);
  save.addEventListener("click", () => {
    void runAction(save, alert, async () => {
      saved.textContent = "";
      const centreName = status()?.centre?.name ?? "Vellix centre";
      const written = await saveText(`centre-results-${today()}.txt`, resultsText(centreName, filtered()));
      if (written && life.alive) saved.textContent = "List saved.";
    });
  });

  fillChoices();
  invoke<PastResult[]>("centre_results").then(
    (list) => {
      if (!life.alive) return;
      all = list;
      fillChoices();
      draw();
    },
    (e) => {
      if (!life.alive) return;
      summary.textContent = "";
      showError(alert, e);
    },
  );

  // After the password dialog: the list again, unless filters are set.
  const stopRenew = redrawOnRenew(() => !search.value && !exam.value && !subject.value);
  return () => {
    stopRenew();
    life.end();
  };
};

export const centreResultScreen: Screen = (root, params) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Result" });
  const body = h("div", { class: "centre-review" }, h("p", {}, "Loading…"));
  main.append(body);
  invoke<SessionView>("exam_result", { sessionId: params.id ?? "" }).then(
    (view) => {
      if (!life.alive) return;
      const name = view.displayName.trim() || view.username;
      drawResult(main, body, alert, life, view, {
        heading: name,
        centreName: status()?.centre?.name ?? null,
        back: { label: "Back to results", path: "/centre/results" },
        forCentre: true,
      });
      document.title = "Result of " + name + " · Vellix";
    },
    loadFailed(life, body, alert),
  );
  return leavePage(life);
};
