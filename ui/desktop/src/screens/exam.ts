// The running exam (#/exam/:id): the shared runner over the exam commands.
// Each answer's reply brings the time left, which keeps the countdown in
// step. When the time runs out the engine submits the exam by itself within
// seconds; the screen waits for that and then shows the result. The app's
// navigation stays hidden while the exam runs: leaving is one explicit
// button that says the clock goes on, and asks first.

import { Life, button, clear, h, showAlert } from "../../../shared/src/dom";
import { examTitle, mountRunner } from "../../../shared/src/runner";
import type { RunnerBackend, RunnerHandle } from "../../../shared/src/runner";
import { TimeUpPoll } from "../../../shared/src/time_up";
import type { AnswerReply, QuestionView, SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { openDialog, page, showError } from "../ui";
import "./personal.css";

const SUBMITTED = "This exam has already been submitted.";
const LEAVE = "Leave exam";
const LEAVE_NOTE = "The clock keeps running.";

export const desktopBackend: RunnerBackend = {
  question: (sessionId, questionId) => invoke<QuestionView>("exam_question", { sessionId, questionId }),
  answer: (sessionId, body) =>
    invoke<AnswerReply>("exam_answer", {
      sessionId,
      questionId: body.questionId,
      option: body.option,
      typed: body.typed,
      current: body.current,
    }),
  goto: async (sessionId, index) => {
    await invoke<null>("exam_goto", { sessionId, index });
  },
  submit: (sessionId) => invoke<SessionView>("exam_submit", { sessionId }),
  // Commands answer or refuse; there is no network between page and program.
  isNetworkError: () => false,
};

export const examScreen: Screen = (root, params) => {
  const id = params.id;
  const life = new Life();
  let handle: RunnerHandle | null = null;
  let ended = false;
  // Closes the leave question when it is open.
  let closeLeave: (() => void) | null = null;

  const { main, alert } = page(root, { title: "Exam", nav: false });
  // The exam uses the width a wide window gives it.
  main.classList.add("exam-page");
  const body = h("div", { class: "exam-body" }, h("p", { class: "loading" }, "Loading your exam…"));
  main.appendChild(body);

  const showResult = (): void => {
    if (ended || !life.alive) return;
    ended = true;
    if (closeLeave) closeLeave();
    if (handle) {
      handle.destroy();
      handle = null;
    }
    navigate("#/result/" + encodeURIComponent(id), true);
  };

  // Whether the exam is over (submitted here, by the clock or by a newer start).
  const checkEnded = (): Promise<boolean> =>
    invoke<SessionView>("exam_result", { sessionId: id }).then((view) => {
      if (view.status !== "in_progress") {
        showResult();
        return true;
      }
      // Time the engine still gives lifts a time-up the countdown called by itself.
      if (handle) handle.setRemaining(view.remainingSec);
      return false;
    });

  // After time-up: ask until the engine has submitted the exam.
  const timeUp = new TimeUpPoll(
    life,
    (again) =>
      checkEnded().then(
        (over) => {
          if (!over) again();
        },
        (e) => {
          if (!life.alive) return;
          showError(alert, e);
          again();
        },
      ),
    () => ended,
  );

  const start = (view: SessionView): void => {
    clear(body);
    // The runner carries the page's heading (exam name beside the countdown).
    main.querySelector("h1")?.remove();
    document.title = examTitle(view.config.exam) + " practice · Vellix";
    handle = mountRunner(body, view, desktopBackend, {
      onFinished: () => showResult(),
      onTimeUp: () => timeUp.start(),
      onTimeResumed: () => timeUp.stop(),
      onError: (message) => {
        if (message === SUBMITTED) {
          showResult();
          return;
        }
        showAlert(alert, message);
      },
    });
    // Quieter than Submit and after it in Tab order, at the heading's end;
    // its note says what leaving means.
    const note = h("span", { class: "vx-leave-note", id: "vx-leave-note" }, LEAVE_NOTE);
    const leave = button(LEAVE, askLeave, "vx-btn vx-btn-small vx-leave");
    leave.setAttribute("aria-describedby", note.id);
    handle.tools.append(note, leave);
  };

  // Leaving asks first: the exam goes on being timed while away.
  const askLeave = (): void => {
    if (closeLeave || ended || !life.alive) return;
    openDialog(
      "Leave this exam?",
      (box, close) => {
        closeLeave = close;
        const stay = button("Stay in the exam", close, "button");
        const go = button(
          "Leave exam",
          () => {
            close();
            if (life.alive && !ended) navigate("#/home");
          },
          "button primary",
        );
        box.append(
          h(
            "p",
            { class: "dialog-text" },
            "The clock keeps running while you are away, and the exam is submitted when its time is up. Resume it from Home.",
          ),
          h("div", { class: "dialog-actions" }, stay, go),
        );
      },
      () => {
        closeLeave = null;
      },
    );
  };

  const notRunning = (e: unknown): void => {
    clear(body);
    if (typeof e === "string") showAlert(alert, e);
    else showError(alert, e);
    body.appendChild(h("div", { class: "actions" }, button("Back home", () => navigate("#/home"), "button primary")));
  };

  // exam_open also starts the exam's clock again when it was stopped.
  invoke<SessionView | null>("exam_open").then(
    (view) => {
      if (!life.alive) return;
      if (view && view.id === id && view.status === "in_progress") {
        start(view);
        return;
      }
      checkEnded().then(
        (over) => {
          if (!over && life.alive) notRunning("This exam is not the one running on this computer.");
        },
        (e) => {
          if (life.alive) notRunning(e);
        },
      );
    },
    (e) => {
      if (life.alive) notRunning(e);
    },
  );

  return () => {
    life.end();
    if (closeLeave) closeLeave();
    if (handle) {
      // What is typed but not yet sent goes out before the runner stops.
      const leaving = handle;
      handle = null;
      void leaving.drain().finally(() => leaving.destroy());
    }
  };
};
