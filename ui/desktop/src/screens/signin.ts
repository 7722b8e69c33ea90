// Sign-in (personal or centre) and the password dialog that renews a cloud
// session the cloud has ended. Both offer "Forgot password?", and both say
// "Still trying to reach Vellix…" while Vellix keeps them waiting.

import { h } from "../../../shared/src/dom";
import { CommandError, errorText, invoke } from "../bridge";
import { forgotPassword } from "../forgot";
import { navigate } from "../router";
import type { Screen } from "../router";
import { refreshStatus, sessionRenewed, setStatus, status } from "../status";
import type { AppStatus } from "../status";
import { field, openDialog, page, runAction, showError } from "../ui";
import { summaryLines } from "./sync";
import type { CheckInSummary } from "./sync";

/** How long a sign-in waits on Vellix before the page says it is still trying. */
export const STILL_TRYING_MS = 5000;
export const STILL_TRYING = "Still trying to reach Vellix…";
const WRONG_PASSWORD = "Wrong password.";

/** Whether a sign-in's refusal says the password (or username) was wrong. */
function wrongPassword(e: unknown): boolean {
  return /^BAD_LOGIN(:|$)/.test(errorText(e));
}

/**
 * Says "Still trying to reach Vellix…" in `note` once `work` has waited
 * STILL_TRYING_MS, and takes it away when `work` ends; gives `work`'s outcome.
 */
export async function sayWhileSlow<T>(note: HTMLElement, work: Promise<T>): Promise<T> {
  const timer = window.setTimeout(() => {
    note.textContent = STILL_TRYING;
  }, STILL_TRYING_MS);
  try {
    return await work;
  } finally {
    window.clearTimeout(timer);
    note.textContent = "";
  }
}

export const signInScreen: Screen = (root, params) => {
  const centre = params.kind === "centre";
  const { main, alert } = page(root, { title: centre ? "Sign in to run a centre" : "Sign in" });
  main.classList.add("narrow");

  main.appendChild(
    h(
      "p",
      { class: "lead" },
      centre
        ? "Sign in with the Vellix account of the centre's owner."
        : "Sign in with your Vellix account. After that you can practise without the internet.",
    ),
  );
  const username = h("input", { type: "text", name: "username", autocomplete: "username", spellcheck: "false", autocapitalize: "none", required: true });
  const password = h("input", { type: "password", name: "password", autocomplete: "current-password", required: true });
  const submit = h("button", { type: "submit", class: "button primary" }, "Sign in");
  const back = h("button", { type: "button", class: "button" }, "Back");
  back.addEventListener("click", () => navigate("/welcome"));
  const slow = h("p", { class: "hint", role: "status" });
  const forgot = forgotPassword();
  const form = h(
    "form",
    { class: "card", novalidate: true },
    field("Username", username),
    field("Password", password),
    h("div", { class: "actions" }, submit, back),
    slow,
    h("p", { class: "forgot-line" }, forgot.toggle),
  );
  const controls = { userName: username, password };
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const noName = username.value.trim() === "";
    const noPassword = password.value === "";
    if (noName || noPassword) {
      // One message at a time: this one takes the place of the last refusal's.
      const text = noName && noPassword ? "Type your username and password." : noName ? "Type your username." : "Type your password.";
      showError(alert, text, controls);
      (noName ? username : password).focus();
      return;
    }
    let wrong = false;
    void runAction(submit, alert, async () => {
      try {
        const s = await sayWhileSlow(
          slow,
          invoke<AppStatus>(centre ? "centre_sign_in" : "personal_sign_in", {
            username: username.value,
            password: password.value,
          }),
        );
        password.value = "";
        setStatus(s);
      } catch (err) {
        wrong = wrongPassword(err);
        throw err;
      }
    }, controls).then(() => {
      // A wrong password is typed again: its box emptied and focused.
      if (!wrong || !password.isConnected) return;
      password.value = "";
      password.focus();
    });
  });
  main.append(form, forgot.form);

  if (centre) {
    const create = h("a", { href: "#/account/new" }, "Create an account");
    main.appendChild(h("p", {}, "New to Vellix? ", create));
  }
  username.focus();
};

let passwordOpen = false;
// What the page behind says became of the work the ended session stopped
// (set while the dialog is open); the dialog says it first once signed in
// again, so the check-in's summary is not read as that work's outcome.
let stoppedWork: string | null = null;

/** Tells the open "Sign in again" dialog what the ended session stopped. */
export function tellStoppedWork(text: string): void {
  if (passwordOpen) stoppedWork = text;
}

/**
 * Asks for the password again after the cloud ended the session ("reauth"),
 * then shows the check-in that followed. One dialog at a time.
 */
export function askPassword(): void {
  if (passwordOpen) return;
  passwordOpen = true;
  openDialog(
    "Sign in again",
    (body, close) => {
      const alert = h("div", {});
      const password = h("input", { type: "password", name: "password", autocomplete: "current-password" });
      const go = h("button", { type: "submit", class: "button primary" }, "Continue");
      const cancel = h("button", { type: "button", class: "button" }, "Cancel");
      cancel.addEventListener("click", close);
      const me = status()?.me;
      const slow = h("p", { class: "hint", role: "status" });
      const forgot = forgotPassword(false);
      const form = h(
        "form",
        { novalidate: true },
        h("p", {}, "Your session with Vellix has ended. Enter your password to continue."),
        me ? h("p", { class: "hint" }, "Account: " + me.username) : null,
        alert,
        field("Password", password),
        h("p", { class: "forgot-line" }, forgot.toggle),
        h("div", { class: "dialog-actions" }, cancel, go),
        slow,
      );
      const controls = { password };
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        if (password.value === "") {
          showError(alert, "Type your password.", controls);
          password.focus();
          return;
        }
        void runAction(go, alert, async () => {
          let summary: CheckInSummary;
          try {
            summary = await sayWhileSlow(slow, invoke<CheckInSummary>("reauth", { password: password.value }));
          } catch (err) {
            // Only the password was asked for: the refusal is about it alone.
            if (!wrongPassword(err)) throw err;
            password.value = "";
            throw new CommandError(WRONG_PASSWORD);
          }
          password.value = "";
          const done = h("button", { type: "button", class: "button primary" }, "Close");
          done.addEventListener("click", () => {
            close();
            // The page behind is left as it is; pages that only show what
            // they read draw themselves afresh (redrawOnRenew).
            sessionRenewed();
          });
          // What the check-in changed, when it changed anything.
          const lines = summaryLines(summary);
          body.replaceChildren(
            h(
              "div",
              { role: "status" },
              h("p", {}, "You are signed in again."),
              stoppedWork ? h("p", { class: "stopped-work" }, stoppedWork) : null,
              lines.length > 0 ? h("p", {}, "Checked in:") : null,
              lines.length > 0 ? h("ul", {}, ...lines.map((line) => h("li", {}, line))) : null,
            ),
            h("div", { class: "dialog-actions" }, done),
          );
          done.focus();
          refreshStatus().catch(() => undefined);
        }, controls).then(() => {
          if (!password.isConnected || alert.textContent !== WRONG_PASSWORD) return;
          password.setAttribute("aria-invalid", "true");
          password.addEventListener("input", () => password.removeAttribute("aria-invalid"), { once: true });
          password.focus();
        });
      });
      body.append(form, forgot.form);
    },
    () => {
      passwordOpen = false;
      stoppedWork = null;
    },
  );
}
