// A question in a box over the page, with the safe answer first and
// focused: a modal <dialog> where the browser has one, the same box over a
// backdrop of its own on older browsers. Esc gives the safe answer.
import "./shared.css";
import { focusInView, h } from "./dom";

export interface Question {
  title: string;
  text: string;
  /** The safe answer: first, filled and focused. */
  keep: string;
  /** The answer that goes ahead. */
  go: string;
  /**
   * Where the safe answer leads: it takes the focus, brought into view
   * (the way back to what was kept). Without it the focus goes back where
   * it was.
   */
  keepTo?: HTMLElement;
}

/** A question on screen: its answer, and closing it unanswered (the screen is left). */
export interface Asked {
  /** True when the learner chose to go ahead. */
  answer: Promise<boolean>;
  /** Takes the box away, answering the safe answer. */
  close(): void;
}

/**
 * Shows `box` (a <dialog> holding `buttons`) as a modal over the page, in
 * `parent`: the browser's own modal where it has one, else the same box over
 * a backdrop of its own. Esc calls `dismiss`; Tab and Shift+Tab go round
 * `buttons`, so the focus stays inside. Answers the function that takes the
 * box away.
 */
export function showModalBox(
  parent: HTMLElement,
  box: HTMLElement,
  buttons: HTMLButtonElement[],
  dismiss: () => void,
): () => void {
  const modal = box as HTMLDialogElement;
  const native = typeof modal.showModal === "function";
  let shown: HTMLElement = box;
  box.addEventListener("cancel", (e) => {
    e.preventDefault();
    dismiss();
  });
  box.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      dismiss();
    } else if (e.key === "Tab") {
      e.preventDefault();
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const step = e.shiftKey ? buttons.length - 1 : 1;
      buttons[at < 0 ? buttons.length - 1 : (at + step) % buttons.length].focus();
    }
  });
  if (native) {
    parent.appendChild(box);
    modal.showModal();
  } else {
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-modal", "true");
    box.setAttribute("open", "");
    box.classList.add("vx-dialog-inline");
    shown = h("div", { class: "vx-dialog-backdrop" }, box);
    parent.appendChild(shown);
  }
  return () => {
    if (native && modal.open) modal.close();
    shown.remove();
  };
}

/** Asks `q`. */
export function ask(q: Question): Asked {
  let closeNow: (answer: boolean) => void = () => undefined;
  const answer = new Promise<boolean>((resolve) => {
    const titleId = "vx-ask-title";
    const textId = "vx-ask-text";
    const keep = h("button", { type: "button", class: "vx-btn vx-btn-primary" }, q.keep);
    const go = h("button", { type: "button", class: "vx-btn" }, q.go);
    const box = h(
      "dialog",
      { class: "vx-dialog", "aria-labelledby": titleId, "aria-describedby": textId },
      h("h2", { class: "vx-dialog-title", id: titleId }, q.title),
      h("div", { class: "vx-dialog-text", id: textId }, h("p", {}, q.text)),
      h("div", { class: "vx-dialog-buttons" }, keep, go),
    );
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    let done = false;
    const close = (answer: boolean): void => {
      if (done) return;
      done = true;
      remove();
      if (!answer) {
        if (q.keepTo && q.keepTo.isConnected) focusInView(q.keepTo);
        else if (opener && opener.isConnected) opener.focus();
      }
      resolve(answer);
    };
    closeNow = close;
    keep.addEventListener("click", () => close(false));
    go.addEventListener("click", () => close(true));
    const remove = showModalBox(document.body, box, [keep, go], () => close(false));
    keep.focus();
  });
  return { answer, close: () => closeNow(false) };
}
