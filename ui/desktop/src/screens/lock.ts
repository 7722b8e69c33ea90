// The lock screen: covers every page while the admin lock holds. The admin
// PIN, typed or tapped on the pad, unlocks this run of the program.

import { h, showAlert } from "../../../shared/src/dom";
import { invoke } from "../bridge";
import type { Screen } from "../router";
import { refreshStatus, status } from "../status";
import { field, page, runAction } from "../ui";

export const lockScreen: Screen = (root) => {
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

  const form = h("form", { class: "card", novalidate: true }, field("Admin PIN", pin), pad, h("div", { class: "actions" }, unlock));
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (pin.value === "") {
      showAlert(alert, "Type the admin PIN.");
      pin.focus();
      return;
    }
    void runAction(unlock, alert, async () => {
      const ok = await invoke<boolean>("unlock_app", { pin: pin.value });
      if (ok) {
        pin.value = "";
        await refreshStatus(); // no longer locked: the page behind shows
        return;
      }
      pin.value = "";
      showAlert(alert, "Wrong PIN.");
      pin.focus();
    });
  });
  main.appendChild(form);
  pin.focus();
};
