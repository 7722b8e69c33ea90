// #/centre/seats — every seat of the centre with its student, practice and
// PIN state; giving empty seats to students (with a live check of each
// username); the slips that carry the new PINs, which show only once; PIN
// resets and name-spelling requests.

import { Life, count, focusInView, h, showAlert, showTime } from "../../../shared/src/dom";
import type { SeatView } from "../../../shared/src/types";
import { CommandError, errorText, invoke } from "../bridge";
import type { Screen } from "../router";
import { onStatus, status } from "../status";
import type { AppStatus } from "../status";
import {
  confirmDialog,
  errorParts,
  field,
  focusAlert,
  isRunning,
  openDialog,
  page,
  printWindow,
  redrawOnRenew,
  runAction,
  saveText,
  showError,
  showErrorBeside,
  showErrorUnder,
} from "../ui";
import { USERNAME } from "./account";
import { JOIN_HOW, slipClass, slipsText, today } from "./centre_common";
import type { SeatCredential, SlipCentre, UsernameCheck } from "./centre_common";
import { svgDataUrl } from "./dashboard";
import { sayWhileSlow, tellStoppedWork } from "./signin";
import { learnerExamsNow, resetWhileSitting } from "./sitting";
import "./centre.css";
import "./seats.css";

const CHECK_DELAY_MS = 400;
const SLIPS_CLASS = "centre-slips-shown";

function pinState(seat: SeatView): string {
  if (!seat.owner) return "—";
  if (!seat.pinSet) return "No PIN on this computer";
  if (seat.pinLockedUntil) {
    const until = Date.parse(seat.pinLockedUntil);
    if (Number.isFinite(until) && until > Date.now()) return "Locked until " + showTime(seat.pinLockedUntil);
  }
  return "Set";
}

/** The rule a username must keep before a seat is given to it. */
export const USERNAME_RULE =
  "Use 3 to 30 small letters, digits, dots, dashes or underscores, starting with a letter or digit.";

/**
 * What a username check tells the centre, in a few words; `held` when the
 * row is not to be sent (the name breaks a rule or is not available).
 */
export function checkText(c: UsernameCheck): { text: string; good: boolean; held: boolean } {
  if (c.problem) return { text: c.problem, good: false, held: true };
  if (c.exists) {
    let text = "Existing student: " + (c.fullName ?? "name not given");
    if (c.hasActiveSeat) text += ", already has a seat";
    if (!c.available) text += " (not available)";
    return { text, good: c.available && !c.hasActiveSeat, held: !c.available };
  }
  return c.available
    ? { text: "Free: a new student account", good: true, held: false }
    : { text: "Not available", good: false, held: true };
}

/** A row the form kept back, and why. */
export interface HeldRow {
  seatId: string;
  number: number;
  fullName: string;
  username: string;
  className: string;
  reason: string;
  /** The check the reason came from, kept so it still holds the row back. */
  checked: { username: string; check: UsernameCheck } | null;
  /** The seat of an earlier row with the same username, when that is the reason. */
  sameAs: number | null;
}

/**
 * Why a row is not sent, or null when it goes: its username as sent
 * (trimmed, small letters) breaks the rule, the cloud's check of that very
 * name said it is not available, or an earlier row has it. A check still
 * running, or one that could not reach the cloud, holds nothing back.
 */
export function holdReason(
  sent: string,
  checked: { username: string; check: UsernameCheck } | null,
  earlierSeat: number | null,
): string | null {
  if (!USERNAME.test(sent)) return USERNAME_RULE;
  if (earlierSeat !== null) return `Seat ${earlierSeat} has this username too.`;
  if (checked && checked.username === sent) {
    const shown = checkText(checked.check);
    if (shown.held) return checked.check.problem ?? "Vellix says this username is not available.";
  }
  return null;
}

/**
 * A username for `fullName` (small letters, dots for spaces) when it keeps
 * the rule and is not `taken`: as many of the name's words as fit in 30
 * characters, each whole, never a name cut short.
 */
export function offeredUsername(fullName: string, taken: Set<string>): string | null {
  let offer = "";
  for (const word of fullName.toLowerCase().trim().split(/\s+/)) {
    const part = word.replace(/[^a-z0-9._-]/g, "");
    if (!part) continue;
    const longer = offer ? offer + "." + part : part.replace(/^[^a-z0-9]+/, "");
    if (longer.length > 30) break;
    offer = longer;
  }
  return USERNAME.test(offer) && !taken.has(offer) ? offer : null;
}

/** `names` read as a list: "A", "A and B", "A, B and C". */
function listed(names: string[]): string {
  return names.length <= 1 ? names.join("") : names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
}

/** `text` with its first letter small, to follow a colon. */
function lowerFirst(text: string): string {
  return text.charAt(0).toLowerCase() + text.slice(1);
}

/**
 * The refusal of a give whose seats found owners after the page opened,
 * for every such row that had something typed: the seats and their new
 * owners, then where the students can go ("No seat is free: …" when no
 * empty seat is left whose row is blank).
 */
export function givenMeanwhileText(lost: { number: number; owner: string; forName: string }[], free: boolean): string {
  const core =
    lost.length === 1
      ? `Seat ${lost[0].number} was given to ${lost[0].owner} after this page opened`
      : `Seats ${listed(lost.map((l) => String(l.number)))} were given after this page opened (` +
        listed(lost.map((l) => `seat ${l.number} to ${l.owner}`)) +
        ")";
  if (!free) return `No seat is free: ${lowerFirst(core)}, and every other seat has a student.`;
  const names = lost.map((l) => l.forName).filter((n) => n !== "");
  if (names.length === 0) return core + ".";
  return `${core}. Choose ${lost.length === 1 ? "another seat" : "other seats"} for ${listed(names)}.`;
}

// What a give refused for a seat given after the page opened starts with (the core's words).
const GIVEN_SINCE = /^Seat \d+ was given to [\s\S]+ after this page opened\./;

/** Whether two spellings of a name are the same (spaces between words aside). */
function sameName(a: string, b: string): boolean {
  const norm = (t: string): string => t.trim().replace(/\s+/g, " ");
  return norm(a) === norm(b);
}

