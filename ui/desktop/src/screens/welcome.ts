// Welcome: what a computer without an account shows. Practise alone or run
// a centre; a password-reset e-mail; the cloud address under Advanced.

import { h, showAlert } from "../../../shared/src/dom";
import { invoke } from "../bridge";
import { helpLinks } from "../contact";
import { endpointForm } from "../endpoint_form";
import { navigate } from "../router";
import type { Screen } from "../router";
import { field, page, runAction } from "../ui";

export const welcomeScreen: Screen = (root) => {
  const { main } = page(root, { title: "Welcome to Vellix" });
  main.classList.add("narrow");

  main.appendChild(h("p", { class: "lead" }, "Practise for JAMB and WAEC on this computer, or run a CBT centre for your learners."));

  const personal = h("button", { type: "button", class: "button primary" }, "Practise on my own");
  personal.addEventListener("click", () => navigate("/signin/personal"));
  const centre = h("button", { type: "button", class: "button" }, "Run a CBT centre");
  centre.addEventListener("click", () => navigate("/signin/centre"));
  main.appendChild(
    h(
      "div",
      { class: "choices" },
      h("div", { class: "choice card" }, personal, h("p", { class: "hint" }, "Sign in with your Vellix account and practise with past questions, online or not.")),
      h("div", { class: "choice card" }, centre, h("p", { class: "hint" }, "Give seats to your learners; they sit exams from their phones and PCs on your network.")),
    ),
  );

  // Forgot password: a small form shown on request.
  const forgotToggle = h("button", { type: "button", class: "button link", "aria-expanded": "false", "aria-controls": "forgot" }, "Forgot password?");
  const email = h("input", { type: "email", name: "email", autocomplete: "email", required: true });
  const send = h("button", { type: "submit", class: "button primary" }, "Send reset link");
  const forgotAlert = h("div", {});
  const forgotDone = h("p", { role: "status", class: "notice", hidden: true });
  const forgot = h(
    "form",
    { id: "forgot", class: "card", hidden: true, "aria-label": "Forgot password" },
    h("p", {}, "Type the e-mail address of your account. We send it a link to choose a new password."),
    forgotAlert,
    field("Email", email),
    h("div", { class: "actions" }, send),
    forgotDone,
  );
  forgotToggle.addEventListener("click", () => {
    const open = forgot.hidden;
    forgot.hidden = !open;
    forgotToggle.setAttribute("aria-expanded", open ? "true" : "false");
    if (open) email.focus();
  });
  forgot.addEventListener("submit", (e) => {
    e.preventDefault();
    forgotDone.hidden = true;
    const address = email.value.trim();
    if (address === "") {
      showAlert(forgotAlert, "Type your e-mail address.");
      email.focus();
      return;
    }
    void runAction(send, forgotAlert, async () => {
      await invoke<null>("forgot_password", { email: address });
      forgotDone.textContent = "If " + address + " belongs to an account, a reset link is on its way. Check your e-mail.";
      forgotDone.hidden = false;
    });
  });
  main.append(h("p", {}, forgotToggle), forgot);

  // Advanced: the cloud address.
  const advanced = endpointForm();
  main.appendChild(h("details", {}, h("summary", {}, "Advanced"), advanced));

  main.appendChild(
    h(
      "p",
      { class: "hint" },
      "Need help? ",
      ...helpLinks(),
    ),
  );
};
