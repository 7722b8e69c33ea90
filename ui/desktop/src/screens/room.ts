// #/centre/room — the learners signed in now, refreshed every 5 seconds
// while the page shows: seat, who, class, on which machine, since when, the
// exam they sit and where they stand: not started, sitting (how far, the
// time left) or finished today (when and the score). A learner's
// exam can be ended (it is marked as it stands and the learner is signed
// out); a learner without an exam can be signed out.

import { formatCountdown } from "../../../shared/src/clock";
import { Life, count, examName, focusInView, h, showAlert, showTime } from "../../../shared/src/dom";
import type { SeatView } from "../../../shared/src/types";
import { invoke } from "../bridge";
import type { Screen } from "../router";
import { confirmDialog, isRunning, leavePage, page, runAction, showError, showErrorUnder } from "../ui";
import type { LiveRow } from "./centre_common";
import { LiveWatch, countStandings, liveKey, standingLine, standingOf } from "./standing";
import type { ResultIndex } from "./standing";
import "./centre.css";

const REFRESH_MS = 5000;

interface ShownRow {
  tr: HTMLTableRowElement;
  /** Where each of cellTexts goes. */
  cells: HTMLElement[];
  button: HTMLButtonElement;
  data: LiveRow;
  /** The refusal of the row's End exam (or Sign out), in a line under it. */
  refusal: HTMLTableRowElement | null;
}

/** What the room shows of a seat beside the learner: its number and class. */
interface SeatFacts {
  number: number;
  className: string;
}

/** The learner's standing as the Status cell reads it: a word, then the detail under it. */
export function standingTexts(r: LiveRow, results: ResultIndex): { exam: string; status: string; detail: string } {
  const s = standingOf(r, results);
  if (s.kind === "sitting") {
    const progress = s.answered !== null && s.total !== null ? `${s.answered} of ${s.total}` : "";
    const left = s.remainingSec !== null ? `${formatCountdown(s.remainingSec)} left` : "";
    return { exam: r.exam ?? "", status: "Sitting", detail: [progress, left].filter((t) => t).join(", ") };
  }
  if (s.kind === "finished") {
    const res = s.result;
    // Read together: "Finished at 10:14 (233 / 400)".
    return {
      exam: examName(res.exam),
      status: "Finished",
      detail: `at ${showTime(res.at)} (${res.total} / ${res.outOf})`,
    };
  }
  return { exam: "—", status: "Not started", detail: "" };
}

function cellTexts(r: LiveRow, seat: SeatFacts | undefined, results: ResultIndex): string[] {
  const st = standingTexts(r, results);
  return [
    seat ? String(seat.number) : "",
    r.fullName,
    seat ? seat.className : "",
    r.machine,
    showTime(r.since),
    showTime(r.lastSeen),
    st.exam,
    st.status,
    st.detail,
  ];
}

