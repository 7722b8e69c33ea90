import type { Screen } from "../router";

export const resultsScreen: Screen = (root) => {
  const h1 = document.createElement("h1");
  h1.textContent = "Vellix";
  root.appendChild(h1);
};
