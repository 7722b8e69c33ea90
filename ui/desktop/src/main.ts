// The desktop interface: routes by the status snapshot.
//
// Screens (one module each under screens/, each export a Screen):
//   startup.ts         startupScreen (also isStarting, markStarting)
//   welcome.ts         welcomeScreen                  #/welcome
//   signin.ts          signInScreen (params.kind)     #/signin/personal, #/signin/centre
//                      askPassword (the password dialog)
//   account.ts         accountScreen                  #/account/new
//   home.ts            homeScreen                     #/home
//   packs.ts           packsScreen                    #/packs
//   start.ts           startScreen                    #/start
//   exam.ts            examScreen (params.id)         #/exam/:id
//   result.ts          resultScreen (params.id)       #/result/:id
//   history.ts         historyScreen                  #/history
//   centre_setup.ts    centreSetupScreen              #/centre/setup (also reachable once set up, for editing)
//   dashboard.ts       dashboardScreen                #/centre
//   seats.ts           seatsScreen                    #/centre/seats
//   room.ts            roomScreen                     #/centre/room
//   centre_results.ts  centreResultsScreen            #/centre/results
//                      centreResultScreen (params.id) #/centre/result/:id
//   sync.ts            syncScreen                     #/sync
//   settings.ts        settingsScreen                 #/settings
//   lock.ts            lockScreen (covers every page while locked)
//
// setStatus(s) redraws the current page when mode, set-up or lock changed
// (going to that mode's home when the page is not one of its pages);
// otherwise it only tells the onStatus listeners.

import "../../shared/src/base.css";
import "./app.css";
import { errorText, invoke, setReactions, STARTING } from "./bridge";
import { match, redraw, reroute, startRouter } from "./router";
import type { Route, Screen } from "./router";
import { centreResultScreen, centreResultsScreen } from "./screens/centre_results";
import { centreSetupScreen } from "./screens/centre_setup";
import { dashboardScreen } from "./screens/dashboard";
import { examScreen } from "./screens/exam";
import { historyScreen } from "./screens/history";
import { homeScreen } from "./screens/home";
import { lockScreen } from "./screens/lock";
import { packsScreen } from "./screens/packs";
import { resultScreen } from "./screens/result";
import { roomScreen } from "./screens/room";
import { seatsScreen } from "./screens/seats";
import { settingsScreen } from "./screens/settings";
import { accountScreen } from "./screens/account";
import { askPassword, signInScreen } from "./screens/signin";
import { startScreen } from "./screens/start";
import { isStarting, markStarting, startupScreen } from "./screens/startup";
import { syncScreen } from "./screens/sync";
import { welcomeScreen } from "./screens/welcome";
import { checkConnection, routeKey, setStatus, setStatusRouter, status } from "./status";
import type { AppStatus } from "./status";
import { h, showAlert } from "../../shared/src/dom";
import { errorParts } from "./ui";

const ROUTES: Route[] = [
  { pattern: "/welcome", screen: welcomeScreen },
  { pattern: "/signin/:kind", screen: signInScreen },
  { pattern: "/account/new", screen: accountScreen },
  { pattern: "/home", screen: homeScreen },
  { pattern: "/packs", screen: packsScreen },
  { pattern: "/start", screen: startScreen },
  { pattern: "/exam/:id", screen: examScreen },
  { pattern: "/result/:id", screen: resultScreen },
  { pattern: "/history", screen: historyScreen },
  { pattern: "/centre", screen: dashboardScreen },
  { pattern: "/centre/setup", screen: centreSetupScreen },
  { pattern: "/centre/seats", screen: seatsScreen },
  { pattern: "/centre/room", screen: roomScreen },
  { pattern: "/centre/results", screen: centreResultsScreen },
  { pattern: "/centre/result/:id", screen: centreResultScreen },
  { pattern: "/sync", screen: syncScreen },
  { pattern: "/settings", screen: settingsScreen },
];

const PAGES = {
  none: ["/welcome", "/signin/personal", "/signin/centre", "/account/new"],
  personal: ["/home", "/packs", "/start", "/exam/:id", "/result/:id", "/history", "/sync", "/settings"],
  centreSetup: ["/centre/setup", "/sync", "/settings"],
  centre: [
    "/centre",
    "/centre/setup",
    "/centre/seats",
    "/centre/room",
    "/packs",
    "/centre/results",
    "/centre/result/:id",
    "/sync",
    "/settings",
  ],
};

/** The pages of the status's mode, the first being its home. */
function pagesOf(s: AppStatus): string[] {
  if (s.mode === "personal") return PAGES.personal;
  if (s.mode === "centre") return s.setupDone ? PAGES.centre : PAGES.centreSetup;
  return PAGES.none;
}

/** The home page of the current mode ("/welcome", "/home", "/centre/setup" or "/centre"). */
export function homePath(): string {
  const s = status();
  return s ? pagesOf(s)[0] : "/welcome";
}

function guard(path: string): string | Screen | null {
  const s = status();
  if (isStarting() || !s) return startupScreen;
  if (s.locked) return lockScreen;
  const pages = pagesOf(s);
  for (const p of pages) if (match(p, path)) return null;
  return pages[0];
}

function ready(): void {
  if (document.body.dataset.ready !== "1") document.body.dataset.ready = "1";
}

let routing = false;

function start(root: HTMLElement): void {
  routing = true;
  startRouter(root, ROUTES, guard, "/welcome");
}

async function boot(): Promise<void> {
  const root = document.getElementById("app");
  if (!root) return;
  setReactions({
    starting() {
      markStarting();
      if (routing) reroute();
    },
    needsPassword() {
      askPassword();
    },
    connectionChanged() {
      void checkConnection();
    },
  });
  setStatusRouter((previous, next) => {
    if (!routing) return;
    if (routeKey(previous) !== routeKey(next)) redraw();
    else reroute();
    ready();
  });
  try {
    setStatus(await invoke<AppStatus>("app_status"));
    start(root);
    ready();
  } catch (e) {
    const text = errorText(e);
    if (text === STARTING) {
      markStarting();
      start(root);
      return;
    }
    document.body.dataset.ready = "error";
    const again = h("button", { type: "button", class: "button primary" }, "Try again");
    again.addEventListener("click", () => location.reload());
    const alert = h("div", {});
    const shown = errorParts(e);
    showAlert(alert, shown.text, shown.more);
    root.replaceChildren(h("main", { class: "page" }, h("h1", {}, "Vellix could not start"), alert, again));
  }
}

void boot();
