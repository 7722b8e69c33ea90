// Start exam: the kind, its subjects from the downloaded packs, the year and
// (for WAEC) theory. The rules show as hints; the engine decides, and its
// refusal shows as it words it.

import { Life, button, clear, examName, h, showAlert } from "../../../shared/src/dom";
import { EXAM_KINDS, KIND_NOTES, RULE_HINTS, allowance, durationText, yearChoices } from "../../../shared/src/rules";
import type { Catalogue, ExamConfig, ExamKind, SessionView } from "../../../shared/src/types";
import { errorText, invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { refreshStatus, status } from "../status";
import { page, runAction, showError } from "../ui";
import "./personal.css";

export const startScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Start exam" });
  const body = h("div", { class: "stack" }, h("p", { class: "loading" }, "Loading…"));
  main.appendChild(body);

  const draw = (cat: Catalogue): void => {
    clear(body);
    const subjectsOf = (k: ExamKind): string[] => (cat.subjects && Array.isArray(cat.subjects[k]) ? cat.subjects[k] : []);
    const kinds = EXAM_KINDS.filter((k) => subjectsOf(k).length > 0);
    if (kinds.length === 0) {
      body.append(
        h("p", { class: "card empty" }, "No questions are on this computer yet. Download a pack first."),
        h("div", { class: "actions" }, button("Go to Packs", () => navigate("#/packs"), "button primary")),
      );
      return;
    }

    let kind: ExamKind = kinds[0];
    const chosen = new Set<string>();

    const kindSet = h("fieldset", { class: "kinds" }, h("legend", {}, "Exam"));
    const kindRow = h("div", { class: "kind-row" });
    kindSet.appendChild(kindRow);
    for (const k of kinds) {
      const id = "start-kind-" + k;
      const noteId = id + "-note";
      const radio = h("input", { type: "radio", name: "exam", id, value: k, checked: k === kind, "aria-describedby": noteId });
      radio.addEventListener("change", () => {
        if (!radio.checked) return;
        kind = k;
        chosen.clear();
        drawChoices();
      });
      kindRow.appendChild(
        h(
          "div",
          { class: "kind" },
          radio,
          h("label", { for: id, class: "kind-name" }, examName(k)),
          h("span", { class: "kind-note", id: noteId }, KIND_NOTES[k]),
        ),
      );
    }

    const subjectSet = h("fieldset", { class: "subjects" });
    const yearSelect = h("select", { id: "start-year" });
    const yearField = h("div", { class: "field" }, h("label", { for: "start-year" }, "Year"), yearSelect);
    const theory = h("input", { type: "checkbox", id: "start-theory" });
    const theoryField = h("div", { class: "check" }, theory, h("label", { for: "start-theory" }, "Include theory questions"));
    const timeLine = h("p", { class: "hint time", "aria-live": "polite" });

    const picked = (): string[] => subjectsOf(kind).filter((s) => chosen.has(s));
    const updateTime = (): void => {
      timeLine.textContent =
        "Time allowed: " + durationText(allowance(kind, picked(), kind === "waec" && theory.checked)) + ".";
    };
    theory.addEventListener("change", updateTime);

    const drawChoices = (): void => {
      clear(subjectSet);
      subjectSet.appendChild(h("legend", {}, "Subjects"));
      const hints = h("ul", { class: "hints" });
      for (const rule of RULE_HINTS[kind]) hints.appendChild(h("li", {}, rule));
      subjectSet.appendChild(hints);
      const list = h("div", { class: "subject-list" });
      subjectsOf(kind).forEach((subject, i) => {
        const id = "start-subject-" + kind + "-" + i;
        const box = h("input", { type: "checkbox", id, value: subject });
        box.addEventListener("change", () => {
          if (box.checked) chosen.add(subject);
          else chosen.delete(subject);
          updateTime();
        });
        list.appendChild(h("div", { class: "check" }, box, h("label", { for: id }, subject)));
      });
      subjectSet.appendChild(list);

      clear(yearSelect);
      yearSelect.appendChild(h("option", { value: "" }, "Any year"));
      for (const y of yearChoices(kind, cat.years || {}, cat.aiExamYear)) yearSelect.appendChild(h("option", { value: y }, y));

      theory.checked = false;
      theoryField.hidden = kind !== "waec";
      updateTime();
    };

    const running = status()?.examInProgress ?? null;
    const startButton = h("button", { type: "submit", class: "button primary" }, "Start exam");
    const form = h(
      "form",
      { class: "card start-form", novalidate: true },
      kindSet,
      subjectSet,
      yearField,
      theoryField,
      timeLine,
      running ? h("p", { class: "warning" }, "Starting a new exam ends the one you have running.") : null,
      h("div", { class: "actions" }, startButton),
    );
    body.appendChild(form);
    drawChoices();

    const send = async (): Promise<void> => {
      await runAction(startButton, alert, async () => {
        const config: ExamConfig = {
          surface: "me",
          exam: kind,
          subjects: picked(),
          year: yearSelect.value === "" ? null : yearSelect.value,
          withTheory: kind === "waec" && theory.checked,
        };
        const view = await invoke<SessionView>("exam_start", { config });
        if (life.alive) navigate("#/exam/" + encodeURIComponent(view.id));
      });
      // A refusal shows above the form: bring it into sight.
      const shown = alert.querySelector<HTMLElement>("[role=alert]");
      if (shown && life.alive) shown.scrollIntoView({ block: "nearest" });
    };
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      void send();
    });
  };

  // A fresh snapshot too: whether an exam is still running decides the warning.
  Promise.all([invoke<Catalogue>("exam_catalogue"), refreshStatus().catch(() => status())]).then(
    ([cat]) => {
      if (life.alive) draw(cat);
    },
    (e) => {
      if (!life.alive) return;
      clear(body);
      showError(alert, e);
    },
  );

  return () => life.end();
};
