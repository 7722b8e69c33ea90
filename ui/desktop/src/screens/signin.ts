import type { Screen } from "../router";
import { page } from "../ui";

export const signInScreen: Screen = (root, params) => {
  page(root, { title: params.kind === "centre" ? "Sign in to run a centre" : "Sign in" });
};

/** Asks for the password again after the cloud ended the session. */
export function askPassword(): void {}
