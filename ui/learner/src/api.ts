// The one way the application talks to the centre computer. Every request
// carries the learner's bearer token; every refusal becomes an ApiError with
// the server's own text, and a request that gets no reply a NetworkError.
// The reactions every screen shares happen here: a sign-in that has ended
// goes back to the sign-in screen, a computer that is no centre shows its
// page, the offline banner stands while requests get no reply, and the
// centre's word that the seat is being given to another student stands
// while it refuses for that reason.

import { CentreClock } from "../../shared/src/clock";
import type {
  AnswerReply,
  Catalogue,
  ExamKind,
  Health,
  Heartbeat,
  LearnerProfile,
  PastResult,
  QuestionView,
  SeatView,
  SessionView,
} from "../../shared/src/types";
import { currentPath, navigate } from "./router";

export class ApiError extends Error {
  status: number;
  code: string;
  body: any;
  constructor(status: number, code: string, message: string, body: any) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.body = body;
  }
}

export class NetworkError extends Error {
  constructor(message = "Can't reach the centre computer.") {
    super(message);
    this.name = "NetworkError";
  }
}

/**
 * A refusal that will pass: the seat is being given to another student, and
 * the centre takes nothing of this seat's until that ends (or refuses for
 * good, then with another answer). What it refused is kept and sent again,
 * as when the network is down.
 */
export function isSeatChanging(e: unknown): boolean {
  return e instanceof ApiError && e.status === 409 && e.code === "SEAT_CHANGING";
}

/** A failure to try again later: no reply, or a refusal that will pass. */
export function isNetworkError(e: unknown): boolean {
  return e instanceof NetworkError || isSeatChanging(e);
}

/** The centre computer's clock, from the serverTime of health and heartbeat replies. */
export const clock = new CentreClock();

const TOKEN_KEY = "vellix.learner.token";
const OFFLINE_TEXT = "Can't reach the centre computer. Trying again…";
// A request without a reply by then counts as lost (a phone that left the
// network can otherwise wait minutes on a dead connection).
const REQUEST_TIMEOUT_MS = 30000;

// Where storage is blocked or full, the sign-in lasts for this page only:
// the token is kept here.
let memoryToken: string | null = null;
let memoryOnly = false;

export function token(): string | null {
  if (memoryOnly) return memoryToken;
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return memoryToken;
  }
}

export function setToken(t: string | null): void {
  memoryToken = t;
  try {
    if (t === null) localStorage.removeItem(TOKEN_KEY);
    else localStorage.setItem(TOKEN_KEY, t);
    memoryOnly = false;
  } catch {
    memoryOnly = true;
    // A full store keeps no older sign-in behind the new one.
    try {
      localStorage.removeItem(TOKEN_KEY);
    } catch {
      /* storage blocked */
    }
  }
}

// Whether the last request got no reply, and who wants to know when that changes.
let offlineNow = false;
const connectivityListeners = new Set<(offline: boolean) => void>();

/**
 * Calls `listener` with whether the centre computer is out of reach now and
 * at every change; answers a function that stops the calls.
 */
export function onConnectivity(listener: (offline: boolean) => void): () => void {
  connectivityListeners.add(listener);
  listener(offlineNow);
  return () => connectivityListeners.delete(listener);
}

/**
 * Says whether the centre computer answered: the offline banner stands while
 * it does not. Requests report themselves; code loaded later (a screen's
 * script) reports its own load.
 */
export function setOffline(offline: boolean): void {
  if (offline !== offlineNow) {
    offlineNow = offline;
    connectivityListeners.forEach((listener) => listener(offline));
  }
  const host = document.getElementById("banner");
  if (!host) return;
  const shown = host.querySelector(".offline");
  if (offline && !shown) {
    const banner = document.createElement("div");
    banner.className = "offline";
    banner.setAttribute("role", "alert");
    banner.textContent = OFFLINE_TEXT;
    host.appendChild(banner);
  } else if (!offline && shown) {
    host.removeChild(shown);
  }
}

// The centre's own words while the seat is being given to another student,
// above the screen as the offline banner is; none once it answers otherwise.
function showSeatChanging(message: string | null): void {
  const host = document.getElementById("banner");
  if (!host) return;
  let shown = host.querySelector(".seat-changing");
  if (message === null) {
    if (shown) host.removeChild(shown);
    return;
  }
  if (!shown) {
    shown = document.createElement("div");
    shown.className = "seat-changing";
    shown.setAttribute("role", "alert");
    host.appendChild(shown);
  }
  if (shown.textContent !== message) shown.textContent = message;
}

interface Options {
  /** Leave out the reaction to 401 (sign-in answers its own refusals with it). */
  quiet?: boolean;
}

// The sign-in `sent` has ended; a newer one (signed in since) stays.
function signedOut(message: string, sent: string | null): void {
  if (token() !== sent) return;
  setToken(null);
  if (currentPath() !== "/signin") navigate("/signin", { message }, true);
}

