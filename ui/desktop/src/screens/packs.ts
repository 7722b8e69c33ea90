// Packs: the question packs this computer knows, downloaded or not. A
// download can take minutes and says nothing while it runs, so its row shows
// a busy bar with the time so far; the rest of the page stays usable, and the
// download goes on (and is shown again) when the page is left and opened
// again. A pack that a running exam reads is neither removed nor updated:
// the refusal shows beside its row (at once, without asking first, for her
// own running exam), and at a centre it names the learners sitting it and
// leads to the Room, where their exams are ended. Check for new packs says
// "Still trying to reach Vellix…" while Vellix keeps it waiting, and when
// Vellix could not be reached, keeping the list as last seen.

import { Life, clear, examName, h, showAlert } from "../../../shared/src/dom";
import type { SeatView, SessionView } from "../../../shared/src/types";
import { CommandError, invoke } from "../bridge";
import type { Screen } from "../router";
import { checkConnection, onStatus, status } from "../status";
import type { AppStatus } from "../status";
import { confirmDialog, errorParts, isRunning, leavePage, loadFailed, page, runAction, showError, showErrorBeside } from "../ui";
import "./personal.css";
import { sayWhileSlow } from "./signin";

export interface PackRow {
  id: string;
  exam: string;
  subject: string;
  years: string;
  questions: number;
  sizeMb: number;
  status: "ready" | "update" | "download";
}

interface Download {
  started: number;
  done: Promise<PackRow>;
}

// Downloads outlive the page that started them.
const downloads = new Map<string, Download>();
// Failures not shown yet, for a page opened after the download failed.
const failures = new Map<string, unknown>();
const listeners = new Set<(id: string, row: PackRow | null) => void>();

function startDownload(id: string): Download {
  const running = downloads.get(id);
  if (running) return running;
  failures.delete(id);
  const done = invoke<PackRow>("download_pack", { packId: id });
  const d: Download = { started: Date.now(), done };
  downloads.set(id, d);
  done.then(
    (row) => {
      downloads.delete(id);
      for (const cb of Array.from(listeners)) cb(id, row);
    },
    (e) => {
      downloads.delete(id);
      // An ended session is answered by the password dialog, not beside the row.
      if (!(e instanceof CommandError && e.handled)) failures.set(id, e);
      for (const cb of Array.from(listeners)) cb(id, null);
    },
  );
  return d;
}

// A centre's refusal to remove or update a pack that learners' exams read.
const IN_USE_AT_SEATS = /^.+ is in use by the exams of seats ([^.]+)\. End those exams, or (?:remove|update) it once they have ended\.$/;
// Her own: the pack her running exam reads.
const IN_USE_BY_MY_EXAM = /^.+ is in use by your running exam\. (?:Remove|Update) it once that exam has ended\.$/;

/** What Check for new packs says when Vellix could not be asked. */
export const NOT_CHECKED =
  "Vellix could not be reached, so no new packs were looked for. This is the list as last seen; check the internet connection and try again.";

/** Her own refusal, as the program words it, for a pack her running exam reads. */
function inUseByMyExam(subject: string): string {
  return subject + " is in use by your running exam. Remove it once that exam has ended.";
}

/** Whether `running` (the desktop's exam) reads the pack `p`. */
function examReads(running: SessionView | null, p: PackRow): boolean {
  return !!running && running.config.exam === p.exam && running.config.subjects.some((s) => running.config.exam + ":" + s === p.id);
}

/** "Amaka Obi (seat 3)", or "seat 3" for a seat without a name. */
function sitter(n: number, seats: SeatView[]): string {
  const seat = seats.find((s) => s.number === n);
  const name = seat?.owner?.fullName?.trim();
  return name ? name + " (seat " + n + ")" : "seat " + n;
}

const STATUS_TEXT: Record<string, string> = {
  ready: "Downloaded",
  update: "Update available",
  download: "Not downloaded",
};

/** "0:07", "12:30", "1:02:03". */
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, "0");
  if (hours > 0) return hours + ":" + String(minutes).padStart(2, "0") + ":" + seconds;
  return minutes + ":" + seconds;
}

function sizeText(p: PackRow): string {
  const mb = Number.isFinite(p.sizeMb) ? p.sizeMb : 0;
  // Sizes come rounded to a tenth: a small pack shows as 0.
  if (mb === 0 && p.questions > 0) return "under 0.1 MB";
  return mb.toFixed(1) + " MB";
}

