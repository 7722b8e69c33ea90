// Sign-in: the seat's username and PIN. Each refusal of the centre is shown
// with its own text; a PIN lock disables the form and counts down to its end
// by the centre's clock, then opens the form again without asking.

import { formatCountdown } from "../../../shared/src/clock";
import { ApiError, NetworkError, clock, health, signIn } from "../api";
import { Life, clear, h, setTitle, showAlert, showTime } from "../dom";
import { navigate, type Screen } from "../router";

const DEFAULT_CENTRE = "Vellix centre";

export const signInScreen: Screen = (root, _params, state) => {
  const life = new Life();
  setTitle("Sign in");

  const title = h("h1", {}, DEFAULT_CENTRE);
  const intro = h("p", { class: "lead" }, "Sign in with the username and PIN on your seat slip.");
  const username = h("input", {
    id: "signin-username",
    name: "username",
    type: "text",
    autocomplete: "off",
    autocapitalize: "none",
    autocorrect: "off",
    spellcheck: "false",
    required: true,
  });
  const pin = h("input", {
    id: "signin-pin",
    name: "pin",
    type: "password",
    inputmode: "numeric",
    autocomplete: "off",
    required: true,
  });
  const submit = h("button", { type: "submit", class: "button primary" }, "Sign in");
  const fields = h(
    "fieldset",
    { class: "plain" },
    h("div", { class: "field" }, h("label", { for: "signin-username" }, "Username"), username),
    h("div", { class: "field" }, h("label", { for: "signin-pin" }, "PIN"), pin),
    submit,
  );
  const alertSlot = h("div", { class: "alert-slot" });
  const lockLine = h("p", { class: "lock-line", hidden: true });
  const takeoverSlot = h("div", {});
  const form = h("form", { class: "card", novalidate: true }, fields, alertSlot, lockLine, takeoverSlot);
  root.appendChild(h("section", { class: "screen narrow signin" }, title, intro, form));

  let busy = false;
  let lockTimer: number | null = null;

  const setBusy = (b: boolean): void => {
    busy = b;
    submit.disabled = b;
    submit.textContent = b ? "Signing in…" : "Sign in";
  };

  const unlock = (): void => {
    if (lockTimer !== null) life.stop(lockTimer);
    lockTimer = null;
    fields.disabled = false;
    lockLine.hidden = true;
    clear(lockLine);
    showAlert(alertSlot, null);
  };

  const lockUntil = (untilIso: unknown): void => {
    const until = typeof untilIso === "string" ? Date.parse(untilIso) : NaN;
    fields.disabled = true;
    if (!Number.isFinite(until)) return;
    const tick = (): void => {
      const left = (until - clock.now()) / 1000;
      if (left <= 0) {
        unlock();
        pin.focus();
        return;
      }
      lockLine.hidden = false;
      lockLine.textContent = "You can try again in " + formatCountdown(left) + ".";
    };
    if (lockTimer !== null) life.stop(lockTimer);
    lockTimer = life.every(1000, tick);
    tick();
  };

  const attempt = (force: boolean): void => {
    if (busy || fields.disabled) return;
    clear(takeoverSlot);
    showAlert(alertSlot, null);
    setBusy(true);
    signIn(username.value, pin.value, force).then(
      () => {
        if (!life.alive) return;
        navigate("/", {}, true);
      },
      (e: unknown) => {
        if (!life.alive) return;
        setBusy(false);
        if (e instanceof NetworkError) {
          showAlert(alertSlot, "Can't reach the centre computer. Check that you are on the centre's network and try again.");
          return;
        }
        if (!(e instanceof ApiError)) {
          showAlert(alertSlot, "Something went wrong. Try again.");
          return;
        }
        const body = e.body && typeof e.body === "object" ? e.body : {};
        if (e.code === "LOCKED") {
          showAlert(alertSlot, e.message);
          fields.disabled = true;
          // The lock is in force now by the centre's clock: take its time
          // afresh before counting down to the lock's end.
          const until = body.lockedUntil;
          health().then(
            () => life.alive && lockUntil(until),
            () => life.alive && lockUntil(until),
          );
          return;
        }
        if (e.code === "ACTIVE_ELSEWHERE") {
          const machine = typeof body.activeMachine === "string" ? body.activeMachine : "another computer";
          const since = typeof body.activeSince === "string" ? showTime(body.activeSince) : "";
          showAlert(alertSlot, e.message, "Signed in on " + machine + (since ? " since " + since : "") + ".");
          const takeOver = h("button", { type: "button", class: "button" }, "Use this device instead");
          takeOver.addEventListener("click", () => attempt(true));
          takeoverSlot.appendChild(h("p", { class: "takeover" }, takeOver));
          return;
        }
        showAlert(alertSlot, e.message);
        if (e.code === "WRONG_PIN") {
          pin.select();
          pin.focus();
        } else if (e.code === "NO_SEAT") {
          username.focus();
        }
      },
    );
  };

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (username.value.trim() === "") {
      showAlert(alertSlot, "Type your username.");
      username.focus();
      return;
    }
    if (pin.value === "") {
      showAlert(alertSlot, "Type your PIN.");
      pin.focus();
      return;
    }
    attempt(false);
  });

  if (state.message) showAlert(alertSlot, state.message);

  const loadCentre = (): void => {
    health().then(
      (reply) => {
        if (!life.alive) return;
        // A computer that runs no centre: say so now, not after a PIN.
        if (reply.mode !== "centre") {
          navigate("/not-a-centre", {}, true);
          return;
        }
        const name = reply.centreName && reply.centreName.trim() !== "" ? reply.centreName : DEFAULT_CENTRE;
        title.textContent = name;
        setTitle(name);
      },
      (e: unknown) => {
        if (life.alive && e instanceof NetworkError) life.after(5000, loadCentre);
      },
    );
  };
  loadCentre();
  username.focus();

  return () => life.end();
};
