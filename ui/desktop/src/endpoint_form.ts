// The cloud address form of Welcome (under Advanced) and Settings: an
// address typed here must be an http:// or https:// one, and "Use the
// standard address" goes back to the one built into the program (the command
// removes the setting when it is given no text).

import { h, showAlert } from "../../shared/src/dom";
import { invoke } from "./bridge";
import { refreshStatus, status } from "./status";
import { field, runAction } from "./ui";

/** The longest address the program takes, in bytes. */
const MAX_BYTES = 2048;

/** What is wrong with a typed cloud address (null when it can be saved). */
export function endpointProblem(typed: string): string | null {
  const text = typed.trim();
  if (text === "") return "Type the cloud address, or use the standard address.";
  if (!/^https?:\/\//i.test(text)) return "The cloud address begins with http:// or https://.";
  if (new TextEncoder().encode(text).length > MAX_BYTES) return `The cloud address is longer than ${MAX_BYTES} bytes.`;
  return null;
}

/** The form, showing the address in use now. */
export function endpointForm(): HTMLFormElement {
  const endpoint = h("input", { type: "text", name: "endpoint", spellcheck: "false", autocomplete: "off" });
  endpoint.value = status()?.apiEndpoint ?? "";
  const save = h("button", { type: "submit", class: "button" }, "Save address");
  const standard = h("button", { type: "button", class: "button" }, "Use the standard address");
  const alert = h("div", {});
  const saved = h("p", { role: "status", class: "hint" });
  const form = h(
    "form",
    { novalidate: true },
    alert,
    field("Cloud address", endpoint, "Change it only when your supplier tells you to."),
    h("div", { class: "actions" }, save, standard),
    saved,
  );

  const send = async (text: string, after: (inUse: string) => string): Promise<void> => {
    await invoke<null>("set_api_endpoint", { endpoint: text });
    const s = await refreshStatus();
    endpoint.value = s.apiEndpoint;
    endpoint.removeAttribute("aria-invalid");
    saved.textContent = after(s.apiEndpoint);
  };
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    saved.textContent = "";
    const problem = endpointProblem(endpoint.value);
    if (problem) {
      showAlert(alert, problem);
      endpoint.setAttribute("aria-invalid", "true");
      endpoint.focus();
      return;
    }
    void runAction(save, alert, () => send(endpoint.value.trim(), (inUse) => "Saved. Vellix now uses " + inUse + "."));
  });
  standard.addEventListener("click", () => {
    saved.textContent = "";
    void runAction(standard, alert, () =>
      send("", (inUse) => "Saved. Vellix now uses the standard address, " + inUse + "."),
    );
  });
  return form;
}
