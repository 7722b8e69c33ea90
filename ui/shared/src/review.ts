// A finished exam: scores by subject and in all, theory answers waiting for
// marks, and the corrections, filtered by subject and by status.
import "./shared.css";
import { el, renderPicture, richElement } from "./render";
import { OPTION_LETTERS, examTitle, optionLabel } from "./runner";
import type { Correction, SessionView } from "./types";

type ShowFilter = "all" | "correct" | "wrong" | "unanswered" | "theory";

const SHOW_OPTIONS: { value: ShowFilter; text: string }[] = [
  { value: "all", text: "All" },
  { value: "correct", text: "Correct" },
  { value: "wrong", text: "Wrong" },
  { value: "unanswered", text: "Unanswered" },
  { value: "theory", text: "Theory" },
];

const STATUS_TEXTS: Record<string, string> = {
  correct: "Correct",
  incorrect: "Wrong",
  unanswered: "Unanswered",
  waiting: "Waiting for marks",
  marked: "Marked",
};

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

function matches(c: Correction, subject: string, show: ShowFilter): boolean {
  if (subject && c.subject !== subject) return false;
  switch (show) {
    case "correct":
      return c.status === "correct";
    case "wrong":
      return c.status === "incorrect";
    case "unanswered":
      return c.status === "unanswered";
    case "theory":
      return c.kind === "theory";
    default:
      return true;
  }
}

function labelledSelect(
  id: string,
  labelText: string,
  options: { value: string; text: string }[],
): { wrap: HTMLElement; select: HTMLSelectElement } {
  const wrap = el("div", undefined, "vx-field");
  const label = el("label", labelText);
  label.htmlFor = id;
  const select = el("select", undefined, "vx-select");
  select.id = id;
  for (const o of options) {
    const opt = el("option", o.text);
    opt.value = o.value;
    select.appendChild(opt);
  }
  wrap.append(label, select);
  return { wrap, select };
}

function formatScore(n: number): string {
  return Number.isInteger(n) ? String(n) : n.toFixed(1);
}

function renderCorrection(c: Correction, n: number): HTMLElement {
  const item = el("li", undefined, "vx-correction");
  const head = el("div", undefined, "vx-correction-head");
  head.appendChild(el("h3", `Question ${n}`));
  const status = el("span", STATUS_TEXTS[c.status] ?? c.status, `vx-badge vx-status-${c.status}`);
  head.appendChild(status);
  item.appendChild(head);
  item.appendChild(el("p", c.subject, "vx-qsubject"));
  item.appendChild(richElement("div", c.text, "vx-qtext"));
  const pic = renderPicture(c.imageUrl, `Picture for question ${n}`);
  if (pic) item.appendChild(pic);

  if (c.kind === "theory") {
    const yours = el("div", undefined, "vx-typed-answer");
    yours.appendChild(el("p", "Your answer", "vx-label"));
    const typed = (c.typed ?? "").trim();
    yours.appendChild(
      typed ? richElement("div", c.typed ?? "", "vx-typed-text") : el("p", "No answer given."),
    );
    item.appendChild(yours);
    if (typeof c.score === "number") {
      item.appendChild(el("p", `Score: ${formatScore(c.score)}`, "vx-theory-score"));
    }
    if (c.reason) {
      const reason = el("div", undefined, "vx-reason");
      reason.appendChild(el("p", "Reason", "vx-label"));
      reason.appendChild(richElement("div", c.reason));
      item.appendChild(reason);
    }
  } else {
    const list = el("ul", undefined, "vx-review-options");
    c.options.slice(0, OPTION_LETTERS.length).forEach((text, i) => {
      const li = el("li", undefined, "vx-review-option");
      const { letter, body } = optionLabel(i, text);
      li.appendChild(el("span", letter + " ", "vx-option-letter"));
      li.appendChild(richElement("span", body));
      const isYours = c.userAnswer === i;
      const isRight = c.answer === i;
      if (isYours || isRight) li.appendChild(document.createTextNode(" "));
      if (isYours) {
        li.classList.add("vx-yours");
        li.appendChild(el("span", "Your answer", "vx-badge vx-badge-yours"));
      }
      if (isRight) {
        li.classList.add("vx-right");
        li.appendChild(el("span", "Correct answer", "vx-badge vx-badge-right"));
      }
      list.appendChild(li);
    });
    item.appendChild(list);
  }
  if (c.explanation) {
    const ex = el("div", undefined, "vx-explanation");
    ex.appendChild(el("p", "Explanation", "vx-label"));
    ex.appendChild(richElement("div", c.explanation));
    item.appendChild(ex);
  }
  return item;
}

