// The window's command bridge: window.vellix.invoke(cmd, args) is defined by
// the program before the page's own scripts run. A call resolves with the
// command's JSON result or rejects with the command's error text, which
// reaches callers as a CommandError holding that text exactly.
//
// Some replies get a reaction of their own here, whichever screen asked:
// "The app is still starting." shows the start-up screen, a cloud session
// that has ended ("NEEDS_PASSWORD", or a cloud "UNAUTHENTICATED: …") asks for
// the password again, and a cloud call that did not get through (as a
// successful sign-in does the other way) has the connection checked again,
// since only that check moves the online flag. The caller is still rejected; an ended session's code
// is marked handled, so the failed action shows no text of its own beside the
// dialog. Nothing is sent again by itself. A submitted exam has the
// connection checked too: the check-in that follows it may have failed.

export interface VellixBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
}

declare global {
  interface Window {
    vellix?: VellixBridge;
  }
}

export class CommandError extends Error {
  /** True when the bridge already answered it (the password dialog is open). */
  handled = false;
  constructor(message: string) {
    super(message);
    this.name = "CommandError";
  }
}

export const STARTING = "The app is still starting.";
export const NEEDS_PASSWORD = "NEEDS_PASSWORD";

/** What an error shows: a command's own text, or the message of anything else. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

export function sessionEnded(text: string): boolean {
  return text === NEEDS_PASSWORD || text.indexOf("UNAUTHENTICATED:") === 0;
}

interface Reactions {
  starting(): void;
  needsPassword(): void;
  /** The cloud was reached, or could not be: the connection is worth checking again. */
  connectionChanged(): void;
}

let reactions: Reactions | null = null;

/** Wires the shared reactions (set once by main). */
export function setReactions(r: Reactions): void {
  reactions = r;
}

// Commands whose refusal is about the password just typed, not about an
// ended session: their screens show it themselves.
const ANSWERS_ITSELF = new Set(["personal_sign_in", "centre_sign_in", "centre_create_account", "reauth", "forgot_password"]);

// Commands that reached the cloud when they succeed.
const REACHED_CLOUD = new Set(["personal_sign_in", "centre_sign_in", "centre_create_account", "reauth", "download_pack"]);

// Commands after which the program checks in by itself, telling no one
// whether Vellix answered: the connection is checked so the page can say.
const CHECKED_IN_BEHIND = new Set(["exam_submit"]);

// The cloud link's texts for a reply that never came or was not Vellix's.
const NOT_REACHED = [/^Couldn't reach Vellix: /, /^Vellix answered badly \(/, /^Vellix sent no data \(/];

// Stopping a centre whose results could not be sent names the failure after this.
const SENDING_NOT_REACHED = /sending failed: (Couldn't reach Vellix: |Vellix answered badly \(|Vellix sent no data \()/;

/** Whether a command's error text says the cloud could not be reached. */
export function notReached(text: string): boolean {
  return NOT_REACHED.some((re) => re.test(text));
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = window.vellix;
  if (!bridge || typeof bridge.invoke !== "function") {
    return Promise.reject(new CommandError("The desktop bridge is missing."));
  }
  let call: Promise<T>;
  try {
    call = bridge.invoke<T>(cmd, args ?? {});
  } catch (e) {
    return Promise.reject(new CommandError(errorText(e)));
  }
  return Promise.resolve(call).then(
    (value) => {
      if (reactions && (REACHED_CLOUD.has(cmd) || CHECKED_IN_BEHIND.has(cmd))) reactions.connectionChanged();
      return value;
    },
    (e: unknown) => {
      const text = errorText(e);
      const error = new CommandError(text);
      if (reactions) {
        if (text === STARTING) reactions.starting();
        else if (cmd !== "probe_online" && (notReached(text) || SENDING_NOT_REACHED.test(text))) reactions.connectionChanged();
        else if (sessionEnded(text) && !ANSWERS_ITSELF.has(cmd)) {
          reactions.needsPassword();
          error.handled = true;
        }
      }
      throw error;
    },
  );
}
