import type { Screen } from "../router";
import { page } from "../ui";

export const settingsScreen: Screen = (root) => {
  page(root, { title: "Settings" });
};
