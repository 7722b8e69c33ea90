// A new exam: the kind, its subjects, the year and (for WAEC) theory. The
// rules are shown as hints; the centre computer decides and its refusal is
// shown as it words it.

import { EXAM_KINDS, KIND_NOTES, allowance, durationText } from "../../../shared/src/rules";
import { fillStartFields, startFields, startForm } from "../../../shared/src/start_form";
import type { Catalogue, ExamKind, SessionView } from "../../../shared/src/types";
import { ApiError, NetworkError, catalogue, currentSession, startSession } from "../api";
import { Life, button, clear, examName, h, load, setTitle, showAlert } from "../dom";
import { navigate, type Screen } from "../router";

export const startScreen: Screen = (root) => {
  const life = new Life();
  setTitle("Start an exam");
  const body = h("div", { class: "stack" }, h("p", { class: "loading" }, "Loading…"));
  const alertSlot = h("div", { class: "alert-slot" });
  root.appendChild(h("section", { class: "screen start" }, h("h1", {}, "Start an exam"), body, alertSlot));

  const draw = (cat: Catalogue, running: SessionView | null): void => {
    clear(body);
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
    const { yearSelect, theory, timeLine } = fields;
    theory.addEventListener("change", () => updateTime());

    const updateTime = (): void => {
      const subjects = Object.keys(chosen).filter((s) => chosen[s]);
      timeLine.textContent = "Time allowed: " + durationText(allowance(kind, subjects, kind === "waec" && theory.checked)) + ".";
    };

    const drawChoices = (): void => {
      fillStartFields(fields, kind, cat.subjects[kind] || [], cat.years, cat.aiExamYear, "subject-", (subject, on) => {
        chosen[subject] = on;
        updateTime();
      });
      updateTime();
    };

    const startButton = h("button", { type: "submit", class: "button primary" }, "Start exam");
    const form = startForm(kindSet, fields, !!running, startButton, button("Back home", () => navigate("/")));
    body.appendChild(form);
    drawChoices();

    let busy = false;
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      if (busy) return;
      busy = true;
      startButton.disabled = true;
      showAlert(alertSlot, null);
      const subjects = (cat.subjects[kind] || []).filter((s) => chosen[s]);
      startSession({
        exam: kind,
        subjects,
        year: yearSelect.value === "" ? null : yearSelect.value,
        withTheory: kind === "waec" && theory.checked,
      }).then(
        (view) => {
          if (life.alive) navigate("/exam/" + encodeURIComponent(view.id));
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
  );
  return () => life.end();
};
