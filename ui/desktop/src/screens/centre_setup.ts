// #/centre/setup — the centre's name, state and phone. Before set-up the
// form makes this computer the centre's computer (centre_setup); once set up
// the same form edits the details (centre_update) and goes back to the
// dashboard.

import { h } from "../../../shared/src/dom";
import { invoke } from "../bridge";
import { navigate } from "../router";
import type { Screen } from "../router";
import { stateOptions } from "../states";
import { setStatus, status } from "../status";
import type { AppStatus } from "../status";
import { field, page, runAction } from "../ui";
import "./centre.css";

/** The state select; with nothing stored yet it asks for a choice first. */
function stateSelect(chosen: string): HTMLSelectElement {
  const select = h("select", { name: "state", required: true });
  if (!chosen) select.appendChild(h("option", { value: "" }, "Choose a state"));
  stateOptions(select, chosen);
  return select;
}

export const centreSetupScreen: Screen = (root) => {
  const s = status();
  const editing = !!s && s.mode === "centre" && s.setupDone;
  const centre = s ? s.centre : null;
  const { main, alert } = page(root, { title: editing ? "Edit centre" : "Set up your centre" });

  const name = h("input", { type: "text", name: "name", required: true, autocomplete: "organization", maxlength: 120 });
  name.value = centre ? centre.name : "";
  const state = stateSelect(centre ? centre.state : "");
  const phone = h("input", { type: "tel", name: "phone", required: true, autocomplete: "tel", maxlength: 40 });
  phone.value = centre ? centre.phone : "";
  const submit = h("button", { type: "submit", class: "button primary" }, editing ? "Save changes" : "Set up centre");

  const form = h(
    "form",
    { class: "centre-form", novalidate: true },
    editing
      ? null
      : h(
          "p",
          { class: "lead" },
          "This computer becomes your centre's computer: learners on its network open the practice page from it.",
        ),
    field("Centre name", name),
    field("State", state),
    field("Phone", phone),
    h("div", { class: "actions" }, submit, editing ? h("a", { href: "#/centre", class: "button" }, "Cancel") : null),
  );
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    void runAction(submit, alert, async () => {
      const missing = !name.value.trim() ? name : !state.value ? state : !phone.value.trim() ? phone : null;
      if (missing) {
        missing.focus();
        throw new Error(
          missing === name ? "Type the centre's name." : missing === state ? "Choose the state." : "Type a phone number.",
        );
      }
      const args = { name: name.value, state: state.value, phone: phone.value };
      if (editing) {
        setStatus(await invoke<AppStatus>("centre_update", args));
        navigate("/centre");
        return;
      }
      const next = await invoke<AppStatus>("centre_setup", args);
      // Set up now: the redraw that the new status brings shows the dashboard.
      if (next.setupDone) history.replaceState(null, "", "#/centre");
      setStatus(next);
    });
  });
  main.appendChild(form);
  if (!editing) name.focus();
};
