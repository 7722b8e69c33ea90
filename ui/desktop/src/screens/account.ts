// Creating a centre owner's account: the registration form, checked here
// before it is sent, and sent only while the computer is online. The new
// account goes straight on to centre set-up.

import { h, showAlert } from "../../../shared/src/dom";
import { invoke } from "../bridge";
import type { Screen } from "../router";
import { onStatus, refreshStatus, setStatus, status } from "../status";
import type { AppStatus } from "../status";
import { stateOptions } from "../states";
import { field, page, runAction } from "../ui";

export interface RegisterInput {
  firstName: string;
  lastName: string;
  userName: string;
  email: string;
  password: string;
  phoneNumber: string;
  schoolName: string;
  schoolLocation: string;
  isSchoolOwner: boolean;
  heardAboutUs: string;
}

export interface RegisterForm {
  fullName: string;
  userName: string;
  email: string;
  phone: string;
  schoolName: string;
  state: string;
  password: string;
}

export const USERNAME = /^[a-z0-9][a-z0-9._-]{2,29}$/;
const EMAIL = /^.+@.+\..+$/;

function words(text: string): string[] {
  return text.trim().split(/\s+/).filter((w) => w !== "");
}

/** The user name proposed for a full name: "Ada  Obi-Eze" gives "ada.obi-eze". */
export function proposeUsername(fullName: string): string {
  const joined = words(fullName.toLowerCase())
    .map((w) => w.replace(/[^a-z0-9._-]/g, ""))
    .filter((w) => w !== "")
    .join(".");
  return joined.replace(/^[^a-z0-9]+/, "").slice(0, 30);
}

/** What is wrong with the form, field by field (empty when it can be sent). */
export function checkRegisterForm(f: RegisterForm): Partial<Record<keyof RegisterForm, string>> {
  const problems: Partial<Record<keyof RegisterForm, string>> = {};
  if (words(f.fullName).length < 2) problems.fullName = "Type your first and last name.";
  if (!USERNAME.test(f.userName))
    problems.userName = "The username is 3 to 30 lower-case letters, digits, dots, dashes or underscores, starting with a letter or digit.";
  if (!EMAIL.test(f.email.trim())) problems.email = "Type a whole e-mail address, like name@example.com.";
  if ((f.phone.match(/[0-9]/g) || []).length < 10) problems.phone = "The phone number needs at least 10 digits.";
  if (f.schoolName.trim().length < 3) problems.schoolName = "The school or centre name needs at least 3 characters.";
  if (f.password.length < 8) problems.password = "The password needs at least 8 characters.";
  return problems;
}

/** The registration record sent to Vellix. */
export function registerInput(f: RegisterForm): RegisterInput {
  const names = words(f.fullName);
  return {
    firstName: names[0] ?? "",
    lastName: names.slice(1).join(" "),
    userName: f.userName,
    email: f.email.trim(),
    password: f.password,
    phoneNumber: f.phone.trim(),
    schoolName: f.schoolName.trim(),
    schoolLocation: f.state,
    isSchoolOwner: true,
    heardAboutUs: "Vellix Desktop",
  };
}

export const accountScreen: Screen = (root) => {
  const { main, alert } = page(root, { title: "Create a centre account" });
  main.classList.add("narrow");
  main.appendChild(h("p", { class: "lead" }, "Your centre's account with Vellix. You sign in with it on this computer."));

  const fullName = h("input", { type: "text", name: "fullName", autocomplete: "name" });
  const userName = h("input", { type: "text", name: "userName", autocomplete: "username", spellcheck: "false", autocapitalize: "none", maxlength: 30 });
  const email = h("input", { type: "email", name: "email", autocomplete: "email" });
  const phone = h("input", { type: "tel", name: "phone", autocomplete: "tel" });
  const schoolName = h("input", { type: "text", name: "schoolName", autocomplete: "organization" });
  const state = h("select", { name: "state" });
  stateOptions(state, "Lagos");
  const password = h("input", { type: "password", name: "password", autocomplete: "new-password" });
  const submit = h("button", { type: "submit", class: "button primary" }, "Create account");
  const offline = h("div", { class: "warning", role: "status" });
  const probe = h("button", { type: "button", class: "button" }, "Check connection");

  const controls: Record<keyof RegisterForm, HTMLInputElement | HTMLSelectElement> = {
    fullName,
    userName,
    email,
    phone,
    schoolName,
    state,
    password,
  };

  // A refusal names the member of what was sent; these are its controls.
  const refusedFields = {
    firstName: fullName,
    lastName: fullName,
    userName,
    email,
    phoneNumber: phone,
    schoolName,
    schoolLocation: state,
    password,
  };

  let userNameEdited = false;
  fullName.addEventListener("input", () => {
    if (!userNameEdited) userName.value = proposeUsername(fullName.value);
  });
  userName.addEventListener("input", () => {
    userNameEdited = true;
    const lower = userName.value.toLowerCase().replace(/\s+/g, "");
    if (lower !== userName.value) userName.value = lower;
  });

  const form = h(
    "form",
    { class: "card", novalidate: true },
    field("Full name", fullName),
    field("Username", userName, "Lower-case letters, digits, dots, dashes or underscores."),
    field("Email", email),
    field("Phone number", phone),
    field("School or centre name", schoolName),
    field("State", state),
    field("Password", password, "At least 8 characters."),
    offline,
    h("div", { class: "actions" }, submit),
  );
  main.appendChild(form);
  main.appendChild(h("p", {}, "Already have an account? ", h("a", { href: "#/signin/centre" }, "Sign in")));

  const showOnline = (): void => {
    const online = status()?.online ?? false;
    submit.disabled = !online;
    offline.hidden = online;
    offline.replaceChildren(h("p", {}, "Creating an account needs the internet. Connect this computer, then check again."), probe);
  };
  probe.addEventListener("click", () => {
    void runAction(probe, alert, async () => {
      await invoke("probe_online");
      await refreshStatus();
      showOnline();
    });
  });
  const stop = onStatus(showOnline);
  showOnline();

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (!(status()?.online ?? false)) {
      showOnline();
      return;
    }
    const values: RegisterForm = {
      fullName: fullName.value,
      userName: userName.value,
      email: email.value,
      phone: phone.value,
      schoolName: schoolName.value,
      state: state.value,
      password: password.value,
    };
    const problems = checkRegisterForm(values);
    const keys = Object.keys(problems) as (keyof RegisterForm)[];
    for (const k of Object.keys(controls) as (keyof RegisterForm)[]) {
      if (problems[k]) controls[k].setAttribute("aria-invalid", "true");
      else controls[k].removeAttribute("aria-invalid");
    }
    if (keys.length > 0) {
      showAlert(alert, "Please check the form:", h("ul", {}, ...keys.map((k) => h("li", {}, problems[k] as string))));
      controls[keys[0]].focus();
      return;
    }
    void runAction(submit, alert, async () => {
      const s = await invoke<AppStatus>("centre_create_account", { input: registerInput(values) });
      password.value = "";
      setStatus(s);
    }, refusedFields);
  });
  fullName.focus();
  return stop;
};
