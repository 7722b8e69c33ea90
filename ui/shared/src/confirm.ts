// A question in a box over the page, with the safe answer first and
// focused: a modal <dialog> where the browser has one, the same box over a
// backdrop of its own on older browsers. Esc gives the safe answer.
import "./shared.css";
import { h } from "./dom";

export interface Question {
  title: string;
  text: string;
  /** The safe answer: first, filled and focused. */
  keep: string;
  /** The answer that goes ahead. */
  go: string;
}

/** A question on screen: its answer, and closing it unanswered (the screen is left). */
export interface Asked {
  /** True when the learner chose to go ahead. */
  answer: Promise<boolean>;
  /** Takes the box away, answering the safe answer. */
  close(): void;
}

/** Asks `q`. */
export function ask(q: Question): Asked {
  let closeNow: (answer: boolean) => void = () => undefined;
  const answer = new Promise<boolean>((resolve) => {
    const titleId = "vx-ask-title";
    const textId = "vx-ask-text";
    const keep = h("button", { type: "button", class: "vx-btn vx-btn-primary" }, q.keep);
    const go = h("button", { type: "button", class: "vx-btn" }, q.go);
    const buttons = [keep, go];
    const box = h(
      "dialog",
      { class: "vx-dialog", "aria-labelledby": titleId, "aria-describedby": textId },
      h("h2", { class: "vx-dialog-title", id: titleId }, q.title),
      h("div", { class: "vx-dialog-text", id: textId }, h("p", {}, q.text)),
      h("div", { class: "vx-dialog-buttons" }, keep, go),
    );
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const native = typeof (box as HTMLDialogElement).showModal === "function";
    let shown: HTMLElement = box;
    let done = false;
    const close = (answer: boolean): void => {
      if (done) return;
      done = true;
      if (native && (box as HTMLDialogElement).open) (box as HTMLDialogElement).close();
      shown.remove();
      if (!answer && opener && opener.isConnected) opener.focus();
      resolve(answer);
    };
    closeNow = close;
    keep.addEventListener("click", () => close(false));
    go.addEventListener("click", () => close(true));
    box.addEventListener("cancel", (e) => {
      e.preventDefault();
      close(false);
    });
    box.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close(false);
      } else if (e.key === "Tab") {
        // Focus stays inside the box.
        e.preventDefault();
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        buttons[at < 0 ? 0 : (at + 1) % buttons.length].focus();
      }
    });
    if (native) {
      document.body.appendChild(box);
      (box as HTMLDialogElement).showModal();
    } else {
      box.setAttribute("role", "dialog");
      box.setAttribute("aria-modal", "true");
      box.setAttribute("open", "");
      box.classList.add("vx-dialog-inline");
      shown = h("div", { class: "vx-dialog-backdrop" }, box);
      document.body.appendChild(shown);
    }
    keep.focus();
  });
  return { answer, close: () => closeNow(false) };
}
