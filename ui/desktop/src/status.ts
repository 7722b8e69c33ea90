// The status snapshot the whole interface works from. Every command that
// answers one (sign-in, account creation, switching to a centre, sign-out,
// centre set-up, update and stop, app_status) hands it to setStatus, which
// routes by it: a change of mode, set-up or lock redraws the page; otherwise
// only the listeners hear of it.
//
// The program changes what it holds by itself too (its start-up probe and
// check-in, automatic check-ins, the timekeeper ending an exam): pages that
// show it follow it (followProgram), and an exam a snapshot no longer shows
// running is remembered until Home has said it ended (endedExam).

import type { SessionView } from "../../shared/src/types";
import { invoke } from "./bridge";

export interface Me {
  id: string;
  username: string;
  firstName: string;
  lastName: string;
  email: string | null;
}

export interface CentreStatus {
  id: string;
  name: string;
  state: string;
  phone: string;
  ownerUsername: string;
  address: string;
  hostname: string | null;
  port: number;
  wifi: string;
  firewallOk: boolean;
  firewallHint: string | null;
  multipleNetworks: boolean;
  computer: string;
}

export interface DeviceInfo {
  deviceId: string;
  machineLabel: string;
  platform: string;
  appVersion: string;
}

export interface AppStatus {
  mode: string; // "none", "personal" or "centre"
  me: Me | null;
  centre: CentreStatus | null;
  online: boolean;
  device: DeviceInfo;
  adminLockOn: boolean;
  locked: boolean;
  examInProgress: SessionView | null;
  setupDone: boolean;
  apiEndpoint: string;
  /** A centre's learner exams in progress (null outside centre mode). */
  learnerExams?: LearnerExams | null;
}

/**
 * A centre's learner exams in progress as the core counts them: every one
 * stored as running (also of a learner no longer signed in), and the seats
 * whose owner now sits one.
 */
export interface LearnerExams {
  running: number;
  seatIds: string[];
}

type Listener = (s: AppStatus) => void;

let current: AppStatus | null = null;
const listeners = new Set<Listener>();
// When each running exam's snapshot arrived: its time left counts from then.
const seenAt = new WeakMap<SessionView, number>();
// The running exam of an earlier snapshot that a later one no longer shows.
let ended: SessionView | null = null;
let router: ((previous: AppStatus | null, next: AppStatus) => void) | null = null;

export function status(): AppStatus | null {
  return current;
}

/** Set once by main: routes the page for a new snapshot. */
export function setStatusRouter(route: (previous: AppStatus | null, next: AppStatus) => void): void {
  router = route;
}

export function setStatus(s: AppStatus): void {
  const previous = current;
  current = s;
  if (s.examInProgress) seenAt.set(s.examInProgress, Date.now());
  const before = previous ? previous.examInProgress : null;
  if (s.examInProgress || !previous || previous.mode !== s.mode) ended = null;
  else if (before) ended = before;
  for (const cb of Array.from(listeners)) {
    try {
      cb(s);
    } catch (e) {
      console.error(e);
    }
  }
  if (router) router(previous, s);
}

export async function refreshStatus(): Promise<AppStatus> {
  const s = await invoke<AppStatus>("app_status");
  setStatus(s);
  return s;
}

/**
 * The exam a snapshot showed running and a later one did not (its clock
 * ended it, or it was submitted), whichever page read the status; null once
 * an exam runs again, the mode changed, or Home said it ended (forgetEndedExam).
 */
export function endedExam(): SessionView | null {
  return ended;
}

/** Home has said that exam `id` ended. */
export function forgetEndedExam(id: string): void {
  if (ended && ended.id === id) ended = null;
}

/** A running exam's seconds left as read at each call, counting down from when its snapshot came. */
export function examSecondsLeft(view: SessionView): () => number {
  const from = seenAt.get(view) ?? Date.now();
  const ends = from + Math.max(0, hasTimeLeft(view) ? (view.remainingSec as number) : 0) * 1000;
  return () => Math.max(0, (ends - Date.now()) / 1000);
}

/** Whether the exam's view gives its time left. */
function hasTimeLeft(view: SessionView): boolean {
  return typeof view.remainingSec === "number" && Number.isFinite(view.remainingSec);
}

/** How often a page that shows what the program holds reads it again. */
export const FOLLOW_MS = 15000;

// One tick of the core's timekeeper: an exam whose time is up is submitted
// within this much after it.
export const TIMEKEEPER_TICK_MS = 5000;

/**
 * Keeps an open page on what the program holds now: the status is read
 * again every FOLLOW_MS, and once a running exam's time is up (a tick of
 * the timekeeper after it, and each tick again while it still runs);
 * `also` runs beside each of those reads (the page's own figures). It only
 * reads: nothing is probed or sent. Gives the function that stops it.
 */
export function followProgram(also?: () => void): () => void {
  let stopped = false;
  let timeUp: number | undefined;
  const read = (): void => {
    if (stopped) return;
    refreshStatus().catch(() => undefined);
    if (also) also();
  };
  const watch = (s: AppStatus | null): void => {
    window.clearTimeout(timeUp);
    const running = s ? s.examInProgress : null;
    if (!running || !hasTimeLeft(running) || stopped) return;
    timeUp = window.setTimeout(read, examSecondsLeft(running)() * 1000 + TIMEKEEPER_TICK_MS);
  };
  const steady = window.setInterval(read, FOLLOW_MS);
  const stopHearing = onStatus(watch);
  watch(current);
  return () => {
    stopped = true;
    window.clearInterval(steady);
    window.clearTimeout(timeUp);
    stopHearing();
  };
}

/** Hears every new snapshot; the function returned stops listening. */
export function onStatus(cb: Listener): () => void {
  listeners.add(cb);
  return () => {
    listeners.delete(cb);
  };
}

/** The mode's pages as routing knows them: changes here redraw the page. */
export function routeKey(s: AppStatus | null): string {
  if (!s) return "";
  return s.mode + "|" + (s.setupDone ? "1" : "0") + "|" + (s.locked ? "1" : "0");
}

const renewListeners = new Set<() => void>();

/** Tells the pages that asked that the password dialog renewed the cloud session. */
export function sessionRenewed(): void {
  for (const cb of Array.from(renewListeners)) {
    try {
      cb();
    } catch (e) {
      console.error(e);
    }
  }
}

/** Hears each renewed session (after the password dialog closed); the function returned stops listening. */
export function onSessionRenewed(cb: () => void): () => void {
  renewListeners.add(cb);
  return () => {
    renewListeners.delete(cb);
  };
}

let checking: Promise<void> | null = null;
let checkAgain = false;

/**
 * Checks the connection to Vellix again (probe_online) and takes the status
 * that follows, so what the page says of being online holds. One check at a
 * time; asked for meanwhile, it runs once more after.
 */
export function checkConnection(): Promise<void> {
  if (checking) {
    checkAgain = true;
    return checking;
  }
  const run = async (): Promise<void> => {
    do {
      checkAgain = false;
      try {
        await invoke("probe_online");
      } catch {
        // The status still says what the core knows.
      }
      await refreshStatus().catch(() => undefined);
    } while (checkAgain);
  };
  checking = run().finally(() => {
    checking = null;
  });
  return checking;
}
