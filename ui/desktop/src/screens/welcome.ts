// Welcome: what a computer without an account shows. Practise alone or run
// a centre; a password-reset e-mail; the cloud address under Advanced.

import { h } from "../../../shared/src/dom";
import { helpLinks } from "../contact";
import { endpointForm } from "../endpoint_form";
import { forgotPassword } from "../forgot";
import { navigate } from "../router";
import type { Screen } from "../router";
import { page } from "../ui";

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
  const forgot = forgotPassword();
  main.append(h("p", {}, forgot.toggle), forgot.form);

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