const NOT_GIVEN = "The seats were not given.";
const NOT_CHECKED = "Not checked";
const NOT_GIVEN_AGAIN = "The seats were not given. Press Give seats again.";

/**
 * Where a refusal shows: beside the Give seats button, or in a line under a
 * seat's row of the list (its Reset PIN and spelling request).
 */
type Place = { kind: "give" } | { kind: "seat"; seatId: string; lead: string };

// New PINs come from one command at a time (giving seats or resetting a
// PIN), and its reply outlives the page that asked: a reply that finds no
// Seats page waits, and its slips (or its refusal) show when Seats is next
// opened.
interface Issued {
  list: SeatCredential[];
  heading: string;
  /** Rows of the form that were not sent with this command, and why. */
  notGiven: HeldRow[];
}
let issuing: Promise<SeatCredential[]> | null = null;
let unshown: Issued | null = null;
let unshownError: { error: unknown; place: Place } | null = null;
let hearIssued: ((issued: Issued | null, error: unknown, place: Place) => void) | null = null;
// Rows kept back when the others were given: the form shows them again,
// with their reasons, when it is next drawn.
let waiting: HeldRow[] = [];

// Slips kept for later belong to the mode and account that asked for them:
// a sign-out or another account forgets them.
function ownerKey(s: AppStatus | null): string {
  return s ? `${s.mode}|${s.me?.id ?? ""}|${s.centre?.id ?? ""}` : "";
}
let keptFor = ownerKey(status());
onStatus((s) => {
  const key = ownerKey(s);
  if (key === keptFor) return;
  keptFor = key;
  unshown = null;
  unshownError = null;
  waiting = [];
});

function issue(
  heading: string,
  place: Place,
  run: () => Promise<SeatCredential[]>,
  notGiven: HeldRow[] = [],
): Promise<void> {
  const owner = ownerKey(status());
  const done = run();
  issuing = done;
  return done.then(
    (list) => {
      issuing = null;
      if (ownerKey(status()) === owner) waiting = notGiven;
      if (hearIssued) hearIssued({ list, heading, notGiven }, null, place);
      else if (ownerKey(status()) === owner) unshown = { list, heading, notGiven };
    },
    (e: unknown) => {
      issuing = null;
      if (hearIssued) hearIssued(null, e, place);
      else if (ownerKey(status()) === owner) unshownError = { error: e, place };
    },
  );
}

/** Shows `button` busy (or not) while another page's action runs for it. */
function markBusy(button: HTMLButtonElement, busy: boolean): void {
  if (isRunning(button)) return;
  const label = (button.textContent ?? "").replace(/…$/, "");
  button.disabled = busy;
  button.textContent = busy ? label + "…" : label;
  if (busy) button.setAttribute("aria-busy", "true");
  else button.removeAttribute("aria-busy");
}

/**
 * A small menu of a row's rarer actions: a button that opens a list of
 * `items` under it. Escape, a click elsewhere or choosing an item closes it;
 * `close` gives focus back to the menu's button.
 */
function rowMenu(label: string, name: string, items: HTMLButtonElement[]): { node: HTMLElement; close: () => void } {
  const id = `row-menu-${++menuCount}`;
  const toggle = h(
    "button",
    { type: "button", class: "button small", "aria-expanded": "false", "aria-controls": id, "aria-label": name },
    label + " \u25BE",
  );
  const list = h("div", { class: "row-menu-list", id, hidden: true }, ...items);
  const node = h("div", { class: "row-menu" }, toggle, list);
  const onOutside = (e: Event): void => {
    if (!node.contains(e.target as Node)) setOpen(false);
  };
  const setOpen = (open: boolean): void => {
    list.hidden = !open;
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
    if (open) document.addEventListener("pointerdown", onOutside, true);
    else document.removeEventListener("pointerdown", onOutside, true);
  };
  toggle.addEventListener("click", () => {
    setOpen(list.hidden);
    if (!list.hidden) items[0]?.focus();
  });
  node.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && !list.hidden) {
      e.stopPropagation();
      setOpen(false);
      toggle.focus();
    }
  });
  return {
    node,
    close: () => {
      setOpen(false);
      toggle.focus();
    },
  };
}
let menuCount = 0;

interface GiveRow {
  seat: SeatView;
  tr: HTMLTableRowElement;
  fullName: HTMLInputElement;
  username: HTMLInputElement;
  className: HTMLInputElement;
  check: HTMLElement;
  /** The offer of a username made from the full name, for a row kept back. */
  offer: HTMLElement;
  /** The last check that came back, with the name it was about. */
  checked: { username: string; check: UsernameCheck } | null;
  timer: number;
  ask: number;
}

/** The form's own check refusing a row: the row and its empty fields. */
class RowCheck extends Error {
  constructor(
    readonly row: GiveRow,
    readonly missing: HTMLInputElement[],
    message: string,
  ) {
    super(message);
  }
}