async function request<T>(method: string, path: string, body?: unknown, options: Options = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  const t = token();
  if (t !== null) headers.Authorization = "Bearer " + t;
  const init: RequestInit = { method, headers, cache: "no-store" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let controller: AbortController | null = null;
  let timer: number | undefined;
  if (typeof AbortController === "function") {
    controller = new AbortController();
    init.signal = controller.signal;
    const c = controller;
    timer = window.setTimeout(() => c.abort(), REQUEST_TIMEOUT_MS);
  }
  let reply: Response;
  let text: string;
  try {
    reply = await fetch(path, init);
    text = await reply.text();
  } catch {
    setOffline(true);
    throw new NetworkError();
  } finally {
    if (timer !== undefined) window.clearTimeout(timer);
  }
  setOffline(false);

  let data: any = undefined;
  const type = reply.headers.get("Content-Type") || "";
  if (type.indexOf("json") >= 0) {
    try {
      data = JSON.parse(text);
    } catch {
      data = undefined;
    }
  }
  if (reply.ok) {
    showSeatChanging(null);
    if (data === undefined) throw new ApiError(reply.status, "BAD_REPLY", "The centre computer sent a reply this page cannot read.", text);
    return data as T;
  }

  const code = data && typeof data.code === "string" ? data.code : "";
  let message: string;
  if (data && typeof data.error === "string") message = data.error;
  else if (data && typeof data.message === "string") message = data.message;
  else if (text.trim() !== "") message = text.trim();
  else message = "The centre computer refused the request (" + reply.status + ").";
  const error = new ApiError(reply.status, code, message, data !== undefined ? data : text);

  if (reply.status === 503 && code === "NOT_A_CENTRE") {
    if (!options.quiet && currentPath() !== "/not-a-centre") navigate("/not-a-centre", {}, true);
  } else if (!options.quiet && (reply.status === 401 || (reply.status === 403 && path === "/api/me"))) {
    showSeatChanging(null);
    signedOut(message, t);
  } else if (!options.quiet && isSeatChanging(error)) {
    showSeatChanging(message);
  }
  throw error;
}

const enc = encodeURIComponent;

export async function health(): Promise<Health> {
  const h = await request<Health>("GET", "/api/health");
  if (typeof h.serverTime === "string") clock.sync(h.serverTime);
  return h;
}

export interface SignInReply {
  token: string;
  seat: SeatView;
  centreName: string;
}

/** Signs in; the refusals (WRONG_PIN, LOCKED, ACTIVE_ELSEWHERE…) come back as ApiError with the reply in `body`. */
export async function signIn(username: string, pin: string, force: boolean): Promise<SignInReply> {
  let reply: SignInReply;
  try {
    reply = await request<SignInReply>("POST", "/api/sign-in", { username, pin, force }, { quiet: true });
  } catch (e) {
    if (e instanceof ApiError && e.status === 503 && e.code === "NOT_A_CENTRE") navigate("/not-a-centre", {}, true);
    throw e;
  }
  setToken(reply.token);
  return reply;
}

export async function signOut(): Promise<void> {
  try {
    await request<{ ok: boolean }>("POST", "/api/sign-out", undefined, { quiet: true });
  } finally {
    setToken(null);
  }
}

export function me(): Promise<LearnerProfile> {
  return request<LearnerProfile>("GET", "/api/me");
}

export function catalogue(): Promise<Catalogue> {
  return request<Catalogue>("GET", "/api/catalogue");
}

export function currentSession(): Promise<SessionView | null> {
  return request<SessionView | null>("GET", "/api/session");
}

export function startSession(req: {
  exam: ExamKind;
  subjects: string[];
  year: string | null;
  withTheory: boolean;
}): Promise<SessionView> {
  return request<SessionView>("POST", "/api/sessions", req);
}

export function session(id: string): Promise<SessionView> {
  return request<SessionView>("GET", "/api/sessions/" + enc(id));
}

export function question(id: string, qid: string): Promise<QuestionView> {
  return request<QuestionView>("GET", "/api/sessions/" + enc(id) + "/q/" + enc(qid));
}

export function answer(
  id: string,
  body: { questionId: string; option: number | null; typed: string | null; current: number },
): Promise<AnswerReply> {
  return request<AnswerReply>("POST", "/api/sessions/" + enc(id) + "/answer", body);
}

export async function goto(id: string, index: number): Promise<void> {
  await request<{ ok: boolean }>("POST", "/api/sessions/" + enc(id) + "/goto", { index });
}

export function submit(id: string): Promise<SessionView> {
  return request<SessionView>("POST", "/api/sessions/" + enc(id) + "/submit");
}

export async function heartbeat(): Promise<Heartbeat> {
  const h = await request<Heartbeat>("POST", "/api/heartbeat");
  if (typeof h.serverTime === "string") clock.sync(h.serverTime);
  return h;
}

export function results(): Promise<PastResult[]> {
  return request<PastResult[]>("GET", "/api/results");
}

export function result(id: string): Promise<SessionView> {
  return request<SessionView>("GET", "/api/results/" + enc(id));
}

/**
 * Whether this computer now runs a centre: any API route but health, asked
 * without the shared reactions, answers 503 NOT_A_CENTRE until it does.
 */
export async function centreRunning(): Promise<boolean> {
  try {
    await request<unknown>("GET", "/api/catalogue", undefined, { quiet: true });
    return true;
  } catch (e) {
    if (e instanceof ApiError) return !(e.status === 503 && e.code === "NOT_A_CENTRE");
    throw e;
  }
}
