// What a failed command's text becomes on screen. Commands answer their own
// sentences ("Set a PIN first."), a cloud refusal as its code and message
// ("BAD_LOGIN: Wrong user name or password."), or the cloud link's texts for
// a reply that never came or could not be read ("Couldn't reach Vellix: …",
// "Vellix answered badly (502 Bad Gateway): …"). People see a plain sentence
// that says what to do next; the technical text stays one click away under
// "Details", and a refusal about one field names it so its screen can mark it.
// A text that starts with a small letter is the program's raw text (the
// store's "database is locked", a failed task's "read task join error: …"):
// people read what could not be done (the action's own lead, when it gives
// one) and what to do next, the raw text under "Details". Our own sentences
// always start with a capital, whatever they hold (a username with "_").

import { notReached } from "./bridge";

export interface PlainError {
  /** What the page shows. */
  text: string;
  /** The text as the program gave it, shown under "Details"; null when the text says it all. */
  details: string | null;
  /** The form fields (as Vellix names them: "userName", "password", "email", …) the refusal is about. */
  fields: string[];
}

export const UNREACHABLE = "Vellix could not be reached. Check the internet connection and try again.";
const SESSION_ENDED = "Your session with Vellix has ended. Sign in again to go on.";
const VERSION = "This version of Vellix Desktop no longer matches the Vellix service. Install the latest version, then try again.";
const AT_VELLIX = "Something went wrong at Vellix. Try again in a few minutes; if it keeps happening, contact Vellix support.";
/** What a raw failure of this computer's own says when the action gives no lead of its own. */
export const LOCAL_LEAD = "Something went wrong on this computer.";
const LOCAL_NEXT = "Try again; if it keeps happening, restart Vellix.";

interface CodeText {
  text: string;
  fields?: string[];
  /** Keep the program's text under "Details". */
  technical?: boolean;
}

// The cloud's codes that people meet, each with its plain sentence.
const CODES: Record<string, CodeText> = {
  BAD_LOGIN: { text: "Wrong username or password. Check them, or use Forgot password.", fields: ["userName", "password"] },
  USERNAME_TAKEN: { text: "That username is taken. Choose another one.", fields: ["userName"] },
  NEEDS_PASSWORD: { text: SESSION_ENDED },
  UNAUTHENTICATED: { text: SESSION_ENDED },
  CENTRE_EXISTS: { text: "This account already has a centre. Try again to use that centre on this computer." },
  NO_CENTRE: { text: "This account has no centre yet. Set the centre up first." },
  NOT_CENTRE_COMPUTER: {
    text: "Vellix says this centre is run from another computer. Give seats there, or set the centre up on this computer again.",
  },
  NO_SEAT: { text: "That seat is no longer in this centre. Check in (Sync) to bring the seats up to date, then try again." },
  NO_PACK: { text: "Vellix no longer offers that pack. Check in (Sync) to bring the list of packs up to date." },
  BAD_DEVICE: {
    text: "Vellix did not recognise this computer. Check that its date and time are right, then try again.",
    technical: true,
  },
  ACCOUNT_CLAIMED: { text: "The student manages this account now, so its website password cannot be changed here." },
  BAD_USER_INPUT: { text: "Vellix did not accept what was sent. Check what you typed and try again.", technical: true },
  BAD_QUERY: { text: VERSION, technical: true },
  UNKNOWN_OPERATION: { text: VERSION, technical: true },
  BAD_REQUEST: { text: AT_VELLIX, technical: true },
  INTERNAL_SERVER_ERROR: { text: AT_VELLIX, technical: true },
};

const UNREADABLE = /^Vellix sent an unexpected answer: /;
// What stopping a centre says while results are unsent.
const UNSENT = /^(\d+) result\(s\) have not been sent to Vellix yet, and sending failed: ([\s\S]*)$/;
const NOT_ACCEPTED = "Vellix did not accept them";

/** A message that reads as a sentence: a capital first, an end stop, no code or markup in it. */
export function isPlain(message: string): boolean {
  return /^[A-Z][^{}<>$\\_|]*[.!?]$/.test(message.trim()) && !/\bat line \d/.test(message);
}

/** The code in front of a cloud refusal ("BAD_LOGIN: …", or a code alone), and its message. */
function splitCode(raw: string): { code: string; message: string } | null {
  const m = /^([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*)(?:: ([\s\S]*))?$/.exec(raw);
  if (!m) return null;
  // A code has an underscore or is one of the known one-word codes; a plain
  // "ERROR: …" is the code of a refusal without one.
  const code = m[1];
  if (!code.includes("_") && code !== "ERROR" && !(code in CODES)) return null;
  return { code, message: m[2] ?? "" };
}

/** Whether `text` is the program's raw text rather than a sentence of ours: it starts with a small letter. */
export function isRawText(text: string): boolean {
  return /^\p{Ll}/u.test(text.trim());
}

/**
 * The plain form of a failed command's text (see the top of this file);
 * `lead` says what could not be done ("The exam could not be ended."), for
 * a failure whose own text is raw.
 */
export function plainError(raw: string, lead: string = LOCAL_LEAD): PlainError {
  const text = raw.trim();
  if (notReached(text)) return { text: UNREACHABLE, details: text, fields: [] };
  if (UNREADABLE.test(text)) return { text: VERSION, details: text, fields: [] };
  if (isRawText(text)) return { text: lead + " " + LOCAL_NEXT, details: text, fields: [] };

  const unsent = UNSENT.exec(text);
  if (unsent) {
    const n = Number(unsent[1]);
    const first = (n === 1 ? "1 result has" : n + " results have") + " not been sent to Vellix yet, so the centre keeps running.";
    if (unsent[2] === NOT_ACCEPTED) {
      return { text: first + " Vellix did not take " + (n === 1 ? "it" : "them") + ". " + AT_VELLIX, details: text, fields: [] };
    }
    const why = plainError(unsent[2], lead);
    return { text: first + " " + why.text, details: why.details === null ? null : text, fields: [] };
  }

  const coded = splitCode(text);
  if (!coded) return { text, details: null, fields: [] };
  const known = CODES[coded.code];
  if (known) {
    const fields = known.fields ? known.fields.slice() : [];
    if (coded.code === "BAD_USER_INPUT") {
      // 'Variable "$i" got invalid value at "i.email": …' names the member.
      const at = /at "[^"]*?([A-Za-z]+)"/.exec(coded.message);
      if (at) fields.push(at[1]);
    }
    return { text: known.text, details: known.technical ? text : null, fields };
  }
  if (isPlain(coded.message)) return { text: coded.message.trim(), details: null, fields: [] };
  return { text: AT_VELLIX, details: text, fields: [] };
}
