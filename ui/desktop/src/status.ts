// The status snapshot the whole interface works from. Every command that
// answers one (sign-in, account creation, switching to a centre, sign-out,
// centre set-up, update and stop, app_status) hands it to setStatus, which
// routes by it: a change of mode, set-up or lock redraws the page; otherwise
// only the listeners hear of it.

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
