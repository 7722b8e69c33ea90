// Start exam: the kind, its subjects from the downloaded packs, the year and
// (for WAEC) theory. The rules show as hints; the engine decides, and its
// refusal shows as it words it. While an exam runs the page leads with it,
// and starting another asks first, naming what ends.

import { Life, button, clear, examName, focusInView, h } from "../../../shared/src/dom";
import { EXAM_KINDS, KIND_NOTES } from "../../../shared/src/rules";
import {
  endRunningQuestion,
  fillStartFields,
  runningBlock,
  secondsLeftOf,
  showTimeAllowed,
  startFields,
  startForm,
} from "../../../shared/src/start_form";
import type { Catalogue, ExamConfig, ExamKind, SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { refreshStatus, status } from "../status";
import { loadFailed, openDialog, page, runAction } from "../ui";
import "./personal.css";

export const startScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Start exam" });
  let closeAsk: (() => void) | null = null;
  const body = h("div", { class: "stack" }, h("p", { class: "loading" }, "Loading…"));
  main.appendChild(body);

  const draw = (cat: Catalogue): void => {
    clear(body);
    // The running exam first: going back to it is the first thing offered.
    const running = status()?.examInProgress ?? null;
    const secondsLeft = running ? secondsLeftOf(running) : (): number => 0;
    let resume: HTMLButtonElement | null = null;
    if (running) {
      resume = button(
        "Resume your exam",
        () => navigate("#/exam/" + encodeURIComponent(running.id)),
        "button primary",
      );
      const block = runningBlock(running, secondsLeft, resume);
      body.appendChild(block.node);
      life.every(1000, block.tick);
    }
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

    const fields = startFields(true);
    const { yearSelect, theory } = fields;

    const picked = (): string[] => subjectsOf(kind).filter((s) => chosen.has(s));
    const updateTime = (): void => showTimeAllowed(fields, kind, picked(), kind === "waec" && theory.checked);
    theory.addEventListener("change", updateTime);

    const drawChoices = (): void => {
      fillStartFields(fields, kind, subjectsOf(kind), cat.years || {}, cat.aiExamYear, "start-subject-", (subject, on) => {
        if (on) chosen.add(subject);
        else chosen.delete(subject);
        updateTime();
      });
      updateTime();
    };

    // With an exam running, Resume is the filled button; Start exam is not.
    const startButton = h("button", { type: "submit", class: running ? "button" : "button primary" }, "Start exam");
    const form = startForm(kindSet, fields, !!running, startButton);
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
    // Nothing is sent unless the student says to end the running exam.
    const askFirst = (): void => {
      if (closeAsk || !running) return;
      let starting = false;
      openDialog(
        "End your running exam?",
        (box, close) => {
          closeAsk = close;
          const keep = button("Keep my exam", close, "button primary");
          const go = button(
            "Start new exam",
            () => {
              starting = true;
              close();
              if (life.alive) void send();
            },
            "button",
          );
          box.append(
            h("p", { class: "dialog-text" }, endRunningQuestion(running, secondsLeft())),
            h("div", { class: "dialog-actions" }, keep, go),
          );
        },
        () => {
          closeAsk = null;
          // Kept (or Esc): the way back into it, however far down the form was.
          if (!starting && life.alive && resume) focusInView(resume);
        },
      );
    };
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      if (running) askFirst();
      else void send();
    });
  };

  // A fresh snapshot too: whether an exam is still running decides the warning.
  Promise.all([invoke<Catalogue>("exam_catalogue"), refreshStatus().catch(() => status())]).then(
    ([cat]) => {
      if (life.alive) draw(cat);
    },
    loadFailed(life, body, alert),
  );

  return () => {
    life.end();
    if (closeAsk) closeAsk();
  };
};
