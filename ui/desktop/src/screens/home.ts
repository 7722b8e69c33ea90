// Home: who is signed in, whether the cloud was reachable, the last check-in,
// the results waiting to be sent with a way to send them now, a way back
// into an exam that is still running with its time left, and, while no pack
// is downloaded, that downloading one comes first. What the program does by
// itself (its start-up check-in, automatic check-ins, the exam's clock) shows
// here too: Home reads the status and the figures again every little while
// and once the exam's time is up. An exam that ended says so, with a link to
// its result, whether Home or another page learned of it first.

import { Life, button, clear, h, showTime } from "../../../shared/src/dom";
import { formatCountdown } from "../../../shared/src/clock";
import type { SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { checkConnection, endedExam, examSecondsLeft, followProgram, forgetEndedExam, onStatus, refreshStatus, status } from "../status";
import type { AppStatus } from "../status";
import { leavePage, page, runAction, showError } from "../ui";
import { endedCard, examLine } from "./ended";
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

/** "29:29 left: the clock runs while Vellix is open.", or "Time is up." at 0. */
export function timeLeftText(seconds: number): string {
  return seconds > 0 ? formatCountdown(seconds) + " left: the clock runs while Vellix is open." : "Time is up.";
}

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
  // Counts the running exam's time down on the banner.
  let ticking: number | undefined;

  // An exam shown as running has ended (its time ran out, or it was
  // submitted): the banner says so once its result says why, with a link
  // to it, and the facts (a result now waits) are read again.
  const sayEnded = (view: SessionView, focus: boolean): void => {
    forgetEndedExam(view.id);
    if (endedId === view.id) return;
    endedId = view.id;
    clear(banner);
    void endedCard(view, life).then((card) => {
      if (!card || endedId !== view.id) return;
      banner.replaceChildren(card);
      const link = card.querySelector("a");
      if (focus && link) link.focus();
    });
    readInfo();
    // Submitted here: the check-in that follows may not have reached
    // Vellix, or reached it and sent the result. Read again after.
    void checkConnection().then(() => {
      if (life.alive) readInfo();
    });
  };

  // The running exam's time left, as the exam's own bar counts it.
  let secondsLeft = (): number => 0;
  const left = h("p", { class: "resume-time" });
  const tick = (): void => {
    left.textContent = timeLeftText(secondsLeft());
  };

  const drawBanner = (s: AppStatus | null): void => {
    const running = s ? s.examInProgress : null;
    const before = shown;
    shown = running;
    if (running && before && before.id === running.id && left.isConnected) {
      // The same exam read again: only its time left is new.
      secondsLeft = examSecondsLeft(running);
      tick();
      return;
    }
    window.clearInterval(ticking);
    if (!running) {
      const gone = before ?? endedExam();
      if (gone && life.alive) sayEnded(gone, banner.contains(document.activeElement));
      else if (!endedId) clear(banner);
      return;
    }
    clear(banner);
    endedId = null;
    const resume = h("button", { type: "button", class: "button primary" }, "Resume exam");
    resume.addEventListener("click", () => {
      void runAction(resume, alert, async () => {
        const view = await invoke<SessionView | null>("exam_open");
        if (!life.alive) return;
        if (view && view.status === "in_progress") {
          navigate("#/exam/" + encodeURIComponent(view.id));
          return;
        }
        // It ended meanwhile: its result says how.
        sayEnded(running, true);
        await refreshStatus();
      });
    });
    secondsLeft = examSecondsLeft(running);
    tick();
    left.hidden = typeof running.remainingSec !== "number";
    ticking = window.setInterval(tick, 1000);
    banner.appendChild(
      h(
        "section",
        { class: "card resume", "aria-label": "Exam in progress" },
        h("p", { class: "resume-title" }, "You have an exam running"),
        h("p", {}, examLine(running)),
        left,
        resume,
      ),
    );
  };

  // Reads the facts; `quiet` (the steady reads) keeps what is shown when they cannot be read.
  const readInfo = (quiet = false): void => {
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
        if (!life.alive || quiet) return;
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
  // What the program does by itself shows here within a little while.
  const stopFollowing = followProgram(() => readInfo(true));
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
    window.clearInterval(ticking);
    stopFollowing();
    stop();
  });
};
