// The parts of a start form both front ends draw alike: the subjects fieldset
// with the kind's rule hints and one checkbox per subject, the year select,
// the theory box, the time line and the form around them. Which kinds are
// offered and how the exam is started stay with each screen.

import { type Child, clear, h } from "./dom";
import { RULE_HINTS, yearChoices } from "./rules";
import type { ExamKind } from "./types";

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
