// "Forgot password?": a link-like button that opens a small form asking for
// the account's e-mail address, which Vellix sends a reset link to. Welcome,
// the Sign in page and the "Sign in again" box all carry it, so a wrong
// password's "use Forgot password" always has it at hand.

import { h, showAlert } from "../../shared/src/dom";
import { invoke } from "./bridge";
import { field, runAction } from "./ui";

let forms = 0;

// An e-mail address's form, as account creation checks it.
const EMAIL = /^.+@.+\..+$/;
const NOT_AN_ADDRESS = "Type a whole e-mail address, like name@example.com.";

/**
 * The toggle and its form (hidden until the toggle is pressed), to be put
 * where the page wants them: `toggle` in a line of its own, `form` after it.
 * `boxed` draws the form as a card (pages; not inside a dialog).
 */
export function forgotPassword(boxed = true): { toggle: HTMLButtonElement; form: HTMLFormElement } {
  const id = "forgot-" + ++forms;
  const toggle = h("button", { type: "button", class: "button link", "aria-expanded": "false", "aria-controls": id }, "Forgot password?");
  const email = h("input", { type: "email", name: "email", autocomplete: "email", required: true });
  const send = h("button", { type: "submit", class: "button primary" }, "Send reset link");
  const alert = h("div", {});
  const done = h("p", { role: "status", class: "notice", hidden: true });
  const form = h(
    "form",
    { id, class: boxed ? "card forgot" : "forgot", hidden: true, "aria-label": "Forgot password", novalidate: true },
    h("p", {}, "Type the e-mail address of your account. We send it a link to choose a new password."),
    alert,
    field("Email", email),
    h("div", { class: "actions" }, send),
    done,
  );
  toggle.addEventListener("click", () => {
    const open = form.hidden;
    form.hidden = !open;
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
    if (open) email.focus();
  });
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    // A form inside another form's page must not send that one too.
    e.stopPropagation();
    done.hidden = true;
    const address = email.value.trim();
    if (address === "") {
      showAlert(alert, "Type your e-mail address.");
      email.focus();
      return;
    }
    // The form does not check it itself (it shows its own messages).
    if (!EMAIL.test(address)) {
      showAlert(alert, NOT_AN_ADDRESS);
      email.setAttribute("aria-invalid", "true");
      email.addEventListener("input", () => email.removeAttribute("aria-invalid"), { once: true });
      email.focus();
      return;
    }
    void runAction(send, alert, async () => {
      await invoke<null>("forgot_password", { email: address });
      done.textContent = "If " + address + " belongs to an account, a reset link is on its way. Check your e-mail.";
      done.hidden = false;
    });
  });
  return { toggle, form };
}
