// Small pieces the centre screens share: the row types of the centre
// commands, error texts, times and the plain-text forms of lists.

import type { SeatView } from "../../../shared/src/types";

/** One seat's credential: the clear PIN exists only in this reply. */
export interface SeatCredential {
  seat: SeatView;
  pin: string;
  websitePassword: string | null;
  note: string | null;
}

/** What the cloud says about a username before a seat is given to it. */
export interface UsernameCheck {
  available: boolean;
  exists: boolean;
  fullName: string | null;
  hasActiveSeat: boolean;
  problem: string | null;
}

/** One signed-in learner of the room. */
export interface LiveRow {
  seatId: string;
  fullName: string;
  username: string;
  machine: string;
  since: string;
  lastSeen: string;
  exam: string | null;
  answered: number | null;
  total: number | null;
  remainingSec: number | null;
  /** The seat's owner era the learner signed in in. */
  ownerEra: number;
}

/**
 * Whose a row is at this centre, as the centre itself tells one learner
 * from another: the seat and its owner era (raised each time the seat passes
 * to another student), and for era 0 (rows from before the centre kept eras)
 * the username as well, lower-cased, so a change of letter case is still
 * the same learner.
 */
export function ownerKey(seatId: string, ownerEra: number | undefined, username: string): string {
  const era = ownerEra ?? 0;
  return seatId + "\u0000" + era + (era === 0 ? "\u0000" + username.toLowerCase() : "");
}

function two(n: number): string {
  return n < 10 ? "0" + n : String(n);
}

/** A date and time for saved lists: "2025-03-14 09:30". */
export function plainTime(iso: string): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return iso;
  const d = new Date(t);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Today's date for file names: "2025-03-14". */
export function today(): string {
  const d = new Date();
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** What every slip says about the centre: its name and the address its learners open. */
export interface SlipCentre {
  name: string;
  /** The join address; null when this computer has none to give. */
  address: string | null;
}

/** The instruction line under the address on every slip. */
export const JOIN_HOW =
  "Join the centre's Wi-Fi, open this address on a phone or computer, and sign in with this username and PIN.";

/** The student's class as a slip shows it, or null when none was given. */
export function slipClass(c: SeatCredential): string | null {
  const given = c.seat.owner?.className?.trim() ?? "";
  return given === "" ? null : given;
}

/** The text of one slip, as saved. */
export function slipLines(c: SeatCredential, centre: SlipCentre): string[] {
  const lines = [centre.name, `Seat ${c.seat.number}`];
  if (c.seat.owner) {
    lines.push(`Name: ${c.seat.owner.fullName}`);
    lines.push(`Username: ${c.seat.owner.username}`);
    const cls = slipClass(c);
    if (cls) lines.push(`Class: ${cls}`);
  }
  lines.push(`PIN: ${c.pin}`);
  if (c.websitePassword) lines.push(`Website password: ${c.websitePassword}`);
  if (centre.address) lines.push(`Address: ${centre.address}`, JOIN_HOW);
  if (c.note) lines.push(c.note);
  return lines;
}

/** The slips as one text file. */
export function slipsText(centre: SlipCentre, list: SeatCredential[]): string {
  const parts = [`${centre.name} · seat slips · ${today()}`, ""];
  for (const c of list) {
    parts.push(...slipLines(c, centre), "");
  }
  return parts.join("\n");
}
