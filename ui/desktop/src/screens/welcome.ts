import type { Screen } from "../router";
import { page } from "../ui";

export const welcomeScreen: Screen = (root) => {
  page(root, { title: "Welcome to Vellix" });
};
