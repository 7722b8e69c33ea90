// The pieces every screen shares: the page layout with its navigation, the
// confirmation dialog, actions that show they are running and cannot be sent
// twice, and the three window commands (links, saving text, printing).

import { append, clear, h, showAlert } from "../../shared/src/dom";
import type { Child, Life } from "../../shared/src/dom";
import { CommandError, errorText, invoke } from "./bridge";
import { plainError } from "./errors";
import { currentPath, redraw } from "./router";
import { onSessionRenewed, status } from "./status";

interface NavLink {
  label: string;
  path: string;
  /** Other paths under which this link counts as the current page. */
  also?: RegExp;
}

const PERSONAL_NAV: NavLink[] = [
  { label: "Home", path: "/home" },
  { label: "Packs", path: "/packs" },
  { label: "Start exam", path: "/start", also: /^\/exam\// },
  { label: "Results", path: "/history", also: /^\/result\// },
  { label: "Sync", path: "/sync" },
  { label: "Settings", path: "/settings" },
];

const CENTRE_NAV: NavLink[] = [
  { label: "Dashboard", path: "/centre" },
  { label: "Seats", path: "/centre/seats" },
  { label: "Room", path: "/centre/room" },
  { label: "Packs", path: "/packs" },
  { label: "Results", path: "/centre/results", also: /^\/centre\/result\// },
  { label: "Sync", path: "/sync" },
  { label: "Settings", path: "/settings" },
];

const SETUP_NAV: NavLink[] = [
  { label: "Set up", path: "/centre/setup" },
  { label: "Settings", path: "/settings" },
];

function navLinks(): NavLink[] {
  const s = status();
  if (!s || s.locked) return [];
  if (s.mode === "personal") return PERSONAL_NAV;
  if (s.mode === "centre") return s.setupDone ? CENTRE_NAV : SETUP_NAV;
  return [];
}

export interface PageOptions {
  title: string;
  /** Leave out the navigation (start-up, lock screen). */
  nav?: boolean;
}

export interface Page {
  main: HTMLElement;
  alert: HTMLElement;
}

/** Lays out a screen: the navigation of the current mode, the h1, an alert slot and the main area. */
export function page(root: HTMLElement, opts: PageOptions): Page {
  clear(root);
  document.title = opts.title === "Vellix" ? "Vellix" : opts.title + " · Vellix";
  const links = opts.nav === false ? [] : navLinks();
  if (links.length > 0) {
    const here = currentPath();
    const list = h("ul", {});
    for (const link of links) {
      const current = here === link.path || (link.also !== undefined && link.also.test(here));
      list.appendChild(
        h("li", {}, h("a", { href: "#" + link.path, "aria-current": current ? "page" : null }, link.label)),
      );
    }
    root.appendChild(h("header", { class: "topbar" }, h("span", { class: "brand" }, "Vellix"), h("nav", { "aria-label": "Main" }, list)));
  }
  const alert = h("div", { class: "alert-slot" });
  const main = h("main", { class: "page" }, h("h1", { tabindex: "-1" }, opts.title), alert);
  root.appendChild(main);
  return { main, alert };
}

// Buttons whose action runs now; a second press (or Enter in its form) is ignored.
const running = new WeakSet<HTMLButtonElement>();
// The button of the latest action: a disabled button loses focus, so a
// dialog opened meanwhile returns focus here.
let lastAction: HTMLButtonElement | null = null;

/** What gets focus back when a dialog closes. */
function focusOwner(): HTMLElement | null {
  const active = document.activeElement;
  if (active instanceof HTMLElement && active !== document.body) return active;
  return lastAction && lastAction.isConnected ? lastAction : null;
}

function giveFocusBack(opener: HTMLElement | null): void {
  if (!opener || !opener.isConnected) return;
  if (opener instanceof HTMLButtonElement && opener.disabled && running.has(opener)) {
    // Still busy: focus it once its action has ended.
    const wait = window.setInterval(() => {
      if (!opener.isConnected) window.clearInterval(wait);
      else if (!opener.disabled) {
        window.clearInterval(wait);
        if (document.activeElement === document.body) opener.focus();
      }
    }, 50);
    return;
  }
  opener.focus();
}

/**
 * Draws the page afresh once the password dialog has renewed the session
 * (showing what the check-in changed, without the refusal it showed), when
 * `safe` says nothing typed or shown only once would be lost. Returns the
 * function that stops it, for the page's leave.
 */
export function redrawOnRenew(safe: () => boolean = () => true): () => void {
  return onSessionRenewed(() => {
    if (safe()) redraw();
  });
}

/**
 * A page's leave for its screen to return: stops the redraw after a renewal
 * (redrawOnRenew, started now), ends `life`, then runs `more`.
 */
export function leavePage(life: Life, more?: () => void): () => void {
  const stopRenew = redrawOnRenew();
  return () => {
    stopRenew();
    life.end();
    if (more) more();
  };
}

/** Whether `button`'s action is running. */
export function isRunning(button: HTMLButtonElement): boolean {
  return running.has(button);
}

/** The form controls a screen lets a refusal mark, by the names Vellix gives them ("userName", "password", …). */
export type FieldControls = Record<string, HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement | undefined>;

/**
 * A failure as people read it: the plain sentence, then the program's own
 * text under a "Details" toggle; `lead` says what could not be done, for a
 * failure whose own text is raw.
 */
export function errorParts(e: unknown, lead?: string): { text: string; more: HTMLElement | null; fields: string[] } {
  const plain = plainError(errorText(e), lead);
  const more = plain.details
    ? h("details", { class: "error-details" }, h("summary", {}, "Details"), h("p", {}, plain.details))
    : null;
  return { text: plain.text, more, fields: plain.fields };
}

/**
 * Shows a failure in plain words in `slot` (role="alert"), or, when it is
 * about fields of `controls`, marks them: invalid, the refusal's words
 * under the first of them (in place of the slot's), and focus there. Typing in a field, or the next
 * failure, takes its mark away. An ended cloud session is answered by the
 * password dialog instead, so nothing is shown here.
 */
export function showError(slot: HTMLElement, e: unknown, controls?: FieldControls, lead?: string): void {
  if (e instanceof CommandError && e.handled) return;
  const { text, more, fields } = errorParts(e, lead);
  if (controls) unmarkFields(controls);
  let first: HTMLElement | null = null;
  // The sentence shows once: under the first field it is about, or else in the slot.
  let noted = false;
  for (const name of controls ? fields : []) {
    const control = controls?.[name];
    if (!control || marks.has(control)) continue;
    control.setAttribute("aria-invalid", "true");
    const note = first ? null : fieldNote(control, text, more);
    if (note) noted = true;
    marks.set(control, () => {
      control.removeAttribute("aria-invalid");
      if (note) note();
    });
    control.addEventListener("input", () => unmark(control), { once: true });
    if (!first) first = control;
  }
  if (noted) showAlert(slot, null);
  else showAlert(slot, text, more);
  if (first) first.focus();
}

// The marks showError put on fields, each with what takes it away.
const marks = new WeakMap<HTMLElement, () => void>();

function unmark(control: HTMLElement): void {
  const undo = marks.get(control);
  if (!undo) return;
  marks.delete(control);
  undo();
}

function unmarkFields(controls: FieldControls): void {
  for (const control of Object.values(controls)) if (control) unmark(control);
}

/** Puts `text` (and `more`) under `control` in its field, as an alert that describes it; gives what takes it away. */
function fieldNote(control: HTMLElement, text: string, more: HTMLElement | null): (() => void) | null {
  const wrap = control.closest(".field");
  if (!wrap) return null;
  const id = (control.id || "f-" + ++dialogCount) + "-refused";
  const note = h("div", { class: "field-error", id, role: "alert" }, h("p", {}, text), more);
  control.after(note);
  const before = control.getAttribute("aria-describedby");
  control.setAttribute("aria-describedby", before ? id + " " + before : id);
  return () => {
    note.remove();
    if (before) control.setAttribute("aria-describedby", before);
    else control.removeAttribute("aria-describedby");
  };
}

/**
 * Shows a refusal as showError does, in `slot`, which stands beside the
 * control whose action was refused, and brings it into view with the focus
 * (it is announced as an alert), so it is seen where the action was taken.
 * `lead` says what could not be done ("The PIN could not be reset."), for a
 * failure whose own text is raw.
 */
export function showErrorBeside(slot: HTMLElement, e: unknown, lead?: string): void {
  showError(slot, e, undefined, lead);
  focusAlert(slot);
}

/** Brings the alert shown in `slot` into view with the focus. */
export function focusAlert(slot: HTMLElement): void {
  const box = slot.querySelector<HTMLElement>(".alert");
  if (!box) return;
  box.tabIndex = -1;
  box.focus({ preventScroll: true });
  box.scrollIntoView({ block: "nearest" });
}

/**
 * Shows a refusal as showErrorBeside does, in a line of its own put under
 * the table row whose action was refused; gives that line, or null when
 * the error is answered elsewhere (an ended session: the password dialog),
 * in which case no line is left. `lead` as for showErrorBeside.
 */
export function showErrorUnder(row: HTMLTableRowElement, e: unknown, lead?: string): HTMLTableRowElement | null {
  const slot = h("div", { class: "alert-slot" });
  const line = h("tr", { class: "row-refusal" }, h("td", { colspan: row.cells.length }, slot));
  row.after(line);
  showErrorBeside(slot, e, lead);
  if (slot.firstChild) return line;
  line.remove();
  return null;
}

/** What a page does when what it shows could not be read: while it is shown, empties `body` and shows the failure in `alert`. */
export function loadFailed(life: Life, body: HTMLElement, alert: HTMLElement): (e: unknown) => void {
  return (e) => {
    if (!life.alive) return;
    clear(body);
    showError(alert, e);
  };
}

/**
 * Runs `fn` for `button`: the button is disabled and shows it is busy until
 * `fn` ends, so the action cannot be sent twice; a failure goes into
 * `alertSlot` as role="alert" (showError, marking the fields of `controls`).
 */
export async function runAction(
  button: HTMLButtonElement,
  alertSlot: HTMLElement,
  fn: () => Promise<void>,
  controls?: FieldControls,
): Promise<void> {
  if (running.has(button) || button.disabled) return;
  running.add(button);
  lastAction = button;
  const label = button.textContent ?? "";
  const wasFocused = document.activeElement === button;
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  button.textContent = label + "…";
  showAlert(alertSlot, null);
  if (controls) unmarkFields(controls);
  try {
    await fn();
  } catch (e) {
    showError(alertSlot, e, controls);
  } finally {
    running.delete(button);
    button.disabled = false;
    button.removeAttribute("aria-busy");
    button.textContent = label;
    if (wasFocused && button.isConnected && document.activeElement === document.body) button.focus();
  }
}

export interface ConfirmOptions {
  title: string;
  text: string | Node;
  confirm: string;
  cancel?: string;
  danger?: boolean;
  /** Focus Cancel, as a danger does, for a step that is not undone at once. */
  focusCancel?: boolean;
}

let dialogCount = 0;

/**
 * Asks in an in-page dialog; resolves true when the confirm button was
 * pressed. Esc or the cancel button answer false. Focus returns to whatever
 * had it before.
 */
export function confirmDialog(opts: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const opener = focusOwner();
    const id = "dialog-" + ++dialogCount;
    const dialog = h("dialog", { class: "dialog", "aria-labelledby": id + "-title", "aria-describedby": id + "-text" });
    const body = h("div", { id: id + "-text", class: "dialog-text" });
    if (typeof opts.text === "string") append(body, h("p", {}, opts.text));
    else body.appendChild(opts.text);
    const yes = h("button", { type: "button", class: opts.danger ? "button danger" : "button primary" }, opts.confirm);
    const no = h("button", { type: "button", class: "button" }, opts.cancel ?? "Cancel");
    append(dialog, h("h2", { id: id + "-title" }, opts.title), body, h("div", { class: "dialog-actions" }, no, yes));
    let answered = false;
    const finish = (answer: boolean): void => {
      if (answered) return;
      answered = true;
      if (dialog.open) dialog.close();
      dialog.remove();
      giveFocusBack(opener);
      resolve(answer);
    };
    yes.addEventListener("click", () => finish(true));
    no.addEventListener("click", () => finish(false));
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      finish(false);
    });
    dialog.addEventListener("close", () => finish(false));
    document.body.appendChild(dialog);
    dialog.showModal();
    (opts.danger || opts.focusCancel ? no : yes).focus();
  });
}

