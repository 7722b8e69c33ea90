import type { Screen } from "../router";
import { page } from "../ui";

export const lockScreen: Screen = (root) => {
  page(root, { title: "Vellix is locked", nav: false });
};