export const roomScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Room" });
  const summary = h("p", { class: "hint", role: "status" }, "Loading…");
  const tbody = h("tbody", {});
  const head = h("tr", {});
  for (const name of ["Seat", "Name", "Class", "Since", "Last seen", "Exam", "Status", "Actions"]) {
    head.appendChild(h("th", { scope: "col" }, name));
  }
  const table = h(
    "div",
    { class: "table-wrap", hidden: true },
    h("table", { class: "data room-table" }, h("caption", {}, "Learners signed in"), h("thead", {}, head), tbody),
  );
  const empty = h("p", { hidden: true }, "No learner is signed in right now.");
  main.append(summary, table, empty);
  const shown = new Map<string, ShownRow>();
  const watch = new LiveWatch();
  let rowCount = 0;
  // Seat numbers and classes by seat id, read again when a seat not known yet signs in.
  const seats = new Map<string, SeatFacts>();
  const notFound = new Set<string>();
  const readSeats = async (): Promise<void> => {
    const list = await invoke<SeatView[]>("seats");
    seats.clear();
    for (const seat of list) seats.set(seat.id, { number: seat.number, className: seat.owner?.className ?? "" });
  };

  const endExam = async (key: string, button: HTMLButtonElement): Promise<void> => {
    const row = shown.get(key);
    if (!row) return;
    const r = row.data;
    const yes = await confirmDialog(
      r.exam
        ? {
            title: "End exam",
            text: `End ${r.fullName}'s exam now? It is marked as it stands, and ${r.fullName} is signed out.`,
            confirm: "End exam",
            danger: true,
          }
        : { title: "Sign out", text: `Sign ${r.fullName} out? No exam is running for this seat.`, confirm: "Sign out" },
    );
    if (!yes || !life.alive) return;
    const lead = r.exam ? "The exam could not be ended." : `${r.fullName} could not be signed out.`;
    await runAction(button, alert, async () => {
      for (const other of Array.from(shown.values())) dropRefusal(other);
      try {
        await invoke<number>("end_learner", { seatId: r.seatId, ownerEra: r.ownerEra });
      } catch (error) {
        // Beside the button that was pressed, in view and focused.
        const now = shown.get(key);
        if (!now || !life.alive) throw error;
        now.refusal = showErrorUnder(now.tr, error, lead);
        return;
      }
      // The rows beside it, as they stand now: the focus goes on to the
      // next learner's button once the row has gone.
      const order = rowsInOrder();
      const at = order.indexOf(key);
      const after = order.slice(at + 1).concat(order.slice(0, Math.max(at, 0)).reverse());
      await refresh();
      if (!life.alive || shown.has(key)) return;
      const next = after.map((k) => shown.get(k)).find((row) => row !== undefined);
      if (next) focusInView(next.button);
      else main.querySelector<HTMLElement>("h1")?.focus();
    });
  };

  // The keys of the rows shown, top to bottom.
  const rowsInOrder = (): string[] => {
    const byRow = new Map<HTMLTableRowElement, string>();
    for (const [k, row] of shown) byRow.set(row.tr, k);
    const keys: string[] = [];
    for (const tr of Array.from(tbody.rows)) {
      const k = byRow.get(tr);
      if (k !== undefined) keys.push(k);
    }
    return keys;
  };

  const dropRefusal = (row: ShownRow): void => {
    row.refusal?.remove();
    row.refusal = null;
  };

  const draw = (list: LiveRow[]): void => {
    const seen = new Set<string>();
    let before: Node | null = tbody.firstChild;
    for (const r of list) {
      const key = liveKey(r);
      seen.add(key);
      let row = shown.get(key);
      if (!row) {
        // The button is told apart by the row's learner and machine.
        const nameId = `room-row-${++rowCount}`;
        // The machine goes under the name, so a row of 40 stays one learner high.
        const seatCell = h("td", { class: "num" });
        const nameText = h("span", { id: nameId });
        const machine = h("span", { class: "sub", id: nameId + "-machine" });
        const classCell = h("td", {});
        const since = h("td", {});
        const lastSeen = h("td", {});
        const exam = h("td", {});
        const standing = h("span", { class: "room-standing" });
        const detail = h("span", { class: "sub" });
        const cells = [seatCell, nameText, classCell, machine, since, lastSeen, exam, standing, detail];
        const end = h("button", { type: "button", class: "button small", "aria-describedby": `${nameId} ${nameId}-machine` });
        end.addEventListener("click", () => void endExam(key, end));
        const tr = h(
          "tr",
          {},
          seatCell,
          h("th", { scope: "row" }, nameText, machine),
          classCell,
          since,
          lastSeen,
          exam,
          h("td", { class: "room-status" }, standing, detail),
          h("td", { class: "row-actions" }, end),
        );
        row = { tr, cells, button: end, data: r, refusal: null };
        shown.set(key, row);
      }
      row.data = r;
      // A running exam is ended (in red); without one the learner is only signed out.
      const label = r.exam ? "End exam" : "Sign out";
      if (row.button.textContent !== label && !isRunning(row.button)) {
        row.button.textContent = label;
        row.button.className = r.exam ? "button small danger" : "button small";
      }
      const texts = cellTexts(r, seats.get(r.seatId), watch.results);
      texts.forEach((text, i) => {
        if (row!.cells[i].textContent !== text) row!.cells[i].textContent = text;
      });
      // Keep the order by name without moving rows that are already in place
      // (a focused button stays focused); a row's refusal stays under it.
      if (row.tr !== before) tbody.insertBefore(row.tr, before);
      before = row.tr.nextSibling;
      if (row.refusal) {
        if (row.refusal !== before) tbody.insertBefore(row.refusal, before);
        before = row.refusal.nextSibling;
      }
    }
    for (const [key, row] of Array.from(shown)) {
      if (!seen.has(key)) {
        row.tr.remove();
        dropRefusal(row);
        shown.delete(key);
      }
    }
    table.hidden = list.length === 0;
    empty.hidden = list.length !== 0;
    const c = countStandings(list, watch.results);
    summary.textContent = `${count(c.learners, "learner", "learners")} signed in: ${standingLine(c)} · updated ${showTime(new Date().toISOString())}`;
  };

  // One request at a time; a refresh asked for meanwhile runs after it (an
  // ended exam must not wait for the next tick), and two such asks run once.
  let chain: Promise<void> = Promise.resolve();
  let queued = 0;
  const refresh = (): Promise<void> => {
    if (queued > 1) return chain;
    queued++;
    chain = chain.then(fetchLive).finally(() => {
      queued--;
    });
    return chain;
  };
  const fetchLive = async (): Promise<void> => {
    if (!life.alive) return;
    try {
      const list = await watch.read();
      if (!life.alive) return;
      const unknown = list.filter((r) => !seats.has(r.seatId) && !notFound.has(r.seatId));
      if (unknown.length > 0) {
        // Without the seats the learners still show.
        await readSeats().catch(() => undefined);
        if (!life.alive) return;
        for (const r of unknown) if (!seats.has(r.seatId)) notFound.add(r.seatId);
      }
      draw(list);
      if (alert.querySelector("[data-room]")) showAlert(alert, null);
    } catch (e) {
      if (!life.alive) return;
      showError(alert, e);
      alert.firstElementChild?.setAttribute("data-room", "1");
      summary.textContent = "";
    }
  };

  void refresh();
  life.every(REFRESH_MS, () => void refresh());
  return leavePage(life);
};
