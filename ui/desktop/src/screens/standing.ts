// Where each signed-in learner stands: not started, sitting an exam, or
// finished one. The room and the dashboard put the room's live rows beside
// the centre's results: a learner without an exam running has finished when
// a result of hers (her seat and owner era: ownerKey, so never a former
// owner's under the same username) was submitted today, by this computer's
// date, or since she signed in — a learner who finished and signed in again
// (a phone restarted) is not one who has not started. The results list is long, so it is read when a page opens and
// again only when a running exam ends, not on every refresh of the room.

import type { PastResult } from "../../../shared/src/types";
import { invoke } from "../bridge";
import { ownerKey } from "./centre_common";
import type { LiveRow } from "./centre_common";

export type Standing =
  | { kind: "not-started" }
  | { kind: "sitting"; answered: number | null; total: number | null; remainingSec: number | null }
  | { kind: "finished"; result: PastResult };

/** The results of each learner (ownerKey), newest first. */
export type ResultIndex = Map<string, { at: number; result: PastResult }[]>;

export function indexResults(list: PastResult[]): ResultIndex {
  const index: ResultIndex = new Map();
  for (const r of list) {
    if (!r.seatId) continue;
    const at = Date.parse(r.at);
    if (!Number.isFinite(at)) continue;
    const key = ownerKey(r.seatId, r.ownerEra, r.username);
    let mine = index.get(key);
    if (!mine) index.set(key, (mine = []));
    mine.push({ at, result: r });
  }
  for (const mine of index.values()) mine.sort((a, b) => b.at - a.at);
  return index;
}

/** Whether the instant `at` falls on the day of `now` by this computer's own date. */
function sameLocalDay(at: number, now: Date): boolean {
  const d = new Date(at);
  return d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
}

/**
 * Where `row`'s learner stands. The times are compared as instants: the
 * room's `since` and a result's `at` may carry different UTC offsets.
 */
export function standingOf(row: LiveRow, results: ResultIndex, now: Date = new Date()): Standing {
  if (row.exam !== null) {
    return { kind: "sitting", answered: row.answered, total: row.total, remainingSec: row.remainingSec };
  }
  const since = Date.parse(row.since);
  const newest = results.get(ownerKey(row.seatId, row.ownerEra, row.username))?.[0];
  if (newest && ((Number.isFinite(since) && newest.at >= since) || sameLocalDay(newest.at, now))) {
    return { kind: "finished", result: newest.result };
  }
  return { kind: "not-started" };
}

export interface StandingCounts {
  learners: number;
  sitting: number;
  finished: number;
  notStarted: number;
}

/**
 * The learners signed in (a seat open on two machines counts once) and how
 * many of them sit an exam, have finished one or have not started: a seat
 * counts as sitting when any of its rows is, else as finished when any is.
 */
export function countStandings(rows: LiveRow[], results: ResultIndex): StandingCounts {
  const bySeat = new Map<string, Standing["kind"]>();
  const rank = { "not-started": 0, finished: 1, sitting: 2 };
  for (const row of rows) {
    const kind = standingOf(row, results).kind;
    const before = bySeat.get(row.seatId);
    if (before === undefined || rank[kind] > rank[before]) bySeat.set(row.seatId, kind);
  }
  const counts: StandingCounts = { learners: bySeat.size, sitting: 0, finished: 0, notStarted: 0 };
  for (const kind of bySeat.values()) {
    if (kind === "sitting") counts.sitting++;
    else if (kind === "finished") counts.finished++;
    else counts.notStarted++;
  }
  return counts;
}

/** "25 sitting, 3 finished, 10 not started". */
export function standingLine(c: StandingCounts): string {
  return `${c.sitting} sitting, ${c.finished} finished, ${c.notStarted} not started`;
}

/** One learner's entry in the room (a seat may be open on two machines at once). */
export function liveKey(r: LiveRow): string {
  return r.seatId + "\u0000" + r.machine + "\u0000" + r.since;
}

// A learner seen sitting whose finished result has not shown yet: how many
// more reads of the results it may cause.
const RESULT_READS = 3;

/**
 * The room's rows with the results beside them. `read()` asks for `live`
 * every time and for `centre_results` the first time and whenever an exam
 * that was running has ended (an entry seen sitting is now without one).
 */
export class LiveWatch {
  results: ResultIndex = new Map();
  private haveResults = false;
  // Entries seen sitting, with the result reads they may still cause.
  private sitting = new Map<string, number>();

  async read(): Promise<LiveRow[]> {
    const rows = await invoke<LiveRow[]>("live");
    let ended = false;
    const present = new Set<string>();
    for (const r of rows) {
      const key = liveKey(r);
      present.add(key);
      if (r.exam !== null) {
        this.sitting.set(key, RESULT_READS);
        continue;
      }
      const left = this.sitting.get(key);
      if (left === undefined) continue;
      // The exam ended: read the results until its result shows (a few times at most).
      if (left <= 0 || (this.haveResults && standingOf(r, this.results).kind === "finished")) {
        this.sitting.delete(key);
      } else {
        this.sitting.set(key, left - 1);
        ended = true;
      }
    }
    for (const key of Array.from(this.sitting.keys())) if (!present.has(key)) this.sitting.delete(key);
    if (!this.haveResults || ended) {
      try {
        this.results = indexResults(await invoke<PastResult[]>("centre_results"));
        this.haveResults = true;
      } catch {
        // The learners still show; the results are asked for again next time.
        this.haveResults = false;
        return rows;
      }
      for (const r of rows) {
        if (r.exam === null && standingOf(r, this.results).kind === "finished") this.sitting.delete(liveKey(r));
      }
    }
    return rows;
  }
}
