// Packs: the question packs this computer knows, downloaded or not. A
// download can take minutes and says nothing while it runs, so its row shows
// a busy bar with the time so far; the rest of the page stays usable, and the
// download goes on (and is shown again) when the page is left and opened
// again. A pack that a running exam reads is neither removed nor updated:
// the refusal shows beside its row, and at a centre it offers to end the
// learners' exams it names.

import { Life, clear, examName, h } from "../../../shared/src/dom";
import type { SeatView } from "../../../shared/src/types";
import { CommandError, invoke } from "../bridge";
import type { Screen } from "../router";
import { onStatus, status } from "../status";
import { confirmDialog, errorParts, isRunning, leavePage, loadFailed, page, runAction, showError } from "../ui";
import "./personal.css";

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
  main.append(note, h("div", { class: "actions" }, refresh), body);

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

  // A centre's refusal because learners' exams read the pack: beside it, a
  // way to end each of those exams (marked as it stands, the learner signed
  // out), after which the pack can be removed or updated again.
  const offerToEndExams = (slot: HTMLElement, error: unknown, retry: HTMLButtonElement): void => {
    if (status()?.mode !== "centre") return;
    const m = IN_USE_AT_SEATS.exec(errorParts(error).text);
    const box = slot.querySelector(".alert");
    if (!m || !box) return;
    const numbers = m[1].split(",").map((n) => Number(n.trim()));
    invoke<SeatView[]>("seats").then(
      (seats) => {
        if (!life.alive || !box.isConnected) return;
        const list = h("ul", { class: "alert-actions" });
        let open = 0;
        for (const n of numbers) {
          const seat = Array.isArray(seats) ? seats.find((s) => s.number === n) : undefined;
          if (!seat) continue;
          const name = seat.owner?.fullName?.trim() || "Seat " + n;
          const end = h("button", { type: "button", class: "button danger small" }, `End ${name}'s exam`);
          const endAlert = h("div", {});
          const item = h("li", {}, end, endAlert);
          open += 1;
          end.addEventListener("click", () => {
            void (async () => {
              const yes = await confirmDialog({
                title: "End exam",
                text: `End ${name}'s exam now? It is marked as it stands, and ${name} is signed out.`,
                confirm: "End exam",
                danger: true,
              });
              if (!yes || !life.alive) return;
              let ended = false;
              await runAction(end, endAlert, async () => {
                await invoke<number>("end_learner", { seatId: seat.id, ownerEra: seat.ownerEra });
                ended = true;
              });
              if (!ended || !life.alive) return;
              item.replaceChildren(h("p", { role: "status" }, `${name}'s exam has ended.`));
              open -= 1;
              if (open === 0 && retry.isConnected) retry.focus();
            })();
          });
          list.appendChild(item);
        }
        if (open > 0) box.appendChild(list);
      },
      // Without the seats the refusal still says what to do.
      () => undefined,
    );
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
              refused = e;
              throw e;
            }
            if (life.alive) await reload(false);
          });
          if (refused !== null && life.alive) offerToEndExams(rowAlert, refused, remove);
        })();
      });
      actions.appendChild(remove);
    }
    if (failures.has(p.id) && !running) {
      const failed = failures.get(p.id);
      failures.delete(p.id);
      showError(rowAlert, failed);
      const retry = actions.querySelector<HTMLButtonElement>("button");
      if (retry) offerToEndExams(rowAlert, failed, retry);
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

  refresh.addEventListener("click", () => {
    void runAction(refresh, alert, () => reload(true));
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