export const seatsScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Seats" });
  const body = h("div", { class: "seats-body" }, h("p", {}, "Loading…"));
  const note = h("p", { class: "hint", role: "status" });
  main.append(note, body);
  let seats: SeatView[] = [];
  let rows: GiveRow[] = [];
  let giveButton: HTMLButtonElement | null = null;

  // The buttons that make new PINs wait while one such command runs.
  const holdButtons = (busy: boolean): void => {
    if (giveButton) markBusy(giveButton, busy);
    for (const b of Array.from(body.querySelectorAll<HTMLButtonElement>("button.reset-pin"))) markBusy(b, busy);
  };

  // ---- The slips and the warning before leaving them ----
  let slipsShown = false;
  let asking = false;
  let leaving = false;

  const leaveSlips = (): Promise<boolean> =>
    confirmDialog({
      title: "Leave the slips?",
      text: "PINs show only once. Once you leave, these PINs cannot be shown again and a seat needs a new PIN.",
      confirm: "Leave",
      cancel: "Stay",
      danger: true,
    });
  const leaveIssuing = (): Promise<boolean> =>
    confirmDialog({
      title: "Leave while new PINs are made?",
      text: "The new PINs show only once: their slips show when you open Seats again. Print or save them then.",
      confirm: "Leave",
      cancel: "Stay",
      danger: true,
    });

  const endSlips = (): void => {
    slipsShown = false;
    document.body.classList.remove(SLIPS_CLASS);
  };

  // An address change shows as popstate before the router hears of it (as
  // hashchange, which reads the address then): putting the seats' address
  // back here keeps the slips on screen until the answer.
  const here = location.hash || "#/centre/seats";
  const onPopState = (): void => {
    if (leaving || (!slipsShown && !issuing)) return;
    const target = location.hash;
    if (target === here) return;
    history.replaceState(null, "", here);
    if (asking) return;
    asking = true;
    const aboutSlips = slipsShown;
    void (aboutSlips ? leaveSlips() : leaveIssuing()).then((yes) => {
      asking = false;
      if (!yes || !life.alive) return;
      // Slips that came while the question was about the running command
      // stay: leaving them is asked about again.
      if (slipsShown && !aboutSlips) return;
      endSlips();
      leaving = true;
      location.hash = target;
    });
  };
  const onBeforeUnload = (e: BeforeUnloadEvent): void => {
    if (!slipsShown && !issuing) return;
    e.preventDefault();
    e.returnValue = "";
  };
  window.addEventListener("popstate", onPopState);
  window.addEventListener("beforeunload", onBeforeUnload);

  // The join QR code for the slips, drawn once per showing; printing waits
  // for it.
  const slipQr = (images: HTMLImageElement[]): Promise<void> =>
    invoke<string>("join_qr_svg").then(
      async (svg) => {
        const src = svgDataUrl(svg);
        for (const img of images) {
          img.src = src;
          img.hidden = false;
        }
        await Promise.all(images.map((img) => img.decode().catch(() => {})));
      },
      () => {
        // The address under it still says where to go.
      },
    );

  const showSlips = (list: SeatCredential[], heading: string, notGiven: HeldRow[]): void => {
    slipsShown = true;
    document.body.classList.add(SLIPS_CLASS);
    note.textContent = "";
    const centreNow = status()?.centre ?? null;
    const centre: SlipCentre = {
      name: centreNow?.name ?? "Vellix centre",
      address: centreNow?.address ? centreNow.address : null,
    };
    const saved = h("p", { class: "hint", role: "status" });
    const print = h("button", { type: "button", class: "button primary" }, "Print slips");
    const save = h("button", { type: "button", class: "button" }, "Save slips");
    const done = h("button", { type: "button", class: "button" }, "Done");
    const qrImages: HTMLImageElement[] = [];
    let qrReady: Promise<void> = Promise.resolve();
    print.addEventListener("click", () =>
      void runAction(print, alert, async () => {
        await qrReady;
        await printWindow();
      }),
    );
    save.addEventListener("click", () => {
      void runAction(save, alert, async () => {
        saved.textContent = "";
        const written = await saveText(`seat-slips-${today()}.txt`, slipsText(centre, list));
        if (written && life.alive) saved.textContent = "Slips saved.";
      });
    });
    done.addEventListener("click", () => {
      void leaveSlips().then(async (yes) => {
        if (!yes || !life.alive) return;
        endSlips();
        await load();
        if (life.alive && !slipsShown) focusForm();
      });
    });
    const slips = h("ul", { class: "slips", "aria-label": "Slips" });
    for (const c of list) {
      const item = h(
        "li",
        { class: "slip" },
        h("p", { class: "slip-centre" }, centre.name),
        h("h3", {}, `Seat ${c.seat.number}`),
      );
      const facts = h("dl", {});
      if (c.seat.owner) {
        facts.append(h("dt", {}, "Name"), h("dd", {}, c.seat.owner.fullName));
        facts.append(
          h("dt", { class: "slip-line" }, "Username"),
          h("dd", { class: "slip-code slip-line slip-username" }, c.seat.owner.username),
        );
        const cls = slipClass(c);
        if (cls) facts.append(h("dt", {}, "Class"), h("dd", {}, cls));
      }
      facts.append(h("dt", {}, "PIN"), h("dd", { class: "slip-code slip-pin" }, c.pin));
      if (c.websitePassword) {
        facts.append(h("dt", {}, "Website password"), h("dd", { class: "slip-code" }, c.websitePassword));
      }
      item.appendChild(facts);
      if (centre.address) {
        const qr = h("img", { class: "slip-qr", alt: "QR code to join", width: 96, height: 96, hidden: true });
        qrImages.push(qr);
        item.appendChild(
          h(
            "div",
            { class: "slip-join" },
            qr,
            h("div", {}, h("p", { class: "slip-address" }, centre.address), h("p", { class: "slip-how" }, JOIN_HOW)),
          ),
        );
      }
      if (c.note) item.appendChild(h("p", { class: "slip-note" }, c.note));
      slips.appendChild(item);
    }
    if (qrImages.length > 0) qrReady = slipQr(qrImages);
    let heldNote: HTMLElement | null = null;
    if (notGiven.length > 0) {
      const listed = h("ul", {});
      for (const r of notGiven) listed.appendChild(h("li", {}, `Seat ${r.number} (${r.fullName}): ${r.reason}`));
      heldNote = h(
        "div",
        { class: "give-held" },
        h("p", {}, count(notGiven.length, "row was", "rows were") + " not given. After Done, they wait in the form:"),
        listed,
      );
    }
    body.replaceChildren(
      h(
        "section",
        { class: "slips-controls", "aria-labelledby": "slips-title" },
        h("h2", { id: "slips-title" }, heading),
        h("p", { class: "warning" }, "PINs show only once. Print or save these slips before you leave this page."),
        heldNote,
        h("div", { class: "actions" }, print, save, done),
        saved,
      ),
      slips,
    );
    print.focus();
  };

  // ---- The seat list ----
  const seatRow = (seat: SeatView): HTMLTableRowElement => {
    const owner = seat.owner ?? null;
    // The row's buttons are told apart by its seat and student.
    const rowId = `seat-${seat.id}`;
    const student = h("td", { id: `${rowId}-student` });
    if (owner) {
      student.appendChild(document.createTextNode(owner.fullName));
      if (seat.spellingRequest) {
        student.appendChild(
          h(
            "span",
            { class: "sub" },
            `Spelling change asked: ${seat.spellingRequest.newName} (${seat.spellingRequest.status})`,
          ),
        );
      }
    } else {
      student.appendChild(h("span", { class: "muted" }, "Empty"));
    }
    const actions = h("td", { class: "row-actions" });
    if (owner) {
      const about = { "aria-describedby": `${rowId} ${rowId}-student` };
      const reset = h("button", { type: "button", class: "button small reset-pin", ...about }, "Reset PIN");
      if (issuing) markBusy(reset, true);
      reset.addEventListener("click", () => void resetPin(seat, reset));
      // The rarer action waits under More, so the row keeps to the window's width.
      const spell = h("button", { type: "button", class: "button small", ...about }, "Request spelling change");
      const more = rowMenu("More", `More actions for seat ${seat.number}`, [spell]);
      spell.addEventListener("click", () => {
        more.close();
        void requestSpelling(seat, spell);
      });
      actions.append(reset, more.node);
    }
    return h(
      "tr",
      { "data-seat": seat.id },
      h("th", { scope: "row", id: rowId }, h("span", { class: "vx-sr-only" }, "Seat "), String(seat.number)),
      student,
      h("td", { class: "seat-username" }, owner ? owner.username : ""),
      h("td", { class: "seat-class" }, owner && owner.className ? owner.className : ""),
      h(
        "td",
        {},
        seat.practices > 0
          ? count(seat.practices, "practice", "practices") +
              (seat.lastPracticeAt ? ", last " + showTime(seat.lastPracticeAt) : "")
          : owner
            ? "None yet"
            : "",
      ),
      h("td", {}, pinState(seat)),
      actions,
    );
  };

  const seatTable = (): HTMLElement => {
    if (seats.length === 0) return h("p", {}, "This centre has no seats yet. Seats come from your Vellix plan.");
    const head = h("tr", {});
    for (const name of ["Seat", "Student", "Username", "Class", "Practices", "PIN", "Actions"]) {
      head.appendChild(h("th", { scope: "col" }, name));
    }
    const tbody = h("tbody", {});
    for (const seat of seats) tbody.appendChild(seatRow(seat));
    return h(
      "div",
      { class: "table-wrap" },
      h("table", { class: "data seats-table" }, h("caption", {}, "All seats"), h("thead", {}, head), tbody),
    );
  };

  // ---- Refusals, where the action was taken ----
  // Give seats' refusal stands under its button; a seat's (Reset PIN, a
  // spelling request) in a line under its row of the list. Either comes
  // into view with the focus. The next action takes them away.
  const giveAlert = h("div", { class: "alert-slot give-refusal" });

  const clearRefusals = (): void => {
    showAlert(alert, null);
    showAlert(giveAlert, null);
    for (const line of Array.from(tableHolder.querySelectorAll("tr.row-refusal"))) line.remove();
  };

  const showRefusal = (place: Place, error: unknown): void => {
    clearRefusals();
    if (place.kind === "give" && giveAlert.isConnected) {
      if (error instanceof CommandError && error.handled) {
        // The password dialog answers an ended session; once it is closed
        // this line says what became of the give.
        showAlert(giveAlert, NOT_GIVEN_AGAIN);
        tellStoppedWork(NOT_GIVEN_AGAIN);
        return;
      }
      const meanwhile = GIVEN_SINCE.test(errorText(error)) ? givenMeanwhile() : null;
      if (meanwhile) {
        showAlert(giveAlert, meanwhile);
        focusAlert(giveAlert);
      } else {
        showErrorBeside(giveAlert, error, NOT_GIVEN);
      }
      return;
    }
    const row =
      place.kind === "seat"
        ? tableHolder.querySelector<HTMLTableRowElement>(`tr[data-seat="${CSS.escape(place.seatId)}"]`)
        : null;
    const lead = place.kind === "seat" ? place.lead : NOT_GIVEN;
    if (row) showErrorUnder(row, error, lead);
    else showErrorBeside(alert, error, lead);
  };

  // The form's own check of a row: the row and its empty fields marked
  // until typed in (or the next press of Give seats), and the refusal under
  // Give seats with a way to the row.
  const unmarkRows = (): void => {
    for (const row of rows) {
      row.tr.classList.remove("give-missing");
      row.fullName.removeAttribute("aria-invalid");
      row.username.removeAttribute("aria-invalid");
    }
  };
  const refuseRow = (row: GiveRow, missing: HTMLInputElement[], text: string): void => {
    clearRefusals();
    for (const control of missing) {
      control.setAttribute("aria-invalid", "true");
      control.addEventListener(
        "input",
        () => {
          control.removeAttribute("aria-invalid");
          if (!row.tr.querySelector('[aria-invalid="true"]')) row.tr.classList.remove("give-missing");
        },
        { once: true },
      );
    }
    row.tr.classList.add("give-missing");
    const go = h("button", { type: "button", class: "button link" }, `Go to seat ${row.seat.number}`);
    go.addEventListener("click", () => focusInView(missing[0]));
    showAlert(giveAlert, text, h("p", {}, go));
    focusAlert(giveAlert);
  };

  // Whether anything is typed in a row of the form.
  const typedIn = (row: GiveRow): boolean =>
    row.fullName.value.trim() !== "" || row.username.value.trim() !== "" || row.className.value.trim() !== "";

  // Whether an empty seat is left whose row of the form is blank.
  const seatFree = (): boolean =>
    seats.some((s) => !s.owner && !rows.some((r) => r.seat.id === s.id && typedIn(r)));

  // The refusal of a give for seats given after the page opened, naming
  // every such row that had something typed (the core names the first).
  const givenMeanwhile = (): string | null => {
    const lost: { number: number; owner: string; forName: string }[] = [];
    for (const row of rows) {
      const now = seats.find((s) => s.id === row.seat.id);
      if (!now?.owner || !typedIn(row)) continue;
      lost.push({ number: now.number, owner: now.owner.fullName || now.owner.username, forName: row.fullName.value.trim() });
    }
    return lost.length > 0 ? givenMeanwhileText(lost, seatFree()) : null;
  };

  // Rows of the form whose seat has found an owner since the page opened
  // say so (the core refuses to give such a seat from this page).
  const markGivenRows = (): void => {
    const free = seatFree();
    for (const row of rows) {
      const now = seats.find((s) => s.id === row.seat.id);
      if (!now?.owner) continue;
      // A username check on its way says nothing more about this seat.
      window.clearTimeout(row.timer);
      row.ask++;
      const forName = row.fullName.value.trim();
      row.check.textContent = givenMeanwhileText(
        [{ number: now.number, owner: now.owner.fullName || now.owner.username, forName }],
        free || !typedIn(row),
      );
      row.check.className = "check bad";
    }
  };

  // After a refusal the seats are read again, so the list shows what has
  // changed meanwhile (what is typed in the form stays), then the refusal
  // shows beside the action it refuses.
  const refused = (place: Place, error: unknown): void => {
    const reread = invoke<SeatView[]>("seats").then(
      (list) => {
        if (!life.alive) return;
        seats = list;
        drawTable();
        markGivenRows();
      },
      () => {
        // The list as it was; the refusal says what matters.
      },
    );
    void reread.then(() => {
      if (life.alive) showRefusal(place, error);
    });
  };

  // ---- Giving seats ----
  // Why rows were kept back at the last press of Give seats (or the last
  // given seats): one line per row, gone once the row is changed.
  const heldBox = h("div", { class: "give-held", role: "status", hidden: true });
  // Why username checks fail (the cloud cannot be reached), said once.
  const checkDown = h("p", { class: "give-check-down", role: "status" });
  const heldList = h("ul", {});
  const heldLines = new Map<GiveRow, HTMLElement>();

  const forgetHeld = (row: GiveRow): void => {
    const line = heldLines.get(row);
    if (line) line.remove();
    heldLines.delete(row);
    row.offer.replaceChildren();
    if (heldLines.size === 0) heldBox.hidden = true;
  };

  const showHeld = (held: { row: GiveRow; reason: string }[]): void => {
    for (const row of rows) forgetHeld(row);
    if (held.length === 0) return;
    const taken = new Set(rows.map((r) => r.username.value.trim().toLowerCase()));
    for (const { row, reason } of held) {
      const line = h("li", {}, `Seat ${row.seat.number}${row.fullName.value.trim() ? ` (${row.fullName.value.trim()})` : ""}: ${reason}`);
      heldList.appendChild(line);
      heldLines.set(row, line);
      row.check.textContent = reason;
      row.check.className = "check bad";
      const offer = offeredUsername(row.fullName.value, taken);
      if (offer) {
        // A long username breaks after its dots, never inside a word.
        const label = offer.replace(/([._-])/g, "$1\n").split("\n").flatMap((part) => [part, h("wbr", {})]);
        const use = h(
          "button",
          { type: "button", class: "button small give-use", "aria-describedby": `give-seat-${row.seat.id}` },
          "Use ",
          ...label.slice(0, -1),
        );
        use.addEventListener("click", () => {
          row.username.value = offer;
          runCheck(row);
          row.username.focus();
        });
        row.offer.replaceChildren(use);
      }
    }
    heldBox.replaceChildren(
      h("p", {}, count(held.length, "row is", "rows are") + " not given until the username is changed:"),
      heldList,
    );
    heldBox.hidden = false;
  };

  const runCheck = (row: GiveRow): void => {
    window.clearTimeout(row.timer);
    forgetHeld(row);
    // The seat is given to the name trimmed and in small letters: that is the name to check.
    const asked = row.username.value.trim().toLowerCase();
    const ask = ++row.ask;
    row.checked = null;
    row.check.textContent = "";
    row.check.className = "check";
    if (!rows.some((r) => r.check.textContent === NOT_CHECKED)) checkDown.textContent = "";
    if (!asked) return;
    if (!USERNAME.test(asked)) {
      // Broken before the cloud is asked: the row is not sent as it is.
      row.check.textContent = USERNAME_RULE;
      row.check.className = "check bad";
      return;
    }
    row.timer = window.setTimeout(() => {
      if (!life.alive || ask !== row.ask) return;
      row.check.textContent = "Checking…";
      invoke<UsernameCheck>("username_check", { username: asked }).then(
        (c) => {
          if (!life.alive || ask !== row.ask) return;
          checkDown.textContent = "";
          row.checked = { username: asked, check: c };
          const shown = checkText(c);
          row.check.textContent = shown.text;
          row.check.className = shown.good ? "check good" : shown.held ? "check bad" : "check give-check-note";
        },
        (e) => {
          if (!life.alive || ask !== row.ask) return;
          // An ended session is answered by the password dialog; a check
          // that failed holds nothing back: Vellix decides when the seats
          // are given. Why it failed is said once, above the form.
          const handled = e instanceof CommandError && e.handled;
          row.check.textContent = handled ? "" : NOT_CHECKED;
          row.check.className = "check give-check-note";
          if (!handled) {
            checkDown.textContent =
              "The usernames could not be checked. " +
              errorParts(e).text +
              ' Rows marked "Not checked" can still be given: Vellix checks their usernames then.';
          }
        },
      );
    }, CHECK_DELAY_MS);
  };

  const giveForm = (): HTMLElement => {
    for (const old of rows) window.clearTimeout(old.timer);
    rows = [];
    heldLines.clear();
    heldList.replaceChildren();
    heldBox.hidden = true;
    checkDown.textContent = "";
    const empty = seats.filter((s) => !s.owner);
    const section = h("section", { class: "give", "aria-labelledby": "give-title" }, h("h2", { id: "give-title" }, "Give seats"));
    if (empty.length === 0) {
      section.appendChild(h("p", {}, "Every seat has a student. A seat's PIN can be reset from the list below."));
      return section;
    }
    const formHint = h("p", { class: "hint" }, "Fill in the seats to give; rows left blank stay empty. Each student gets a slip with a PIN.");
    section.appendChild(formHint);
    // Each field is named by its column's header and the row's header (its seat).
    const head = h("tr", {});
    const columns = ["Seat", "Full name", "Username", "Class", "Username check"];
    columns.forEach((name, i) => head.appendChild(h("th", { scope: "col", id: `give-col-${i}` }, name)));
    const tbody = h("tbody", {});
    for (const seat of empty) {
      const n = seat.number;
      const checkId = `check-${seat.id}`;
      const seatId = `give-seat-${seat.id}`;
      const row: GiveRow = {
        seat,
        tr: h("tr", {}),
        fullName: h("input", {
          type: "text",
          class: "give-name",
          "aria-labelledby": `give-col-1 ${seatId}`,
          autocomplete: "off",
          maxlength: 120,
        }),
        username: h("input", {
          type: "text",
          class: "give-username",
          "aria-labelledby": `give-col-2 ${seatId}`,
          "aria-describedby": checkId,
          autocomplete: "off",
          autocapitalize: "none",
          spellcheck: "false",
          maxlength: 60,
        }),
        className: h("input", {
          type: "text",
          class: "give-class",
          "aria-labelledby": `give-col-3 ${seatId}`,
          autocomplete: "off",
          maxlength: 60,
        }),
        check: h("span", { id: checkId, class: "check", "aria-live": "polite" }),
        offer: h("span", { class: "give-offer" }),
        checked: null,
        timer: 0,
        ask: 0,
      };
      row.username.addEventListener("input", () => runCheck(row));
      row.fullName.addEventListener("input", () => forgetHeld(row));
      rows.push(row);
      row.tr.append(
        h("th", { scope: "row", id: seatId }, h("span", { class: "vx-sr-only" }, "Seat "), String(n)),
        h("td", {}, row.fullName),
        h("td", {}, row.username),
        h("td", {}, row.className),
        h("td", { class: "give-check" }, row.check, row.offer),
      );
      tbody.appendChild(row.tr);
    }
    const submit = h("button", { type: "submit", class: "button primary" }, "Give seats");
    giveButton = submit;
    if (issuing) markBusy(submit, true);
    // A give that Vellix keeps waiting says it is still trying.
    const giveSlow = h("p", { class: "hint give-slow", role: "status" });
    // What was typed for seats given meanwhile, once their rows left the form.
    const movedBox = h("div", { class: "give-moved", role: "status", tabindex: -1, hidden: true });
    const tableWrap = h("div", { class: "table-wrap" }, h("table", { class: "data give-table" }, h("thead", {}, head), tbody));
    const actions = h("div", { class: "actions" }, submit);
    const form = h("form", { novalidate: true }, checkDown, tableWrap, heldBox, movedBox, actions, giveSlow, giveAlert);

    // Rows of seats the list shows given since the form was drawn leave it;
    // what was typed in them is offered in a note, each name with a way
    // into a blank row of a seat still empty. Gives whether any typed row left.
    const dropGivenRows = (): boolean => {
      const gone = rows.filter((r) => seats.find((s) => s.id === r.seat.id)?.owner);
      if (gone.length === 0) return false;
      const lost: { number: number; owner: string; forName: string }[] = [];
      const typed: { fullName: string; username: string; className: string }[] = [];
      for (const row of gone) {
        window.clearTimeout(row.timer);
        row.ask++;
        forgetHeld(row);
        row.tr.remove();
        if (!typedIn(row)) continue;
        const now = seats.find((s) => s.id === row.seat.id);
        const owner = now?.owner ? now.owner.fullName || now.owner.username : "";
        lost.push({ number: row.seat.number, owner, forName: row.fullName.value.trim() });
        typed.push({ fullName: row.fullName.value.trim(), username: row.username.value.trim(), className: row.className.value.trim() });
      }
      rows = rows.filter((r) => !gone.includes(r));
      if (rows.length === 0) {
        tableWrap.hidden = true;
        actions.hidden = true;
        heldBox.hidden = true;
        formHint.hidden = true;
        form.prepend(h("p", {}, "Every seat has a student. A seat's PIN can be reset from the list below."));
      }
      if (typed.length === 0) return false;
      const blank = rows.filter((r) => !typedIn(r));
      const offers = h("ul", {});
      typed.forEach((t, i) => {
        const item = h("li", {}, t.fullName + (t.username ? ` (${t.username})` : ""));
        const target = blank[i];
        if (target) {
          const put = h("button", { type: "button", class: "button small" }, `Put in seat ${target.seat.number}`);
          put.addEventListener("click", () => {
            // The row offered, or another blank one if it was typed in since.
            const into = rows.includes(target) && !typedIn(target) ? target : rows.find((r) => !typedIn(r));
            if (!into) return;
            into.fullName.value = t.fullName;
            into.username.value = t.username;
            into.className.value = t.className;
            runCheck(into);
            item.remove();
            if (offers.children.length === 0) movedBox.hidden = true;
            focusInView(into.fullName);
          });
          item.append(" ", put);
        }
        offers.appendChild(item);
      });
      movedBox.replaceChildren(h("p", {}, givenMeanwhileText(lost, blank.length > 0) + " Their rows have left the form."), offers);
      movedBox.hidden = false;
      return true;
    };

    // Rows kept back when the others were given come back as they were
    // typed, each reason checked again: a row held for an earlier row's
    // username is held now only while that username is still in the form
    // or went to a seat with this give; else its username is checked anew.
    const back: { row: GiveRow; reason: string }[] = [];
    const recheck: GiveRow[] = [];
    const firstSeatOf = new Map<string, number>();
    for (const w of waiting) {
      const row = rows.find((r) => r.seat.id === w.seatId);
      if (!row) continue;
      row.fullName.value = w.fullName;
      row.username.value = w.username;
      row.className.value = w.className;
      row.checked = w.checked;
      const sent = w.username.trim().toLowerCase();
      const earlier = firstSeatOf.get(sent) ?? null;
      if (!firstSeatOf.has(sent)) firstSeatOf.set(sent, row.seat.number);
      if (w.sameAs === null) {
        back.push({ row, reason: w.reason });
        continue;
      }
      const owner = seats.find((s) => s.number === w.sameAs)?.owner;
      if (owner && owner.username === sent) {
        back.push({ row, reason: `Seat ${w.sameAs} was given to this username (${owner.fullName || owner.username}).` });
      } else if (earlier !== null) {
        back.push({ row, reason: `Seat ${earlier} has this username too.` });
      } else {
        recheck.push(row);
      }
    }
    waiting = [];
    showHeld(back);
    for (const row of recheck) runCheck(row);

    // Enter in a row's field goes on to the next field (Shift+Enter back to
    // the one before), never gives the seats typed so far: only the button does.
    form.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" || e.isComposing || !(e.target instanceof HTMLInputElement)) return;
      const fields = rows.flatMap((r) => [r.fullName, r.username, r.className]);
      const at = fields.indexOf(e.target);
      if (at < 0) return;
      e.preventDefault();
      const next = fields[e.shiftKey ? at - 1 : at + 1];
      if (next && !e.altKey && !e.ctrlKey && !e.metaKey) next.focus();
    });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      if (issuing) return;
      void runAction(submit, alert, async () => {
        clearRefusals();
        unmarkRows();
        movedBox.hidden = true;
        const moved = dropGivenRows();
        try {
          await give(moved);
        } catch (error) {
          if (error instanceof RowCheck) refuseRow(error.row, error.missing, error.message);
          else refused({ kind: "give" }, error);
        }
      });
    });
    // The rows as typed go to the core, which gives only seats that are
    // still empty (the form lists those that were when the page opened).
    const give = async (moved: boolean): Promise<void> => {
      const chosen: Record<string, unknown>[] = [];
      const held: { row: GiveRow; reason: string; sameAs: number | null }[] = [];
      const firstSeatOf = new Map<string, number>();
      for (const row of rows) {
        const fullName = row.fullName.value.trim();
        const username = row.username.value.trim();
        const className = row.className.value.trim();
        if (!fullName && !username && !className) continue;
        if (!fullName || !username) {
          const missing = [fullName ? null : row.fullName, username ? null : row.username].filter(
            (c): c is HTMLInputElement => c !== null,
          );
          throw new RowCheck(row, missing, `Seat ${row.seat.number} needs ${fullName ? "a username" : username ? "a full name" : "a full name and a username"}.`);
        }
        const sent = username.toLowerCase();
        const earlier = firstSeatOf.get(sent) ?? null;
        const reason = holdReason(sent, row.checked, earlier);
        if (!firstSeatOf.has(sent)) firstSeatOf.set(sent, row.seat.number);
        if (reason) {
          held.push({ row, reason, sameAs: USERNAME.test(sent) ? earlier : null });
          continue;
        }
        const entry: Record<string, unknown> = { seatId: row.seat.id, fullName, username };
        if (className) entry.className = className;
        chosen.push(entry);
      }
      showHeld(held);
      if (chosen.length === 0) {
        if (held.length > 0) {
          held[0].row.username.focus();
          return;
        }
        if (moved) {
          // Only rows of seats given meanwhile had names: the note says where they can go.
          focusInView(movedBox.querySelector<HTMLElement>("button") ?? movedBox);
          return;
        }
        throw new Error("Fill in a full name and a username for at least one seat.");
      }
      const notGiven: HeldRow[] = held.map(({ row, reason, sameAs }) => ({
        seatId: row.seat.id,
        number: row.seat.number,
        fullName: row.fullName.value.trim(),
        username: row.username.value,
        className: row.className.value,
        reason,
        checked: row.checked,
        sameAs,
      }));
      // The slips (or the refusal) are shown by the page open when the reply comes.
      const given = issue(
        chosen.length === 1 ? "Slip for the seat given" : "Slips for the seats given",
        { kind: "give" },
        () => sayWhileSlow(giveSlow, invoke<SeatCredential[]>("assign_seats", { rows: chosen, emptyOnly: true })),
        notGiven,
      );
      holdButtons(true);
      await given;
    };
    section.appendChild(form);
    return section;
  };

  // Where the focus goes once the slips are done: the first row kept back,
  // else the form's first field (else the page's heading).
  const focusForm = (): void => {
    const held = rows.find((r) => heldLines.has(r));
    const target = held ? held.username : rows.length > 0 ? rows[0].fullName : main.querySelector<HTMLElement>("h1");
    if (target) focusInView(target);
  };

  // The table and the form sit in holders of their own, so redrawing the
  // table keeps what is typed in the form.
  const tableHolder = h("div", {});
  const giveHolder = h("div", {});
  const drawList = (): void => {
    if (slipsShown) return;
    tableHolder.replaceChildren(seatTable());
    giveHolder.replaceChildren(giveForm());
    // The form comes first: with forty seats the list is long.
    body.replaceChildren(giveHolder, tableHolder);
  };
  const drawTable = (): void => {
    if (!slipsShown) tableHolder.replaceChildren(seatTable());
  };

  const load = async (): Promise<void> => {
    try {
      const list = await invoke<SeatView[]>("seats");
      if (!life.alive) return;
      seats = list;
      drawList();
    } catch (e) {
      if (!life.alive) return;
      body.replaceChildren();
      showError(alert, e);
    }
  };

  // ---- Per seat: PIN reset and spelling requests ----
  async function resetPin(seat: SeatView, button: HTMLButtonElement): Promise<void> {
    const website = h("input", { type: "checkbox", id: `website-${seat.id}` });
    const name = seat.owner ? seat.owner.fullName || seat.owner.username : "";
    // Whether the seat's learner sits an exam now, as the core counts it.
    const sitting = (await learnerExamsNow()).seatIds.includes(seat.id);
    if (!life.alive) return;
    const text = h(
      "div",
      {},
      sitting
        ? h("p", {}, `Seat ${seat.number}, ${name}: a new PIN replaces the old one.`)
        : h("p", {}, `Seat ${seat.number}, ${name}: a new PIN replaces the old one, and the learner is signed out on every browser.`),
      ...(sitting ? resetWhileSitting(name) : []),
      h("p", { class: "check-line" }, website, " ", h("label", { for: website.id }, "Also give a new website password")),
    );
    const yes = await confirmDialog({ title: "Reset PIN", text, confirm: "Reset PIN" });
    if (!yes || !life.alive || issuing) return;
    await runAction(button, alert, async () => {
      clearRefusals();
      const asked = invoke<SeatCredential>("reset_pin", { seatId: seat.id, website: website.checked });
      // A new website password is Vellix's to give: a wait on it is said under the row.
      const slow = website.checked ? slowLineUnder(seat.id) : null;
      const reset = issue("New PIN", { kind: "seat", seatId: seat.id, lead: "The PIN could not be reset." }, () =>
        (slow ? sayWhileSlow(slow, asked).finally(() => slow.closest("tr")?.remove()) : asked).then((c) => [c]),
      );
      holdButtons(true);
      await reset;
    });
  }

  // A line under seat `seatId`'s row of the list for what its action
  // waiting on Vellix says; gone with the action.
  const slowLineUnder = (seatId: string): HTMLElement => {
    const line = h("p", { class: "hint", role: "status" });
    const row = tableHolder.querySelector<HTMLTableRowElement>(`tr[data-seat="${CSS.escape(seatId)}"]`);
    if (row) {
      const columns = row.children.length;
      row.after(h("tr", { class: "row-slow" }, h("td", { colspan: columns }, line)));
    }
    return line;
  };

  // Asks for the new spelling (and a reason) in a dialog that refuses, in
  // its form, a name left empty or unchanged; the request is sent once it
  // closes with "Send request".
  const askSpelling = (seat: SeatView): Promise<{ newName: string; reason: string | null } | null> => {
    const current = seat.owner ? seat.owner.fullName : "";
    const newName = h("input", { type: "text", autocomplete: "off", maxlength: 120 });
    newName.value = current;
    const reason = h("textarea", { rows: 3, maxlength: 500 });
    let answer: { newName: string; reason: string | null } | null = null;
    return new Promise((resolve) => {
      openDialog(
        "Request spelling change",
        (body, close) => {
          const cancel = h("button", { type: "button", class: "button" }, "Cancel");
          const send = h("button", { type: "submit", class: "button primary" }, "Send request");
          cancel.addEventListener("click", close);
          const nameField = field("New name", newName);
          const form = h(
            "form",
            { novalidate: true },
            h("p", {}, `Seat ${seat.number}: Vellix checks the new spelling of the student's name and decides on it.`),
            nameField,
            field("Reason (optional)", reason),
            h("div", { class: "dialog-actions" }, cancel, send),
          );
          let note: HTMLElement | null = null;
          const unmark = (): void => {
            note?.remove();
            note = null;
            newName.removeAttribute("aria-invalid");
            newName.removeAttribute("aria-describedby");
          };
          newName.addEventListener("input", unmark);
          form.addEventListener("submit", (e) => {
            e.preventDefault();
            unmark();
            const typed = newName.value.trim();
            const problem = !typed
              ? "Type the new spelling of the name."
              : sameName(typed, current)
                ? "This is the name as it is now. Change its spelling, or press Cancel."
                : null;
            if (problem) {
              const id = `spelling-${seat.id}-refused`;
              note = h("div", { class: "field-error", id, role: "alert" }, h("p", {}, problem));
              newName.after(note);
              newName.setAttribute("aria-invalid", "true");
              newName.setAttribute("aria-describedby", id);
              newName.focus();
              return;
            }
            answer = { newName: newName.value, reason: reason.value.trim() ? reason.value : null };
            close();
          });
          body.appendChild(form);
        },
        () => resolve(answer),
      );
      newName.select();
    });
  };

  async function requestSpelling(seat: SeatView, button: HTMLButtonElement): Promise<void> {
    const asked = await askSpelling(seat);
    if (!asked || !life.alive) return;
    await runAction(button, alert, async () => {
      clearRefusals();
      try {
        const slow = slowLineUnder(seat.id);
        const view = await sayWhileSlow(
          slow,
          invoke<SeatView>("request_spelling", { seatId: seat.id, newName: asked.newName, reason: asked.reason }),
        ).finally(() => slow.closest("tr")?.remove());
        if (!life.alive) return;
        seats = seats.map((s) => (s.id === view.id ? view : s));
        note.textContent = `Spelling change requested for seat ${view.number}.`;
        drawTable();
        // The list is drawn afresh: the focus goes back to the row's More.
        const more = tableHolder.querySelector<HTMLElement>(`tr[data-seat="${CSS.escape(view.id)}"] .row-menu > button`);
        if (more) focusInView(more);
      } catch (error) {
        if (life.alive) refused({ kind: "seat", seatId: seat.id, lead: "The spelling change could not be requested." }, error);
      }
    });
  }

  // What the command for new PINs answers: its slips, or its refusal beside
  // the action that asked; the buttons it held are free again.
  const heard = (issued: Issued | null, error: unknown, place: Place): void => {
    if (issued) {
      showSlips(issued.list, issued.heading, issued.notGiven);
      return;
    }
    holdButtons(false);
    refused(place, error);
  };
  hearIssued = heard;
  if (unshown) {
    const issued = unshown;
    unshown = null;
    showSlips(issued.list, issued.heading, issued.notGiven);
    void load();
  } else if (unshownError !== null) {
    // Shown once the list and the form are drawn.
    const { error, place } = unshownError;
    unshownError = null;
    void load().then(() => {
      if (life.alive && !slipsShown) refused(place, error);
    });
  } else {
    void load();
  }

  // After the password dialog: the list again, unless slips show, new PINs
  // are on their way or something is typed into the form.
  const stopRenew = redrawOnRenew(
    () => !slipsShown && !issuing && rows.every((r) => !r.fullName.value && !r.username.value && !r.className.value),
  );

  return () => {
    stopRenew();
    if (hearIssued === heard) hearIssued = null;
    life.end();
    for (const row of rows) window.clearTimeout(row.timer);
    endSlips();
    window.removeEventListener("popstate", onPopState);
    window.removeEventListener("beforeunload", onBeforeUnload);
  };
};
