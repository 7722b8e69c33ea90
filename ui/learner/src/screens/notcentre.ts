// Shown while this computer answers that it runs no centre; it looks again
// every few seconds and goes home once the centre runs.

import { centreRunning, health } from "../api";
import { Life, h, setTitle } from "../dom";
import { navigate, type Screen } from "../router";

const RETRY_MS = 5000;

export const notCentreScreen: Screen = (root) => {
  const life = new Life();
  setTitle("The centre is not running");
  root.appendChild(
    h(
      "section",
      { class: "screen narrow" },
      h("h1", {}, "The centre is not running"),
      h(
        "div",
        { class: "card not-running" },
        h("p", {}, "This computer is not running a CBT centre right now. This page will try again by itself."),
        h("p", { class: "not-running-tell" }, "Tell your teacher."),
      ),
    ),
  );
  let checking = false;
  const check = (): void => {
    if (checking) return;
    checking = true;
    health()
      .then((h) => (h.mode === "centre" ? centreRunning() : false))
      .then(
        (running) => {
          checking = false;
          if (running && life.alive) navigate("/", {}, true);
        },
        () => {
          checking = false;
        },
      );
  };
  life.every(RETRY_MS, check);
  return () => life.end();
};
