import type { Screen } from "../router";
import { page } from "../ui";

export const centreResultsScreen: Screen = (root) => {
  page(root, { title: "Results" });
};

export const centreResultScreen: Screen = (root) => {
  page(root, { title: "Result" });
};
