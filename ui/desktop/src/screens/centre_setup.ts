import type { Screen } from "../router";
import { page } from "../ui";

export const centreSetupScreen: Screen = (root) => {
  page(root, { title: "Set up your centre" });
};