export const packsScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Packs" });
  let online = !!status()?.online;
  const note = h("p", { class: "hint" });
  const showNote = (): void => {
    note.textContent = online
      ? "Download a pack to practise its questions without the internet."
      : "You are offline: this is the list as last seen. Downloads need the internet.";
  };
  showNote();
  const body = h("div", { class: "packs-body" }, h("p", { class: "loading" }, "Loading…"));
  const refresh = h("button", { type: "button", class: "button" }, "Check for new packs");
  const refreshAlert = h("div", { class: "alert-slot" });
  const slow = h("p", { class: "hint", role: "status" });
  main.append(note, h("div", { class: "actions" }, refresh), slow, refreshAlert, body);

  let rows: PackRow[] = [];
  // Each pack's row, and under it a row of the table's width for what is
  // said about it (a refusal, a failed download), shown only then.
  interface RowNodes {
    tr: HTMLTableRowElement;
    note: HTMLTableRowElement;
  }
  const rowNodes = new Map<string, RowNodes>();
  let tbody: HTMLTableSectionElement | null = null;
  let rowCount = 0;

  // A centre's refusal because learners' exams read the pack: under it, who
  // sits it and the way to the Room, where each exam can be ended. Gives
  // the line to add to the refusal, or null (not a centre's, or the seats
  // cannot be read: the refusal still says what to do).
  const whoSitsIt = async (error: unknown): Promise<HTMLElement | null> => {
    if (status()?.mode !== "centre") return null;
    const m = IN_USE_AT_SEATS.exec(errorParts(error).text);
    if (!m) return null;
    const numbers = m[1]
      .split(",")
      .map((n) => Number(n.trim()))
      .filter((n) => Number.isInteger(n));
    let seats: SeatView[] = [];
    try {
      const read = await invoke<SeatView[]>("seats");
      if (Array.isArray(read)) seats = read;
    } catch {
      // The seats' numbers are in the refusal already.
    }
    const names = numbers.map((n) => sitter(n, seats));
    return h(
      "div",
      { class: "in-use-by" },
      names.length > 0 ? h("p", {}, "Sitting it now: " + names.join(", ") + ".") : null,
      h("p", {}, h("a", { href: "#/centre/room" }, "End their exams in the Room")),
    );
  };

  // A refusal beside the row: focused and in view, with who sits the pack.
  const showRefusal = async (slot: HTMLElement, error: unknown, focus: boolean): Promise<void> => {
    const more = await whoSitsIt(error);
    if (!life.alive || !slot.isConnected) return;
    // Its line under the row shows at once, so the refusal can take the focus.
    const line = slot.closest<HTMLElement>("tr.pack-note");
    if (line) line.hidden = false;
    if (focus) showErrorBeside(slot, error);
    else showError(slot, error);
    const box = slot.querySelector<HTMLElement>(".alert");
    if (more && box) box.appendChild(more);
    if (focus && box) box.scrollIntoView({ block: "nearest" });
  };

  const drawRow = (nodes: RowNodes, p: PackRow): void => {
    const { tr, note } = nodes;
    clear(tr);
    clear(note);
    const nameId = "pack-" + rowNodes.size + "-" + ++rowCount;
    const name = h("th", { scope: "row", id: nameId }, p.subject);
    const actions = h("td", { class: "pack-actions" });
    const statusCell = h("td", { class: "pack-status" });
    const rowAlert = h("div", { class: "alert-slot" });
    note.hidden = true;
    note.appendChild(h("td", { colspan: "7" }, rowAlert));
    new MutationObserver(() => {
      note.hidden = rowAlert.firstChild === null;
    }).observe(rowAlert, { childList: true });
    const running = downloads.get(p.id);

    if (running) {
      // Indeterminate: no value, only the time so far as its name.
      const label = h("span", { class: "progress-text", id: nameId + "-busy" });
      const bar = h(
        "div",
        { role: "progressbar", class: "progress", "aria-labelledby": nameId + "-busy" },
        h("span", { class: "progress-track" }, h("span", { class: "progress-fill" })),
        label,
      );
      const tickText = (): void => {
        label.textContent = "Downloading… " + elapsedText(Date.now() - running.started);
      };
      tickText();
      const timer = window.setInterval(() => {
        if (!life.alive || !label.isConnected) {
          window.clearInterval(timer);
          return;
        }
        tickText();
      }, 1000);
      statusCell.appendChild(bar);
    } else {
      statusCell.textContent = STATUS_TEXT[p.status] ?? p.status;
    }

    const describe = { "aria-describedby": nameId };
    if (p.status === "download" || p.status === "update") {
      const get = h(
        "button",
        { type: "button", class: "button primary", ...describe },
        p.status === "update" ? "Update" : "Download",
      );
      if (running) {
        get.disabled = true;
        get.setAttribute("aria-busy", "true");
      }
      get.addEventListener("click", () => {
        if (downloads.has(p.id)) return;
        startDownload(p.id);
        drawRow(nodes, p);
      });
      actions.appendChild(get);
    }
    if (p.status !== "download") {
      const remove = h("button", { type: "button", class: "button danger", ...describe }, "Remove");
      if (running) remove.disabled = true;
      remove.addEventListener("click", () => {
        void (async () => {
          // Her own running exam reads it: said at once, nothing asked.
          if (status()?.mode === "personal") {
            let running: SessionView | null = null;
            try {
              running = (await invoke<AppStatus>("app_status")).examInProgress;
            } catch {
              // The program checks again when asked to remove it.
            }
            if (!life.alive) return;
            if (examReads(running, p)) {
              await showRefusal(rowAlert, inUseByMyExam(p.subject), true);
              return;
            }
          }
          const yes = await confirmDialog({
            title: "Remove " + p.subject + "?",
            text:
              "The " +
              examName(p.exam) +
              " " +
              p.subject +
              " questions leave this computer. You can download them again later.",
            confirm: "Remove",
            danger: true,
          });
          if (!yes || !life.alive) return;
          let refused: unknown = null;
          await runAction(remove, rowAlert, async () => {
            try {
              await invoke<null>("remove_pack", { packId: p.id });
            } catch (e) {
              // An ended session is answered by the password dialog.
              if (e instanceof CommandError && e.handled) throw e;
              refused = e;
              return;
            }
            if (life.alive) await reload(false);
          });
          if (refused !== null && life.alive) await showRefusal(rowAlert, refused, true);
        })();
      });
      actions.appendChild(remove);
    }
    if (failures.has(p.id) && !running) {
      const failed = failures.get(p.id);
      failures.delete(p.id);
      const text = errorParts(failed).text;
      // An update refused because an exam reads the pack takes the focus, as
      // Remove's refusal does, unless the focus went elsewhere meanwhile.
      const free = !document.activeElement || document.activeElement === document.body;
      if ((IN_USE_AT_SEATS.test(text) || IN_USE_BY_MY_EXAM.test(text)) && free) {
        void showRefusal(rowAlert, failed, true);
      } else {
        showError(rowAlert, failed);
        // At a centre, who sits it is added once the seats are read.
        if (status()?.mode === "centre" && IN_USE_AT_SEATS.test(text)) void showRefusal(rowAlert, failed, false);
      }
    }

    tr.append(
      name,
      h("td", {}, examName(p.exam)),
      h("td", {}, p.years),
      h("td", { class: "num" }, String(p.questions)),
      h("td", { class: "num" }, sizeText(p)),
      statusCell,
      actions,
    );
  };

  const draw = (): void => {
    clear(body);
    rowNodes.clear();
    if (rows.length === 0) {
      tbody = null;
      body.appendChild(
        h(
          "p",
          { class: "empty" },
          online ? "No packs are offered to this computer yet." : "No packs are known yet. Connect to the internet to see them.",
        ),
      );
      return;
    }
    const head = h("tr", {});
    for (const col of ["Subject", "Exam", "Years", "Questions", "Size", "Status", "Actions"]) {
      head.appendChild(h("th", { scope: "col" }, col));
    }
    tbody = h("tbody", {});
    for (const p of rows) {
      const nodes: RowNodes = { tr: h("tr", {}), note: h("tr", { class: "pack-note" }) };
      rowNodes.set(p.id, nodes);
      drawRow(nodes, p);
      tbody.append(nodes.tr, nodes.note);
    }
    body.appendChild(
      h("div", { class: "table-wrap" }, h("table", { class: "packs" }, h("caption", { class: "vx-sr-only" }, "Packs"), h("thead", {}, head), tbody)),
    );
  };

  const reload = async (fromCloud: boolean): Promise<void> => {
    const list = await invoke<PackRow[]>("list_packs", { refresh: fromCloud });
    if (!life.alive) return;
    rows = Array.isArray(list) ? list : [];
    draw();
  };

  // A finished download: its reply's row replaces the row.
  const heard = (id: string, row: PackRow | null): void => {
    if (!life.alive) return;
    const i = rows.findIndex((p) => p.id === id);
    if (i < 0) return;
    if (row) rows[i] = row;
    const nodes = rowNodes.get(id);
    if (nodes) drawRow(nodes, rows[i]);
  };
  listeners.add(heard);

  // Vellix's list is asked for; a failure to reach it is dropped by the
  // program, so the connection is checked after, and the page says when
  // Vellix could not be reached.
  const checkForNew = async (): Promise<void> => {
    showAlert(refreshAlert, null);
    await sayWhileSlow(slow, reload(true));
    await checkConnection();
    if (life.alive && !status()?.online) showAlert(refreshAlert, NOT_CHECKED);
  };
  refresh.addEventListener("click", () => {
    void runAction(refresh, alert, checkForNew);
  });

  reload(online).catch(loadFailed(life, body, alert));

  // Coming online while no pack is known yet: Vellix is asked at once.
  const stop = onStatus((s) => {
    if (!life.alive) return;
    const now = !!s.online;
    if (now === online) return;
    online = now;
    showNote();
    if (online && rows.length === 0 && !isRunning(refresh)) {
      void runAction(refresh, alert, () => reload(true));
    } else if (rows.length === 0) {
      draw();
    }
  });

  return leavePage(life, () => {
    stop();
    listeners.delete(heard);
  });
};
