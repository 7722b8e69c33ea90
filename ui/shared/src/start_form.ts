// The parts of a start form both front ends draw alike: the subjects fieldset
// with the kind's rule hints and one checkbox per subject, the year select,
// the theory box, the time line and the form around them. Which kinds are
// offered and how the exam is started stay with each screen.

import { isAnswered } from "./answered";
import { formatCountdown } from "./clock";
import { type Child, clear, examName, h } from "./dom";
import { RULE_HINTS, allowance, durationText, yearChoices } from "./rules";
import type { ExamKind, SessionView } from "./types";

export interface StartFields {
  subjectSet: HTMLFieldSetElement;
  yearSelect: HTMLSelectElement;
  yearField: HTMLDivElement;
  theory: HTMLInputElement;
  theoryField: HTMLDivElement;
  timeLine: HTMLParagraphElement;
}

/** The empty fields; `liveTime` has screen readers announce each new time line. */
export function startFields(liveTime: boolean): StartFields {
  const yearSelect = h("select", { id: "start-year" });
  const theory = h("input", { type: "checkbox", id: "start-theory" });
  return {
    subjectSet: h("fieldset", { class: "subjects" }),
    yearSelect,
    yearField: h("div", { class: "field" }, h("label", { for: "start-year" }, "Year"), yearSelect),
    theory,
    theoryField: h("div", { class: "check" }, theory, h("label", { for: "start-theory" }, "Include theory questions")),
    timeLine: h("p", { class: "hint time", "aria-live": liveTime ? "polite" : null }),
  };
}

/**
 * Fills the fields for `kind`: its rule hints and one unticked box per subject
 * (ids `idPrefix + kind + "-" + i`, each change told to `toggled`), "Any year"
 * and its years, theory unticked and shown for WAEC only.
 */
export function fillStartFields(
  f: StartFields,
  kind: ExamKind,
  subjects: string[],
  years: Record<string, string[]>,
  aiExamYear: string,
  idPrefix: string,
  toggled: (subject: string, on: boolean) => void,
): void {
  clear(f.subjectSet);
  f.subjectSet.appendChild(h("legend", {}, "Subjects"));
  const hints = h("ul", { class: "hints" });
  for (const rule of RULE_HINTS[kind]) hints.appendChild(h("li", {}, rule));
  f.subjectSet.appendChild(hints);
  const list = h("div", { class: "subject-list" });
  subjects.forEach((subject, i) => {
    const id = idPrefix + kind + "-" + i;
    const box = h("input", { type: "checkbox", id, value: subject });
    box.addEventListener("change", () => toggled(subject, box.checked));
    list.appendChild(h("div", { class: "check" }, box, h("label", { for: id }, subject)));
  });
  f.subjectSet.appendChild(list);

  clear(f.yearSelect);
  f.yearSelect.appendChild(h("option", { value: "" }, "Any year"));
  for (const y of yearChoices(kind, years, aiExamYear)) f.yearSelect.appendChild(h("option", { value: y }, y));

  f.theory.checked = false;
  f.theoryField.hidden = kind !== "waec";
}

/** The time line for the subjects picked: empty (and so hidden) until one is. */
export function showTimeAllowed(f: StartFields, kind: ExamKind, subjects: string[], withTheory: boolean): void {
  f.timeLine.textContent =
    subjects.length > 0 ? "Time allowed: " + durationText(allowance(kind, subjects, withTheory)) + "." : "";
  f.timeLine.hidden = subjects.length === 0;
}

/** How many of a session's questions have an answer. */
export function answeredCount(view: SessionView): number {
  return view.questions.filter((q) => isAnswered(q, view.answers, view.typed)).length;
}

/** The time left of a running exam as read at each call, counting down from `view`'s. */
export function secondsLeftOf(view: SessionView): () => number {
  const ends = Date.now() + Math.max(0, view.remainingSec ?? 0) * 1000;
  return () => Math.max(0, (ends - Date.now()) / 1000);
}

/** The exam's subjects in the order its questions come, then any without a question. */
export function subjectsAsSat(view: SessionView): string[] {
  const out: string[] = [];
  for (const q of view.questions ?? []) if (!out.includes(q.subject)) out.push(q.subject);
  for (const s of view.config.subjects) if (!out.includes(s)) out.push(s);
  return out;
}

/**
 * The first rule of a new exam that the subjects picked break, in the
 * engine's own words, or null. The engine checks again when the exam
 * starts; a start screen asks this first, so a running exam is never asked
 * about for a start that would be refused.
 */
export function startRefusal(kind: ExamKind, subjects: string[]): string | null {
  if (subjects.length === 0) return "Pick at least one subject.";
  if (kind === "waec") return subjects.length === 1 ? null : "WAEC practice is one subject at a time.";
  if (subjects.length > 4) return "Pick up to 4 subjects.";
  if (subjects.length === 4 && !subjects.includes("English Language")) {
    return "With 4 subjects, English Language must be one of them, like in JAMB.";
  }
  return null;
}

/** "5 of 180 answered". */
function progressText(view: SessionView): string {
  return answeredCount(view) + " of " + view.questions.length + " answered";
}

/**
 * The question a new start asks while an exam runs: "This ends your running
 * JAMB exam: 5 of 180 answered, 1:52:10 left. Start a new exam anyway?"
 */
export function endRunningQuestion(view: SessionView, secondsLeft: number): string {
  return (
    "This ends your running " +
    examName(view.config.exam) +
    " exam: " +
    progressText(view) +
    ", " +
    formatCountdown(secondsLeft) +
    " left. Start a new exam anyway?"
  );
}

/** The running exam's block that leads a start screen; `tick` shows the time left again. */
export interface RunningBlock {
  node: HTMLElement;
  tick(): void;
}

/**
 * The block that leads a start screen while an exam runs: its exam and
 * subjects (in the order the exam serves them), how much is answered, the time left (`secondsLeft`, read at
 * every tick) and `resume`, the first and filled button.
 */
export function runningBlock(view: SessionView, secondsLeft: () => number, resume: HTMLElement): RunningBlock {
  const time = h("span", { class: "running-time" });
  const tick = (): void => {
    time.textContent = formatCountdown(secondsLeft()) + " left";
  };
  tick();
  const node = h(
    "section",
    { class: "card running-exam", "aria-labelledby": "running-exam-title" },
    h("h2", { id: "running-exam-title" }, "Your running exam"),
    h("p", { class: "running-what" }, examName(view.config.exam) + " · " + subjectsAsSat(view).join(", ")),
    h("p", { class: "running-progress" }, progressText(view) + " · ", time),
    h("div", { class: "actions" }, resume),
  );
  return { node, tick };
}

/** The form: the kinds, the fields, a warning when an exam is running, then `actions`. */
export function startForm(kindSet: HTMLElement, f: StartFields, running: boolean, ...actions: Child[]): HTMLFormElement {
  return h(
    "form",
    { class: "card start-form", novalidate: true },
    kindSet,
    f.subjectSet,
    f.yearField,
    f.theoryField,
    f.timeLine,
    running ? h("p", { class: "warning" }, "Starting a new exam ends the one you have running.") : null,
    h("div", { class: "actions" }, ...actions),
  );
}
