import type { Screen } from "../router";
import { page } from "../ui";

export const historyScreen: Screen = (root) => {
  page(root, { title: "Past results" });
};
