import type { Screen } from "../router";
import { page } from "../ui";

export const syncScreen: Screen = (root) => {
  page(root, { title: "Sync" });
};
