// Home: who is signed in, whether the cloud was reachable, the last check-in,
// the results waiting to be sent with a way to send them now, a way back
// into an exam that is still running, and, while no pack is downloaded,
// that downloading one comes first. The exam's clock runs on while Home is
// shown: once its time is up (plus a tick of the timekeeper) Home reads the
// status again, and an exam that ended says so, with a link to its result.

import { Life, button, clear, h, showTime } from "../../../shared/src/dom";
import { examTitle } from "../../../shared/src/runner";
import type { SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { checkConnection, onStatus, refreshStatus, status } from "../status";
import type { AppStatus } from "../status";
import { leavePage, page, runAction, showError } from "../ui";
import "./personal.css";
import type { PackRow } from "./packs";
import { sayWhileSlow } from "./signin";

interface SyncInfo {
  lastOnlineAt: string | null;
  resultsWaiting: number;
  usageWaiting: number;
}

function greeting(s: AppStatus | null): string {
  const first = s && s.me ? s.me.firstName.trim() : "";
  return first ? "Hello, " + first : "Hello";
}

/** The exam's subjects in the order its questions come, then any without a question. */
function subjectsAsSat(view: SessionView): string[] {
  const out: string[] = [];
  for (const q of view.questions ?? []) if (!out.includes(q.subject)) out.push(q.subject);
  for (const s of view.config.subjects) if (!out.includes(s)) out.push(s);
  return out;
}

/** "JAMB · English Language, Physics", the subjects as the exam shows them. */
export function examLine(view: SessionView): string {
  return examTitle(view.config.exam) + " · " + subjectsAsSat(view).join(", ");
}

// One tick of the core's timekeeper: an exam whose time is up is submitted
// within this much after it.
const TIMEKEEPER_TICK_MS = 5000;

/** What Home says of an exam that ended while it showed it as running. */
export const TIME_RAN_OUT = "Your time ran out, so your exam was submitted.";
const EXAM_SUBMITTED = "Your exam was submitted.";

export const homeScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: greeting(status()) });
  const title = main.querySelector("h1");

  const banner = h("div", { class: "resume-slot" });
  const online = h("p", { class: "online-state" });
  const lastCheckIn = h("p", { class: "meta" }, "Last check-in: …");
  const waitingText = h("span", {});
  // Results wait until a check-in sends them: this one sends them now.
  const sendNow = h("button", { type: "button", class: "button small" }, "Send now");
  const waiting = h("p", { class: "meta waiting", hidden: true }, waitingText, " ", sendNow);
  const slow = h("p", { class: "hint", role: "status" });
  const facts = h("section", { class: "card home-status", "aria-label": "This computer" }, online, lastCheckIn, waiting, slow);
  const start = button("Start exam", () => navigate("#/start"), "button primary");
  const actions = h(
    "div",
    { class: "actions" },
    start,
    button("Packs", () => navigate("#/packs")),
    button("Past results", () => navigate("#/history")),
  );
  // Nothing to practise with yet: the first step, before anything else.
  const firstStep = h("div", { class: "first-step-slot" });
  main.append(banner, firstStep, facts, actions);

  // The running exam the banner shows, and the one whose end it said.
  let shown: SessionView | null = null;
  let endedId: string | null = null;
  // Reads the status again once the running exam's time is up.
  let recheck: number | undefined;

  // An exam shown as running has ended (its time ran out while Home was
  // open): the banner says so, with a link to its result, and the facts
  // (a result now waits) are read again.
  const sayEnded = (view: SessionView, focus: boolean): void => {
    if (endedId === view.id) return;
    endedId = view.id;
    const id = view.id;
    const link = h("a", { href: "#/result/" + encodeURIComponent(id) }, "See your result");
    // Home shows no way to submit: its clock ended it, unless its result says otherwise.
    const text = h("p", { class: "resume-title" }, TIME_RAN_OUT);
    banner.replaceChildren(
      h("section", { class: "card resume ended", "aria-label": "Exam ended", role: "status" }, text, h("p", {}, examLine(view)), link),
    );
    if (focus) link.focus();
    invoke<SessionView>("exam_result", { sessionId: id }).then(
      (done) => {
        if (life.alive && done.status === "submitted") text.textContent = EXAM_SUBMITTED;
      },
      () => undefined,
    );
    readInfo();
    // Submitted here: the check-in that follows may not have reached Vellix.
    void checkConnection();
  };

  const drawBanner = (s: AppStatus | null): void => {
    window.clearTimeout(recheck);
    const running = s ? s.examInProgress : null;
    const before = shown;
    shown = running;
    if (!running) {
      if (before && life.alive) sayEnded(before, banner.contains(document.activeElement));
      else if (!before && !endedId) clear(banner);
      return;
    }
    clear(banner);
    endedId = null;
    if (typeof running.remainingSec === "number" && Number.isFinite(running.remainingSec)) {
      const wait = Math.max(0, running.remainingSec) * 1000 + TIMEKEEPER_TICK_MS;
      recheck = window.setTimeout(() => {
        if (life.alive) refreshStatus().catch(() => undefined);
      }, wait);
    }
    const resume = h("button", { type: "button", class: "button primary" }, "Resume exam");
    resume.addEventListener("click", () => {
      void runAction(resume, alert, async () => {
        const view = await invoke<SessionView | null>("exam_open");
        if (!life.alive) return;
        if (view && view.status === "in_progress") {
          navigate("#/exam/" + encodeURIComponent(view.id));
          return;
        }
        // It ended meanwhile: its time ran out.
        sayEnded(running, true);
        await refreshStatus();
      });
    });
    banner.appendChild(
      h(
        "section",
        { class: "card resume", "aria-label": "Exam in progress" },
        h("p", { class: "resume-title" }, "You have an exam running"),
        h("p", {}, examLine(running)),
        resume,
      ),
    );
  };

  const readInfo = (): void => {
    invoke<SyncInfo>("sync_info").then(
      (info) => {
        if (!life.alive) return;
        lastCheckIn.textContent = "Last check-in: " + (info.lastOnlineAt ? showTime(info.lastOnlineAt) : "never");
        waitingText.textContent =
          info.resultsWaiting > 0
            ? info.resultsWaiting + (info.resultsWaiting === 1 ? " result waits" : " results wait") + " to be sent."
            : "";
        waiting.hidden = info.resultsWaiting <= 0;
      },
      (e) => {
        if (!life.alive) return;
        lastCheckIn.textContent = "Last check-in: unknown";
        showError(alert, e);
      },
    );
  };

  sendNow.addEventListener("click", () => {
    void runAction(sendNow, alert, async () => {
      await sayWhileSlow(slow, invoke("check_in"));
      // A check-in that got through says the computer is online: the status
      // follows, and so do the facts (and a result's corrections when opened).
      await refreshStatus();
      if (life.alive) readInfo();
    });
  });

  // Start exam is the main action once a pack is there, unless an exam
  // runs: then Resume is.
  let downloaded = false;
  const styleStart = (): void => {
    start.classList.toggle("primary", downloaded && !shown);
  };

  // Coming online (a check after signing in) may have checked in: the facts are read again.
  let wasOnline = status()?.online ?? false;
  const drawStatus = (s: AppStatus | null): void => {
    if (title) title.textContent = greeting(s);
    const isOnline = !!(s && s.online);
    online.textContent = isOnline ? "Online" : "Offline";
    online.className = "online-state " + (isOnline ? "is-online" : "is-offline");
    drawBanner(s);
    styleStart();
    if (isOnline && !wasOnline && life.alive) readInfo();
    wasOnline = isOnline;
  };
  drawStatus(status());
  const stop = onStatus(drawStatus);
  readInfo();
  invoke<PackRow[]>("list_packs", { refresh: false }).then(
    (packs) => {
      if (!life.alive) return;
      downloaded = Array.isArray(packs) && packs.some((p) => p.status === "ready" || p.status === "update");
      clear(firstStep);
      // The first step is the main action until a pack is there.
      styleStart();
      if (downloaded) return;
      firstStep.appendChild(
        h(
          "section",
          { class: "card first-step", "aria-label": "First step" },
          h("p", { class: "resume-title" }, "Download a pack to start practising"),
          h("p", {}, "Packs hold the questions. Download one for each subject you want to practise."),
          h("a", { href: "#/packs", class: "button primary" }, "Packs"),
        ),
      );
    },
    // Home still works without the list; Packs shows why it failed.
    () => undefined,
  );
  // The snapshot may be older than the running exam (it ended by time, or
  // began a moment ago): ask again.
  refreshStatus().catch(() => undefined);

  return leavePage(life, () => {
    window.clearTimeout(recheck);
    stop();
  });
};
