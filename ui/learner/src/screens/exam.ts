// /exam/:id — the running exam. Loads the session, hands it to the shared
// runner, keeps the time in step with the centre through the heartbeat, and
// shows the result once the exam has ended (submitted here, by the clock, or
// elsewhere).
import { errorText, examTitle, forgetExam, mountRunner } from "../../../shared/src/runner";
import type { RunnerBackend, RunnerHandle } from "../../../shared/src/runner";
import { TimeUpPoll } from "../../../shared/src/time_up";
import type { SessionView } from "../../../shared/src/types";
import * as api from "../api";
import { showOpening } from "../exam_opening";
import { preloadFormulas } from "../formulas";
import { showReview } from "./result";
import { Life, h, load, setTitle, showAlert } from "../dom";
import { navigate } from "../router";
import type { Screen } from "../router";

const HEARTBEAT_MS = 20000;

const backend: RunnerBackend = {
  question: (sid, qid) => api.question(sid, qid),
  answer: (sid, body) => api.answer(sid, body),
  goto: (sid, index) => api.goto(sid, index),
  submit: (sid) => api.submit(sid),
  isNetworkError: (e) => api.isNetworkError(e),
  // A bad answer, or an exam that is not there or not this seat's; anything
  // else (an ended sign-in, a centre that stopped or failed) may pass later.
  isFinalRefusal: (e) => e instanceof api.ApiError && (e.status === 400 || e.status === 403 || e.status === 404),
};

export const examScreen: Screen = (root, params, state) => {
  const id = params.id;
  const life = new Life();
  let handle: RunnerHandle | null = null;
  let done = false;
  let checking = false;
  let lifeAfter: Life | null = null;
  let left = false;
  let stopConnectivity: (() => void) | null = null;

  setTitle("Exam");
  const alertSlot = h("div", { class: "alert-slot" });
  const body = h("div", { class: "exam-body" });
  root.append(alertSlot, body);
  // Until the exam's reply comes: what the start (or Home) said of it, with
  // its time left; the formula renderer is on its way meanwhile.
  let closeOpening: (() => void) | null = null;
  const opened = (): void => {
    if (closeOpening) closeOpening();
    closeOpening = null;
  };
  if (state.exam) {
    closeOpening = showOpening(body, state.exam);
    if (state.exam.hasFormula) preloadFormulas();
  } else {
    body.appendChild(h("p", {}, "Loading your exam…"));
  }

  // 404 (no such exam) and 403 (another seat's) go home with the server's text.
  const refused = (e: unknown): void => {
    if (left) return;
    if (e instanceof api.ApiError && (e.status === 404 || e.status === 403)) {
      showAlert(alertSlot, e.message);
      navigate("/", { message: e.message }, true);
      return;
    }
    if (e instanceof api.ApiError && (e.status === 401 || e.code === "NOT_A_CENTRE")) return;
    showAlert(alertSlot, errorText(e));
  };

  const stopRunner = (): void => {
    if (stopConnectivity) {
      stopConnectivity();
      stopConnectivity = null;
    }
    if (handle) {
      handle.destroy();
      handle = null;
    }
  };

  // Runs under the result's own Life (the exam's has ended by then).
  const render = (view: SessionView): void => {
    opened();
    setTitle("Your result");
    showAlert(alertSlot, null);
    body.textContent = "";
    root.classList.remove("exam-wide");
    const review = h("div");
    body.appendChild(review);
    showReview(review, view);
    // The result from its top, however far down the exam was scrolled.
    window.scrollTo(0, 0);
  };

  // The ended exam's review, from the results route (its pictures point at
  // this computer's copies); the view already at hand when that fails.
  const showResult = (view: SessionView | null): void => {
    if (done || !life.alive) return;
    done = true;
    stopRunner();
    forgetExam(id);
    life.end();
    const again = new Life();
    lifeAfter = again;
    load(again, () => api.result(id), render, (e) => {
      if (view && view.result) render(view);
      else refused(e);
    });
  };

  // Asks the centre whether this exam is over; shows the result when it is.
  const checkEnded = (): void => {
    if (done || checking) return;
    checking = true;
    const work = handle ? handle.drain() : Promise.resolve();
    void work
      .then(() => api.session(id))
      .then(
        (view) => {
          checking = false;
          if (view.status !== "in_progress") showResult(view);
        },
        (e) => {
          checking = false;
          if (!api.isNetworkError(e)) refused(e);
        },
      );
  };

  // After the countdown ran out: ask until the timekeeper has submitted the
  // exam (or the centre still gives time).
  const timeUp = new TimeUpPoll(
    life,
    (again) =>
      api.session(id).then(
        (view) => {
          if (view.status !== "in_progress") showResult(view);
          else {
            if (handle) handle.setRemaining(view.remainingSec);
            again();
          }
        },
        (e) => {
          if (api.isNetworkError(e)) again();
          else refused(e);
        },
      ),
    () => done,
  );

  const heartbeat = (): void => {
    if (done || !handle) return;
    api.heartbeat().then(
      (beat) => {
        if (done || !handle) return;
        if (beat.sessionId !== id) checkEnded();
        else handle.setRemaining(beat.remainingSec);
      },
      () => undefined, // the offline banner and the API module's reactions say enough
    );
  };

  const start = (view: SessionView): void => {
    if (view.status !== "in_progress") {
      showResult(view);
      return;
    }
    opened();
    body.textContent = "";
    setTitle(examTitle(view.config.exam) + " practice");
    if (view.hasFormula) preloadFormulas();
    handle = mountRunner(body, view, backend, {
      onFinished: (finished) => showResult(finished),
      onTimeUp: () => timeUp.start(),
      onTimeResumed: () => timeUp.stop(),
      onError: (message) => {
        showAlert(alertSlot, message);
        checkEnded();
      },
    });
    // The runner hears from here whether the centre is out of reach.
    const running = handle;
    stopConnectivity = api.onConnectivity((offline) => running.setOffline(offline));
    // The exam uses the width a wide screen gives it.
    root.classList.add("exam-wide");
    life.every(HEARTBEAT_MS, heartbeat);
    // A phone that slept held the countdown still: ask the centre at once.
    document.addEventListener("visibilitychange", onWake);
    window.addEventListener("pageshow", onWake);
  };

  function onWake(): void {
    if (life.alive && document.visibilityState === "visible") heartbeat();
  }

  load(life, () => api.session(id), start, refused);

  return () => {
    left = true;
    opened();
    root.classList.remove("exam-wide");
    document.removeEventListener("visibilitychange", onWake);
    window.removeEventListener("pageshow", onWake);
    life.end();
    if (lifeAfter) lifeAfter.end();
    stopRunner();
  };
};
