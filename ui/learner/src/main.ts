import "../../shared/src/base.css";
import "./app.css";
// The style of the screens that load later comes with the page: a screen's
// script may be fetched again after a lost connection, its style would not.
import "../../shared/src/shared.css";
import "../../shared/src/review.css";
import { token } from "./api";
import { showOpening } from "./exam_opening";
import { lazyScreen, loadingLine, whenIdle, type Waiting } from "./lazy";
import { startRouter } from "./router";
import { homeScreen } from "./screens/home";
import { notCentreScreen } from "./screens/notcentre";
import { signInScreen } from "./screens/signin";

// The page brings the sign-in, home and not-a-centre screens; the others
// (the exam runner above all) load when first opened. An exam opened by a
// start or from Home shows what it is and its time left meanwhile.
const examWaiting: Waiting = (root, params, state) =>
  state.exam ? showOpening(root, state.exam) : loadingLine(root, params, state);
const examScreen = lazyScreen(() => import("./screens/exam"), (m) => m.examScreen, examWaiting);
const startScreen = lazyScreen(() => import("./screens/start"), (m) => m.startScreen);
const resultScreen = lazyScreen(() => import("./screens/result"), (m) => m.resultScreen);
const resultsScreen = lazyScreen(() => import("./screens/results"), (m) => m.resultsScreen);

// Once signed in, the page fetches the exam screen (with the runner) at
// once, so that an exam opens without waiting for its script even when the
// network drops as it starts; the start screen follows when the page is idle.
let preloaded = false;
function preloadExam(): void {
  if (preloaded) return;
  preloaded = true;
  examScreen.preload();
  whenIdle(() => startScreen.preload());
}

const signedIn = (): string | null => {
  if (token() === null) return "/signin";
  preloadExam();
  return null;
};
const signedOutOnly = (): string | null => (token() === null ? null : "/");

// The exam's bar sticks under the offline banner (itself sticky) while it shows.
const banner = document.getElementById("banner");
if (banner && typeof ResizeObserver === "function") {
  new ResizeObserver(() => {
    document.documentElement.style.setProperty("--vx-sticky-top", `${banner.offsetHeight}px`);
  }).observe(banner);
}

const root = document.getElementById("app");
if (root) {
  startRouter(
    root,
    [
      { pattern: "/", screen: homeScreen, guard: signedIn },
      { pattern: "/signin", screen: signInScreen, guard: signedOutOnly },
      { pattern: "/start", screen: startScreen, guard: signedIn },
      { pattern: "/exam/:id", screen: examScreen, guard: signedIn },
      { pattern: "/results", screen: resultsScreen, guard: signedIn },
      { pattern: "/results/:id", screen: resultScreen, guard: signedIn },
      { pattern: "/not-a-centre", screen: notCentreScreen },
    ],
    "/",
  );
}
