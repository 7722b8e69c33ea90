import type { Screen } from "../router";
import { page } from "../ui";

export const roomScreen: Screen = (root) => {
  page(root, { title: "Room" });
};
