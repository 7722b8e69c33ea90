// #/centre/results — the exams learners finished at this centre, filtered by
// exam, subject and name, saved as a text list; #/centre/result/:id — one of
// them under the learner's name, with its scores, corrections, Print and Save.

import { Life, examName, h } from "../../../shared/src/dom";
import type { PastResult, SeatView, SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import type { Screen } from "../router";
import { status } from "../status";
import { field, leavePage, loadFailed, page, redrawOnRenew, runAction, saveText, showError } from "../ui";
import { ownerKey, plainTime, today } from "./centre_common";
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

// The subjects as the list shows them: each score held to its subject's
// last word, a line breaking only between subjects or inside a long name.
function subjectsLine(r: PastResult): string {
  return r.subjects.map((s) => `${s.name}\u00a0${s.score}`).join(" · ");
}

/**
 * The date and time of a finished exam in the list, always with its date
 * ("14 Mar 2025, 09:30 AM"): a list of many days reads the same today.
 */
export function resultTime(iso: string): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return iso;
  const d = new Date(t);
  const date = d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
  return date + ", " + d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
}

/** The class of each learner (ownerKey), from the seats: a seat's former owner has none. */
export type ClassIndex = Map<string, string>;

export function classIndex(seats: SeatView[]): ClassIndex {
  const index: ClassIndex = new Map();
  for (const seat of seats) {
    const owner = seat.owner;
    if (owner && owner.className) index.set(ownerKey(seat.id, seat.ownerEra, owner.username), owner.className.trim());
  }
  return index;
}

export function classOf(r: PastResult, classes: ClassIndex): string {
  return r.seatId ? (classes.get(ownerKey(r.seatId, r.ownerEra, r.username)) ?? "") : "";
}

/** The list as a text file: one line per result, columns split by tabs. */
export function resultsText(centreName: string, list: PastResult[], classes: ClassIndex = new Map()): string {
  const clean = (s: string): string => s.replace(/[\t\r\n]+/g, " ");
  const lines = [
    `${centreName} · results · ${today()}`,
    "",
    ["Date", "Name", "Username", "Class", "Exam", "Subjects", "Score", "Minutes", "Sent"].join("\t"),
  ];
  for (const r of list) {
    lines.push(
      [
        plainTime(r.at),
        r.displayName,
        r.username,
        classOf(r, classes),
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

/** Whether `r` passes the filters; `search` matches the name or username, any case; `cls` is a class ("" for any). */
export function matches(r: PastResult, exam: string, subject: string, search: string, cls = "", classes: ClassIndex = new Map()): boolean {
  if (exam && r.exam !== exam) return false;
  if (cls && classOf(r, classes) !== cls) return false;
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
  const klass = h("select", { name: "class" });
  const search = h("input", { type: "search", name: "search", placeholder: "Name or username", autocomplete: "off" });
  const save = h("button", { type: "button", class: "button" }, "Save list");
  const saved = h("p", { class: "hint", role: "status" });
  const summary = h("p", { class: "hint" }, "Loading…");
  const tbody = h("tbody", {});
  const head = h("tr", {});
  // Each result is two rows: its cells, then its subjects with their scores
  // on a line of their own under them, so four long subject names never
  // push Open off the window.
  for (const name of ["Date", "Name", "Class", "Exam", "Score", "Sent", "Open"]) {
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
      field("Class", klass),
      field("Search", search),
      h("div", { class: "actions" }, save),
    ),
    saved,
    summary,
    table,
  );

  let all: PastResult[] = [];
  let classes: ClassIndex = new Map();
  const filtered = (): PastResult[] =>
    all.filter((r) => matches(r, exam.value, subject.value, search.value, klass.value, classes));

  const fillChoices = (): void => {
    const kinds = Array.from(new Set(all.map((r) => r.exam))).sort();
    exam.replaceChildren(h("option", { value: "" }, "All exams"), ...kinds.map((k) => h("option", { value: k }, examName(k))));
    const subjects = Array.from(new Set(all.flatMap((r) => r.subjects.map((s) => s.name)))).sort();
    subject.replaceChildren(
      h("option", { value: "" }, "All subjects"),
      ...subjects.map((s) => h("option", { value: s }, s)),
    );
    const kept = klass.value;
    const names = Array.from(new Set(all.map((r) => classOf(r, classes)).filter((c) => c))).sort();
    klass.replaceChildren(h("option", { value: "" }, "All classes"), ...names.map((c) => h("option", { value: c }, c)));
    if (names.includes(kept)) klass.value = kept;
  };

  const draw = (): void => {
    const list = filtered();
    tbody.replaceChildren();
    list.forEach((r, i) => {
      // "Open" is told apart by the row's name and date.
      const rowId = `result-row-${i}`;
      tbody.append(
        h(
          "tr",
          { class: "result-row" },
          h("td", { id: rowId + "-at" }, resultTime(r.at)),
          // The username under the name, so a row stays two short lines.
          h(
            "th",
            { scope: "row", id: rowId },
            h("span", { class: "clip", title: r.displayName }, r.displayName),
            h("span", { class: "sub clip", title: r.username }, r.username),
          ),
          h("td", {}, classOf(r, classes)),
          h("td", {}, examLabel(r)),
          h(
            "td",
            {},
            `${r.total} / ${r.outOf}`,
            r.theoryPending > 0 ? h("span", { class: "sub results-theory" }, "theory waiting for marks") : null,
          ),
          h("td", {}, r.uploaded ? "Sent" : "Not sent"),
          h(
            "td",
            {},
            h(
              "a",
              {
                href: "#/centre/result/" + encodeURIComponent(r.id),
                class: "results-open",
                "aria-describedby": `${rowId} ${rowId}-at`,
              },
              "Open",
            ),
          ),
        ),
        h(
          "tr",
          { class: "result-subjects-row" },
          h("td", {}),
          h("td", { colspan: 6, class: "results-subjects" }, h("span", { class: "results-label" }, "Subjects: "), subjectsLine(r)),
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
  klass.addEventListener("change", draw);
  search.addEventListener("input", draw);
  save.addEventListener("click", () => {
    void runAction(save, alert, async () => {
      saved.textContent = "";
      const centreName = status()?.centre?.name ?? "Vellix centre";
      const written = await saveText(`centre-results-${today()}.txt`, resultsText(centreName, filtered(), classes));
      if (written && life.alive) saved.textContent = "List saved.";
    });
  });

  fillChoices();
  // The classes come from the seats; without them the results still show.
  Promise.all([invoke<PastResult[]>("centre_results"), invoke<SeatView[]>("seats").catch(() => [] as SeatView[])]).then(
    ([list, seats]) => {
      if (!life.alive) return;
      all = list;
      classes = classIndex(seats);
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
  const stopRenew = redrawOnRenew(() => !search.value && !exam.value && !subject.value && !klass.value);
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