export function mountReview(root: HTMLElement, view: SessionView): void {
  root.textContent = "";
  const wrap = el("div", undefined, "vx-review");
  wrap.appendChild(el("h1", "Your result"));
  const subjects = view.config.subjects.join(", ");
  wrap.appendChild(el("p", `${examTitle(view.config.exam)} · ${subjects}`, "vx-review-sub"));
  root.appendChild(wrap);

  const result = view.result;
  if (!result) {
    wrap.appendChild(
      el(
        "p",
        view.status === "in_progress"
          ? "This exam is still running."
          : "This result is not ready yet.",
      ),
    );
    return;
  }

  // Scores
  const tableWrap = el("div", undefined, "vx-table-wrap");
  const table = el("table", undefined, "vx-scores");
  table.appendChild(el("caption", "Scores"));
  const thead = el("thead");
  const hr = el("tr");
  for (const h of ["Subject", "Right", "Score"]) {
    const th = el("th", h);
    th.scope = "col";
    hr.appendChild(th);
  }
  thead.appendChild(hr);
  table.appendChild(thead);
  const tbody = el("tbody");
  for (const s of result.bySubject) {
    const tr = el("tr");
    const th = el("th", s.name);
    th.scope = "row";
    tr.append(th, el("td", `${s.right}/${s.total}`), el("td", String(s.score)));
    tbody.appendChild(tr);
  }
  table.appendChild(tbody);
  const tfoot = el("tfoot");
  const tr = el("tr");
  const totalHead = el("th", "Total");
  totalHead.scope = "row";
  tr.append(totalHead, el("td", ""), el("td", `${result.total} / ${result.outOf}`));
  tfoot.appendChild(tr);
  table.appendChild(tfoot);
  tableWrap.appendChild(table);
  wrap.appendChild(tableWrap);

  wrap.appendChild(
    el(
      "p",
      `${result.correct} correct · ${result.wrong} wrong · ${result.unanswered} unanswered`,
      "vx-review-counts",
    ),
  );
  if (result.theoryPending > 0) {
    wrap.appendChild(
      el(
        "p",
        `${plural(result.theoryPending, "theory answer", "theory answers")} waiting for marks`,
        "vx-note",
      ),
    );
  }

  // Corrections
  const section = el("section", undefined, "vx-corrections");
  section.setAttribute("aria-labelledby", `vx-corr-${view.id}`);
  const h2 = el("h2", "Corrections");
  h2.id = `vx-corr-${view.id}`;
  section.appendChild(h2);
  if (result.corrections.length === 0) {
    section.appendChild(
      el(
        "p",
        view.correctionsNeedInternet
          ? "Corrections for this exam need the internet. Connect and open it again."
          : "No corrections for this exam.",
      ),
    );
    wrap.appendChild(section);
    return;
  }

  const subjectNames: string[] = [];
  for (const c of result.corrections) {
    if (!subjectNames.includes(c.subject)) subjectNames.push(c.subject);
  }
  const filters = el("div", undefined, "vx-filters");
  const subjectSel = labelledSelect(`vx-f-subject-${view.id}`, "Subject", [
    { value: "", text: "All subjects" },
    ...subjectNames.map((s) => ({ value: s, text: s })),
  ]);
  const showSel = labelledSelect(`vx-f-show-${view.id}`, "Show", SHOW_OPTIONS);
  filters.append(subjectSel.wrap, showSel.wrap);
  section.appendChild(filters);

  const count = el("p", "", "vx-filter-count");
  count.setAttribute("aria-live", "polite");
  const list = el("ol", undefined, "vx-correction-list");
  section.append(count, list);
  wrap.appendChild(section);

  // Numbering follows the exam, whatever the filter hides.
  const numbered = result.corrections.map((c, i) => ({ c, n: i + 1 }));
  const rendered = new Map<number, HTMLElement>();
  const update = (): void => {
    const subject = subjectSel.select.value;
    const show = showSel.select.value as ShowFilter;
    list.textContent = "";
    let shown = 0;
    for (const { c, n } of numbered) {
      if (!matches(c, subject, show)) continue;
      let node = rendered.get(n);
      if (!node) {
        node = renderCorrection(c, n);
        rendered.set(n, node);
      }
      list.appendChild(node);
      shown += 1;
    }
    count.textContent =
      shown === 0 ? "No questions match." : `Showing ${plural(shown, "question", "questions")}.`;
  };
  subjectSel.select.addEventListener("change", update);
  showSel.select.addEventListener("change", update);
  update();
}