/**
 * A modal dialog of our own making (the password dialog and the like):
 * `build` fills it and gets `close`; Esc closes it unless `build` says no.
 */
export function openDialog(
  title: string,
  build: (body: HTMLElement, close: () => void) => void,
  onClose?: () => void,
): HTMLDialogElement {
  const opener = focusOwner();
  const id = "dialog-" + ++dialogCount;
  const dialog = h("dialog", { class: "dialog", "aria-labelledby": id + "-title" });
  const body = h("div", { class: "dialog-body" });
  append(dialog, h("h2", { id: id + "-title" }, title), body);
  let closed = false;
  const close = (): void => {
    if (closed) return;
    closed = true;
    if (dialog.open) dialog.close();
    dialog.remove();
    giveFocusBack(opener);
    if (onClose) onClose();
  };
  dialog.addEventListener("cancel", (e) => {
    e.preventDefault();
    close();
  });
  dialog.addEventListener("close", close);
  document.body.appendChild(dialog);
  build(body, close);
  dialog.showModal();
  const first = dialog.querySelector<HTMLElement>("input, select, textarea, button");
  if (first) first.focus();
  return dialog;
}

/** A labelled field: returns the wrapper and the control. */
export function field<T extends HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>(
  label: string,
  control: T,
  hint?: Child,
): HTMLElement {
  const id = control.id || "f-" + ++dialogCount;
  control.id = id;
  const wrap = h("div", { class: "field" }, h("label", { for: id }, label), control);
  if (hint) {
    const hintId = id + "-hint";
    const p = h("p", { class: "hint", id: hintId });
    append(p, hint);
    control.setAttribute("aria-describedby", hintId);
    wrap.appendChild(p);
  }
  return wrap;
}

/** Opens a web, mail or phone address with the system's handler. */
export async function openExternal(url: string): Promise<void> {
  await invoke<null>("open_external", { url });
}

/** A link that opens `url` outside the window. */
export function externalLink(label: string, url: string): HTMLAnchorElement {
  const a = h("a", { href: url, class: "external" }, label);
  a.addEventListener("click", (e) => {
    e.preventDefault();
    openExternal(url).catch((err) => console.error(errorText(err)));
  });
  return a;
}

/** Offers `contents` for saving under `name`; true when the file was written. */
export function saveText(name: string, contents: string): Promise<boolean> {
  return invoke<boolean>("save_text_file", { suggestedName: name, contents });
}

export async function printWindow(): Promise<void> {
  await invoke<null>("print_window");
}
