import type { Screen } from "../router";
import { page } from "../ui";

export const seatsScreen: Screen = (root) => {
  page(root, { title: "Seats" });
};
