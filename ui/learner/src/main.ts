import "../../shared/src/base.css";
import "./app.css";
import { token } from "./api";
import { startRouter } from "./router";
import { examScreen } from "./screens/exam";
import { homeScreen } from "./screens/home";
import { notCentreScreen } from "./screens/notcentre";
import { resultScreen } from "./screens/result";
import { resultsScreen } from "./screens/results";
import { signInScreen } from "./screens/signin";
import { startScreen } from "./screens/start";

const signedIn = (): string | null => (token() === null ? "/signin" : null);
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
