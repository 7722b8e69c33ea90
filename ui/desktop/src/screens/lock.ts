// The lock screen: covers every page while the admin lock holds. The admin
// PIN, typed or tapped on the pad, unlocks this run of the program. After a
// run of wrong PINs the core makes the next try wait; the screen then says
// so and counts the wait down, with Unlock off until it is over.

import { formatCountdown } from "../../../shared/src/clock";
import { Life, h, showAlert } from "../../../shared/src/dom";
import { errorText, invoke } from "../bridge";
import type { Screen } from "../router";
import { refreshStatus, status } from "../status";
import { field, page, runAction } from "../ui";

/** The seconds to wait that the core's refusal of a try names, or 0. */
export function waitSeconds(text: string): number {
  const m = /Try again in (\d+) s\./.exec(text);
  return m ? Number(m[1]) : 0;
}

export const lockScreen: Screen = (root) => {
  const life = new Life();
  const { main, alert } = page(root, { title: "Vellix is locked", nav: false });
  main.classList.add("lock");
  const name = status()?.centre?.name;
  main.appendChild(h("p", { class: "lead" }, name ? name + ": enter the admin PIN to continue." : "Enter the admin PIN to continue."));

  const pin = h("input", {
    type: "password",
    name: "pin",
    inputmode: "numeric",
    autocomplete: "off",
    maxlength: 4,
    pattern: "[0-9]*",
  });
  const unlock = h("button", { type: "submit", class: "button primary" }, "Unlock");
  const pad = h("div", { class: "pinpad", role: "group", "aria-label": "PIN pad" });
  const key = (label: string, act: () => void): HTMLButtonElement => {
    const b = h("button", { type: "button", class: "button" }, label);
    b.addEventListener("click", () => {
      act();
      pin.focus();
    });
    return b;
  };
  const digit = (d: string): HTMLButtonElement =>
    key(d, () => {
      if (pin.value.length < 4) pin.value += d;
    });
  for (const d of ["1", "2", "3", "4", "5", "6", "7", "8", "9"]) pad.appendChild(digit(d));
  pad.appendChild(key("Clear", () => (pin.value = "")));
  pad.appendChild(digit("0"));
  pad.appendChild(
    key("⌫", () => {
      pin.value = pin.value.slice(0, -1);
    }),
  );
  pad.lastElementChild?.setAttribute("aria-label", "Delete last digit");

  // The wait the core set, counted down on this device's clock; the
  // refusal itself stays in the alert above.
  const waitLine = h("p", { class: "lock-wait", hidden: true });
  let waitTimer: number | null = null;
  const endWait = (): void => {
    if (waitTimer !== null) life.stop(waitTimer);
    waitTimer = null;
    waitLine.hidden = true;
    waitLine.textContent = "";
    unlock.disabled = false;
  };
  const waitFor = (seconds: number): void => {
    const end = Date.now() + seconds * 1000;
    const tick = (): void => {
      const left = Math.ceil((end - Date.now()) / 1000);
      if (left <= 0) {
        endWait();
        showAlert(alert, null);
        pin.focus();
        return;
      }
      waitLine.textContent = "You can try again in " + formatCountdown(left) + ".";
    };
    if (waitTimer !== null) life.stop(waitTimer);
    unlock.disabled = true;
    waitLine.hidden = false;
    waitTimer = life.every(1000, tick);
    tick();
  };

  const form = h(
    "form",
    { class: "card", novalidate: true },
    field("Admin PIN", pin),
    pad,
    waitLine,
    h("div", { class: "actions" }, unlock),
  );
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (waitTimer !== null) return;
    if (pin.value === "") {
      showAlert(alert, "Type the admin PIN.");
      pin.focus();
      return;
    }
    let wait = 0;
    void runAction(unlock, alert, async () => {
      let ok: boolean;
      try {
        ok = await invoke<boolean>("unlock_app", { pin: pin.value });
      } catch (err) {
        pin.value = "";
        wait = waitSeconds(errorText(err));
        throw err;
      }
      if (ok) {
        pin.value = "";
        await refreshStatus(); // no longer locked: the page behind shows
        return;
      }
      pin.value = "";
      showAlert(alert, "Wrong PIN.");
      pin.focus();
    }).then(() => {
      if (wait > 0 && life.alive) waitFor(wait);
    });
  });
  main.appendChild(form);
  pin.focus();
  return () => life.end();
};
