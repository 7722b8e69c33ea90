// A new exam: the kind, its subjects, the year and (for WAEC) theory. The
// rules are shown as hints; the centre computer decides and its refusal is
// shown as it words it. While an exam runs the screen leads with it and
// "Resume your exam"; starting another asks first, naming what ends, once
// the form itself is one the centre takes.

import { type Asked, ask } from "../../../shared/src/confirm";
import { EXAM_KINDS, KIND_NOTES } from "../../../shared/src/rules";
import {
  endRunningQuestion,
  fillStartFields,
  runningBlock,
  secondsLeftOf,
  showTimeAllowed,
  startFields,
  startForm,
  startRefusal,
} from "../../../shared/src/start_form";
import type { Catalogue, ExamKind, SessionView } from "../../../shared/src/types";
import { ApiError, NetworkError, catalogue, currentSession, isSeatChanging, startSession } from "../api";
import { Life, button, clear, examName, h, load, setTitle, showAlert } from "../dom";
import { openingOf } from "../exam_opening";
import { navigate, type Screen } from "../router";

const WAITING_TEXT = "Waiting for the centre…";

export const startScreen: Screen = (root) => {
  const life = new Life();
  let asked: Asked | null = null;
  setTitle("Start an exam");
  const loadingLine = h("p", { class: "loading", role: "status" }, "Loading…");
  const body = h("div", { class: "stack" }, loadingLine);
  const alertSlot = h("div", { class: "alert-slot" });
  root.appendChild(h("section", { class: "screen start" }, h("h1", {}, "Start an exam"), body, alertSlot));

  const draw = (cat: Catalogue, running: SessionView | null): void => {
    clear(body);
    // The running exam first: going back to it is the first thing offered.
    const secondsLeft = running ? secondsLeftOf(running) : (): number => 0;
    let resume: HTMLButtonElement | null = null;
    if (running) {
      const opening = openingOf(running);
      // In place of this screen, as a start does: Back from the exam goes Home.
      resume = button(
        "Resume your exam",
        () => navigate("/exam/" + encodeURIComponent(running.id), { exam: opening }, true),
        "button primary",
      );
      const block = runningBlock(running, secondsLeft, resume);
      body.appendChild(block.node);
      life.every(1000, block.tick);
    }

    const kinds = EXAM_KINDS.filter((k) => Array.isArray(cat.subjects[k]) && cat.subjects[k].length > 0);
    if (kinds.length === 0) {
      body.appendChild(h("p", { class: "card" }, "No exams are on this computer yet. Ask your centre to download the questions."));
      body.appendChild(button("Back home", () => navigate("/")));
      return;
    }

    let kind: ExamKind = kinds[0];
    const chosen: Record<string, boolean> = {};

    const kindSet = h("fieldset", { class: "kinds" }, h("legend", {}, "Exam"));
    const kindRow = h("div", { class: "kind-row" });
    kindSet.appendChild(kindRow);
    for (const k of kinds) {
      const id = "kind-" + k;
      const radio = h("input", { type: "radio", name: "exam", id, value: k, checked: k === kind });
      radio.addEventListener("change", () => {
        if (!radio.checked) return;
        kind = k;
        for (const key of Object.keys(chosen)) delete chosen[key];
        drawChoices();
      });
      kindRow.appendChild(
        h(
          "label",
          { class: "kind", for: id },
          radio,
          h("img", { src: "/exams/" + k + ".svg", alt: "", width: 96, height: 64 }),
          h("span", { class: "kind-name" }, examName(k)),
          h("span", { class: "kind-note", "aria-hidden": "true" }, KIND_NOTES[k]),
        ),
      );
    }

    const fields = startFields(false);
    const { yearSelect, theory } = fields;
    theory.addEventListener("change", () => updateTime());

    const picked = (): string[] => (cat.subjects[kind] || []).filter((s) => chosen[s]);
    const updateTime = (): void => showTimeAllowed(fields, kind, picked(), kind === "waec" && theory.checked);

    const drawChoices = (): void => {
      fillStartFields(fields, kind, cat.subjects[kind] || [], cat.years, cat.aiExamYear, "subject-", (subject, on) => {
        chosen[subject] = on;
        updateTime();
      });
      updateTime();
    };

    // With an exam running, Resume is the filled button; Start exam is not.
    const startButton = h("button", { type: "submit", class: running ? "button" : "button primary" }, "Start exam");
    const form = startForm(kindSet, fields, !!running, startButton, button("Back home", () => navigate("/")));
    body.appendChild(form);
    drawChoices();

    let busy = false;
    const start = (): void => {
      const subjects = picked();
      startSession({
        exam: kind,
        subjects,
        year: yearSelect.value === "" ? null : yearSelect.value,
        withTheory: kind === "waec" && theory.checked,
      }).then(
        (view) => {
          // The exam replaces this screen in the history: Back from it goes
          // Home, never to a form one tap from ending it.
          if (life.alive) navigate("/exam/" + encodeURIComponent(view.id), { exam: openingOf(view) }, true);
        },
        (e: unknown) => {
          if (!life.alive) return;
          busy = false;
          startButton.disabled = false;
          if (e instanceof ApiError) showAlert(alertSlot, e.message);
          else if (e instanceof NetworkError) showAlert(alertSlot, "Can't reach the centre computer. Try again in a moment.");
          else showAlert(alertSlot, "Something went wrong. Try again.");
          const alert = alertSlot.querySelector<HTMLElement>("[role=alert]");
          if (alert) alert.scrollIntoView({ block: "nearest" });
        },
      );
    };
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      if (busy) return;
      // The form's own rules first: no question comes before a refusal.
      const refusal = startRefusal(kind, picked());
      if (refusal) {
        showAlert(alertSlot, refusal);
        alertSlot.querySelector<HTMLElement>("[role=alert]")?.scrollIntoView({ block: "nearest" });
        return;
      }
      busy = true;
      showAlert(alertSlot, null);
      const go = (): void => {
        startButton.disabled = true;
        start();
      };
      if (!running) {
        go();
        return;
      }
      // Nothing is sent unless the learner says to end the running exam.
      asked = ask({
        title: "End your running exam?",
        text: endRunningQuestion(running, secondsLeft()),
        keep: "Keep my exam",
        go: "Start new exam",
        // Kept: the way back into it, however far down the form was.
        keepTo: resume ?? undefined,
      });
      void asked.answer.then((goOn) => {
        asked = null;
        if (!life.alive) return;
        if (goOn) go();
        else busy = false;
      });
    });
  };

  load(
    life,
    () => Promise.all([catalogue(), currentSession()]),
    ([cat, running]) => draw(cat, running),
    (e) => {
      clear(body);
      showAlert(alertSlot, e instanceof ApiError ? e.message : "Something went wrong. Try again.");
      body.appendChild(button("Back home", () => navigate("/")));
    },
    // Under the banner that says the seat is being given: the screen waits
    // for the centre, and goes on by itself once the give has ended.
    (e) => {
      if (isSeatChanging(e)) loadingLine.textContent = WAITING_TEXT;
    },
  );
  return () => {
    life.end();
    if (asked) asked.close();
  };
};
