// A finished exam: scores by subject and in all, theory answers waiting for
// marks, the screen's actions right under them, and the corrections folded
// by subject (wrong and unanswered first in each), filtered by status.
import "./shared.css";
import "./review.css";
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

function matches(c: Correction, show: ShowFilter): boolean {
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

/** "12 wrong · 3 unanswered": a line breaking only between its parts. */
function keptTogether(parts: string[], className: string, tag: "p" | "span" = "span"): HTMLElement {
  const line = el(tag, undefined, className);
  parts.forEach((part, i) => {
    if (i > 0) line.appendChild(document.createTextNode(" · "));
    line.appendChild(el("span", part, "vx-nowrap"));
  });
  return line;
}

/** Options of mountReview. */
export interface ReviewOptions {
  /** The page's heading; "Your result" when not given. */
  heading?: string;
  /** Lines under the exam's name (name, username, centre, date, time used). */
  facts?: { label: string; value: string }[];
  /** The screen's actions, placed under the scores and above the corrections. */
  actions?: HTMLElement | null;
}

/** What a screen may do with a mounted review. */
export interface Review {
  /** Shows every correction, every subject unfolded (for a printout). */
  unfoldAll(): void;
}

// Within a subject: what needs reading first.
const STATUS_RANK: Record<string, number> = { incorrect: 0, unanswered: 1, waiting: 2, marked: 3, correct: 4 };

// A subject's figures, in the order of the line under the scores (correct,
// wrong, unanswered), then theory's.
const GROUP_COUNTS: { status: string; label: string }[] = [
  { status: "correct", label: "correct" },
  { status: "incorrect", label: "wrong" },
  { status: "unanswered", label: "unanswered" },
  { status: "waiting", label: "waiting for marks" },
  { status: "marked", label: "marked" },
];

/**
 * The exam's subjects in one order for the whole review: the scores' order
 * (English Language first, as the questions came), then any other subject
 * picked, English Language first among them too.
 */
export function subjectsInOrder(view: SessionView): string[] {
  const out: string[] = [];
  for (const s of view.result?.bySubject ?? []) if (!out.includes(s.name)) out.push(s.name);
  const rest = view.config.subjects.filter((s) => !out.includes(s));
  const english = rest.indexOf("English Language");
  if (english > 0) rest.unshift(...rest.splice(english, 1));
  return out.concat(rest);
}

interface Group {
  subject: string;
  items: { c: Correction; n: number }[];
  details: HTMLDetailsElement;
  list: HTMLElement;
  empty: HTMLElement;
  drawn: ShowFilter | null;
}

export function mountReview(root: HTMLElement, view: SessionView, options: ReviewOptions = {}): Review {
  const review: Review = { unfoldAll: () => undefined };
  root.textContent = "";
  const wrap = el("div", undefined, "vx-review");
  wrap.appendChild(el("h1", options.heading ?? "Your result"));
  const subjects = subjectsInOrder(view).join(", ");
  wrap.appendChild(el("p", `${examTitle(view.config.exam)} · ${subjects}`, "vx-review-sub"));
  if (options.facts && options.facts.length > 0) {
    const facts = el("dl", undefined, "vx-facts");
    for (const f of options.facts) {
      const row = el("div");
      row.append(el("dt", f.label), el("dd", f.value));
      facts.appendChild(row);
    }
    wrap.appendChild(facts);
  }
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
    if (options.actions) wrap.appendChild(options.actions);
    return review;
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
    tr.append(th, el("td", `${s.right}/${s.total}`, "vx-num"), el("td", String(s.score), "vx-num"));
    tbody.appendChild(tr);
  }
  table.appendChild(tbody);
  const tfoot = el("tfoot");
  const tr = el("tr");
  const totalHead = el("th", "Total");
  totalHead.scope = "row";
  tr.append(totalHead, el("td", ""), el("td", `${result.total} / ${result.outOf}`, "vx-num"));
  tfoot.appendChild(tr);
  table.appendChild(tfoot);
  tableWrap.appendChild(table);
  wrap.appendChild(tableWrap);

  wrap.appendChild(
    keptTogether(
      [`${result.correct} correct`, `${result.wrong} wrong`, `${result.unanswered} unanswered`],
      "vx-review-counts",
      "p",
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
  if (options.actions) wrap.appendChild(options.actions);

  // Corrections
  const section = el("section", undefined, "vx-corrections");
  section.setAttribute("aria-labelledby", `vx-corr-${view.id}`);
  const h2 = el("h2", "Corrections");
  h2.id = `vx-corr-${view.id}`;
  section.appendChild(h2);
  wrap.appendChild(section);
  if (result.corrections.length === 0) {
    section.appendChild(
      el(
        "p",
        view.correctionsNeedInternet
          ? "Corrections for this exam need the internet. Connect and open it again."
          : "No corrections for this exam.",
      ),
    );
    return review;
  }

  const filters = el("div", undefined, "vx-filters");
  const showSel = labelledSelect(`vx-f-show-${view.id}`, "Show", SHOW_OPTIONS);
  filters.append(showSel.wrap);
  section.appendChild(filters);
  const count = el("p", "", "vx-filter-count");
  count.setAttribute("aria-live", "polite");
  section.appendChild(count);

  // One folded group per subject, in the scores' order; numbering follows
  // the exam, and within a subject wrong and unanswered come first.
  const order = subjectsInOrder(view);
  const groups: Group[] = [];
  result.corrections.forEach((c, i) => {
    let g = groups.find((x) => x.subject === c.subject);
    if (!g) {
      const details = el("details", undefined, "vx-group");
      const list = el("ol", undefined, "vx-correction-list");
      const empty = el("p", "No questions of this subject match.", "vx-group-empty");
      g = { subject: c.subject, items: [], details, list, empty, drawn: null };
      groups.push(g);
    }
    g.items.push({ c, n: i + 1 });
  });
  const rank = (s: string): number => {
    const k = order.indexOf(s);
    return k < 0 ? order.length : k;
  };
  groups.sort((a, b) => rank(a.subject) - rank(b.subject));

  const rendered = new Map<number, HTMLElement>();
  const draw = (g: Group): void => {
    const show = showSel.select.value as ShowFilter;
    if (g.drawn === show) return;
    g.list.textContent = "";
    let shown = 0;
    for (const { c, n } of g.items) {
      if (!matches(c, show)) continue;
      let node = rendered.get(n);
      if (!node) {
        node = renderCorrection(c, n);
        rendered.set(n, node);
      }
      g.list.appendChild(node);
      shown += 1;
    }
    g.empty.hidden = shown > 0;
    g.drawn = show;
  };

  for (const g of groups) {
    g.items.sort((a, b) => (STATUS_RANK[a.c.status] ?? 5) - (STATUS_RANK[b.c.status] ?? 5) || a.n - b.n);
    const tally: string[] = [];
    for (const k of GROUP_COUNTS) {
      const n = g.items.filter((x) => x.c.status === k.status).length;
      if (n > 0) tally.push(`${n} ${k.label}`);
    }
    // The fold's arrow, then the subject and its figures in a box of their
    // own, so a long name wraps beside the arrow instead of under it.
    const summary = el("summary");
    const head = el("span", undefined, "vx-group-head");
    head.append(el("span", g.subject, "vx-group-name"), keptTogether(tally, "vx-group-tally"));
    summary.appendChild(head);
    g.details.append(summary, g.empty, g.list);
    g.empty.hidden = true;
    // A subject's corrections are drawn when it is first unfolded.
    g.details.addEventListener("toggle", () => {
      if (g.details.open) draw(g);
    });
    section.appendChild(g.details);
  }

  const update = (): void => {
    const show = showSel.select.value as ShowFilter;
    let shown = 0;
    for (const g of groups) {
      shown += g.items.filter((x) => matches(x.c, show)).length;
      if (g.details.open) draw(g);
    }
    const total = result.corrections.length;
    if (shown === 0) count.textContent = "No questions match.";
    else if (shown === total) count.textContent = "";
    else count.textContent = `${shown} of ${plural(total, "question", "questions")} match.`;
  };
  showSel.select.addEventListener("change", update);
  update();

  review.unfoldAll = () => {
    if (showSel.select.value !== "all") {
      showSel.select.value = "all";
      update();
    }
    for (const g of groups) {
      draw(g);
      g.details.open = true;
    }
  };
  return review;
}
