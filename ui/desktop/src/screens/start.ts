// Start exam: the kind, its subjects from the downloaded packs, the year and
// (for WAEC) theory. The rules show as hints; the engine decides, and its
// refusal shows as it words it. While an exam runs the page leads with it,
// and starting another asks first, naming what ends, once the form itself
// is one the engine takes. The page follows the running exam: once its time
// is up (or a read of the status says it ended) it shows it ended, with its
// result, and a new start asks nothing.

import { Life, button, clear, examName, focusInView, h } from "../../../shared/src/dom";
import { EXAM_KINDS, KIND_NOTES } from "../../../shared/src/rules";
import {
  endRunningQuestion,
  fillStartFields,
  runningBlock,
  showTimeAllowed,
  startFields,
  startForm,
  startRefusal,
} from "../../../shared/src/start_form";
import type { Catalogue, ExamConfig, ExamKind, SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { examSecondsLeft, followProgram, onStatus, refreshStatus, status } from "../status";
import { loadFailed, openDialog, page, runAction, showError } from "../ui";
import { endedCard } from "./ended";
import "./personal.css";

export const startScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Start exam" });
  let closeAsk: (() => void) | null = null;
  const body = h("div", { class: "stack" }, h("p", { class: "loading" }, "Loading…"));
  main.appendChild(body);

  let stopFollowing: (() => void) | null = null;

  const draw = (cat: Catalogue): void => {
    clear(body);
    // The running exam first: going back to it is the first thing offered.
    let running = status()?.examInProgress ?? null;
    const secondsLeft = running ? examSecondsLeft(running) : (): number => 0;
    let resume: HTMLButtonElement | null = null;
    let block: HTMLElement | null = null;
    if (running) {
      const id = running.id;
      resume = button("Resume your exam", () => navigate("#/exam/" + encodeURIComponent(id)), "button primary");
      const shown = runningBlock(running, secondsLeft, resume);
      block = shown.node;
      const time = block.querySelector(".running-time");
      // At zero the exam is being submitted by its clock: no time is left to resume.
      const tick = (): void => {
        shown.tick();
        if (time && secondsLeft() <= 0) time.textContent = "Time is up.";
      };
      tick();
      body.appendChild(block);
      life.every(1000, tick);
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

    // The running exam has ended (its clock, or elsewhere): said in its
    // place, with its result (the focus on its link when it was on Resume);
    // the warning goes and a start asks nothing.
    const showEnded = (): void => {
      const view = running;
      if (!view) return;
      running = null;
      resume = null;
      if (closeAsk) closeAsk();
      form.querySelector(".warning")?.remove();
      startButton.className = "button primary";
      const place = h("div", { class: "resume-slot" });
      const focused = !!block && block.contains(document.activeElement);
      if (block) block.replaceWith(place);
      block = null;
      void endedCard(view, life).then((card) => {
        if (!card || !place.isConnected) return;
        place.replaceWith(card);
        if (focused) card.querySelector("a")?.focus();
      });
    };
    if (running) {
      stopFollowing = followProgram();
      const stopHearing = onStatus((s) => {
        if (running && !s.examInProgress) showEnded();
      });
      const stopIt = stopFollowing;
      stopFollowing = () => {
        stopIt();
        stopHearing();
      };
    }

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
      showRefusalInView();
    };
    // A refusal shows above the form: bring it into sight.
    const showRefusalInView = (): void => {
      const shown = alert.querySelector<HTMLElement>("[role=alert]");
      if (shown && life.alive) shown.scrollIntoView({ block: "nearest" });
    };
    // Nothing is sent unless the student says to end the running exam.
    const askFirst = (): void => {
      const view = running;
      if (closeAsk || !view) return;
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
            h("p", { class: "dialog-text" }, endRunningQuestion(view, secondsLeft())),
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
    let checking = false;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      if (checking) return;
      // The form's own rules first: no question comes before a refusal.
      const refusal = startRefusal(kind, picked());
      if (refusal) {
        showError(alert, refusal);
        showRefusalInView();
        return;
      }
      if (!running) {
        void send();
        return;
      }
      // Whether it still runs: its clock may have ended it a moment ago.
      checking = true;
      refreshStatus()
        .catch(() => status())
        .then((s) => {
          checking = false;
          if (!life.alive) return;
          if (running && s && !s.examInProgress) showEnded();
          if (running) askFirst();
          else void send();
        });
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
    if (stopFollowing) stopFollowing();
    if (closeAsk) closeAsk();
  };
};
