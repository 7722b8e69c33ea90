import type { Screen } from "../router";
import { page } from "../ui";

export const accountScreen: Screen = (root) => {
  page(root, { title: "Create a centre account" });
};
