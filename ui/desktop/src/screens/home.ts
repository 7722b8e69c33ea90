// Home: who is signed in, whether the cloud was reachable, the last check-in,
// the results waiting to be sent with a way to send them now, a way back
// into an exam that is still running, and, while no pack is downloaded,
// that downloading one comes first.

import { Life, button, clear, h, showAlert, showTime } from "../../../shared/src/dom";
import { examTitle } from "../../../shared/src/runner";
import type { SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { onStatus, refreshStatus, status } from "../status";
import type { AppStatus } from "../status";
import { leavePage, page, runAction, showError } from "../ui";
import "./personal.css";
import type { PackRow } from "./packs";

interface SyncInfo {
  lastOnlineAt: string | null;
  resultsWaiting: number;
  usageWaiting: number;
}

function greeting(s: AppStatus | null): string {
  const first = s && s.me ? s.me.firstName.trim() : "";
  return first ? "Hello, " + first : "Hello";
}

/** "JAMB · English Language, Physics". */
export function examLine(view: SessionView): string {
  return examTitle(view.config.exam) + " · " + view.config.subjects.join(", ");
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
  const facts = h("section", { class: "card home-status", "aria-label": "This computer" }, online, lastCheckIn, waiting);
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

  const drawBanner = (s: AppStatus | null): void => {
    clear(banner);
    const running = s ? s.examInProgress : null;
    if (!running) return;
    const resume = h("button", { type: "button", class: "button primary" }, "Resume exam");
    resume.addEventListener("click", () => {
      void runAction(resume, alert, async () => {
        const view = await invoke<SessionView | null>("exam_open");
        if (!life.alive) return;
        if (view && view.status === "in_progress") {
          navigate("#/exam/" + encodeURIComponent(view.id));
          return;
        }
        // It ended meanwhile (its time ran out): the banner goes.
        showAlert(alert, "That exam has ended.");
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
      await invoke("check_in");
      // A check-in that got through says the computer is online: the status
      // follows, and so do the facts (and a result's corrections when opened).
      await refreshStatus();
      if (life.alive) readInfo();
    });
  });

  // Coming online (a check after signing in) may have checked in: the facts are read again.
  let wasOnline = status()?.online ?? false;
  const drawStatus = (s: AppStatus | null): void => {
    if (title) title.textContent = greeting(s);
    const isOnline = !!(s && s.online);
    online.textContent = isOnline ? "Online" : "Offline";
    online.className = "online-state " + (isOnline ? "is-online" : "is-offline");
    drawBanner(s);
    if (isOnline && !wasOnline && life.alive) readInfo();
    wasOnline = isOnline;
  };
  drawStatus(status());
  const stop = onStatus(drawStatus);
  readInfo();
  invoke<PackRow[]>("list_packs", { refresh: false }).then(
    (packs) => {
      if (!life.alive) return;
      const downloaded = Array.isArray(packs) && packs.some((p) => p.status === "ready" || p.status === "update");
      clear(firstStep);
      // The first step is the main action until a pack is there.
      start.classList.toggle("primary", downloaded);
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

  return leavePage(life, stop);
};
