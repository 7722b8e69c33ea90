// Sync: when this computer was last in touch with Vellix, what waits to be
// sent, the recent activity; check in or test the connection on demand. A
// check-in that Vellix keeps waiting says it is still trying. What the
// program does by itself shows here too: the page reads it again every
// little while.

import { Life, count, h, showTime } from "../../../shared/src/dom";
import { invoke } from "../bridge";
import type { Screen } from "../router";
import { followProgram, onStatus, refreshStatus, status } from "../status";
import { leavePage, page, runAction, showError } from "../ui";
import { sayWhileSlow } from "./signin";

export interface CheckInSummary {
  resultsSent: number;
  theoryMarked: number;
  seatsUpdated: number;
  packsWithUpdates: number;
}

export interface SyncInfo {
  lastOnlineAt: string | null;
  resultsWaiting: number;
  usageWaiting: number;
  activity: { at: string; text: string }[];
}

/** What a check-in changed, one line per count that is not zero ("1 result sent"). */
export function summaryLines(s: CheckInSummary): string[] {
  const lines: string[] = [];
  if (s.resultsSent > 0) lines.push(count(s.resultsSent, "result", "results") + " sent");
  if (s.theoryMarked > 0) lines.push(count(s.theoryMarked, "exam", "exams") + " with new theory marks");
  // The seats the check-in read from Vellix, changed or not: checked.
  if (s.seatsUpdated > 0) lines.push(count(s.seatsUpdated, "seat", "seats") + " checked");
  if (s.packsWithUpdates > 0) lines.push(count(s.packsWithUpdates, "pack", "packs") + " with updates");
  return lines;
}

/** One line for a finished check-in; seats are a centre's, so only a centre's line counts them. */
export function summaryText(s: CheckInSummary, centre: boolean): string {
  const parts = [count(s.resultsSent, "result", "results") + " sent", count(s.theoryMarked, "exam", "exams") + " with new theory marks"];
  if (centre) parts.push(count(s.seatsUpdated, "seat", "seats") + " checked");
  parts.push(count(s.packsWithUpdates, "pack", "packs") + " with updates");
  return "Checked in: " + parts.join(", ") + ".";
}

export const syncScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Sync" });

  const connection = h("dd", {});
  const last = h("dd", {});
  const results = h("dd", {});
  const usage = h("dd", {});
  const facts = h(
    "dl",
    { class: "facts" },
    h("dt", {}, "Connection"),
    connection,
    h("dt", {}, "Last in touch with Vellix"),
    last,
    h("dt", {}, "Results waiting to be sent"),
    results,
    h("dt", {}, "Usage records waiting to be sent"),
    usage,
  );
  const checkIn = h("button", { type: "button", class: "button primary" }, "Check in now");
  const probe = h("button", { type: "button", class: "button" }, "Check connection");
  const outcome = h("p", { role: "status", class: "outcome" });
  const slow = h("p", { role: "status", class: "hint" });
  const activity = h("ul", { class: "activity" });
  const empty = h("p", { class: "hint" }, "Nothing has happened yet.");
  main.append(
    h("section", { class: "card", "aria-label": "Figures" }, facts, h("div", { class: "actions" }, checkIn, probe), slow, outcome),
    h("section", { class: "card", "aria-labelledby": "activity-title" }, h("h2", { id: "activity-title" }, "Recent activity"), empty, activity),
  );

  const showOnline = (): void => {
    const online = status()?.online ?? false;
    connection.className = online ? "online" : "offline";
    connection.textContent = online ? "Online" : "Offline";
  };

  const load = async (): Promise<void> => {
    const info = await invoke<SyncInfo>("sync_info");
    if (!life.alive) return;
    last.textContent = info.lastOnlineAt ? showTime(info.lastOnlineAt) : "Never";
    results.textContent = String(info.resultsWaiting);
    usage.textContent = String(info.usageWaiting);
    activity.replaceChildren(
      ...info.activity.map((line) => h("li", {}, h("time", { datetime: line.at }, showTime(line.at)), line.text)),
    );
    empty.hidden = info.activity.length > 0;
  };

  showOnline();
  // A failed call has the connection checked again: its answer shows here.
  const stop = onStatus(() => {
    if (life.alive) showOnline();
  });
  load().catch((e) => {
    if (life.alive) showError(alert, e);
  });
  // What the program does by itself (its check-ins, the exam's clock) shows
  // here within a little while; a figure that cannot be read stays as shown.
  const stopFollowing = followProgram(() => {
    load().catch(() => undefined);
  });

  checkIn.addEventListener("click", () => {
    outcome.textContent = "";
    void runAction(checkIn, alert, async () => {
      const summary = await sayWhileSlow(slow, invoke<CheckInSummary>("check_in"));
      if (!life.alive) return;
      outcome.textContent = summaryText(summary, status()?.mode === "centre");
      await refreshStatus();
      showOnline();
      await load();
    });
  });
  probe.addEventListener("click", () => {
    outcome.textContent = "";
    void runAction(probe, alert, async () => {
      const reply = await invoke<{ online: boolean; synced: boolean }>("probe_online");
      if (!life.alive) return;
      outcome.textContent = reply.online
        ? reply.synced
          ? "Vellix is reachable. This computer has checked in."
          : "Vellix is reachable."
        : "Vellix cannot be reached. Check the internet connection and try again.";
      await refreshStatus();
      showOnline();
      await load();
    });
  });

  return leavePage(life, () => {
    stop();
    stopFollowing();
  });
};
