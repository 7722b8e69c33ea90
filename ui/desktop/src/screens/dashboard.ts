import type { Screen } from "../router";
import { page } from "../ui";

export const dashboardScreen: Screen = (root) => {
  page(root, { title: "Dashboard" });
};
