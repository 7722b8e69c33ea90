// A finished exam as plain text, for "Save as text": who sat it and when,
// the scores, then every question with the answer given, the right answer
// and the explanation. Formulas are written as they read ("x²", "1/2"), or
// as their TeX marked "[formula: …]" when they have no plain reading; a
// picture is "[picture]".

import { plainText } from "../../../shared/src/plain_text";
import { subjectsInOrder } from "../../../shared/src/review";
import { OPTION_LETTERS, examTitle, optionLabel } from "../../../shared/src/runner";
import type { Correction, SessionView } from "../../../shared/src/types";

const STATUS_WORDS: Record<string, string> = {
  correct: "Correct",
  incorrect: "Wrong",
  unanswered: "Unanswered",
  waiting: "Waiting for marks",
  marked: "Marked",
};

/** Server text as plain lines: line ends made "\n", formulas as they read. */
function oneLine(text: string | null | undefined): string {
  return plainText((text ?? "").replace(/\r\n?/g, "\n")).trim();
}

/** Indents every line of `text` by `pad`. */
function indent(text: string, pad: string): string {
  return text
    .split("\n")
    .map((line) => (line ? pad + line : line))
    .join("\n");
}

function score(n: number): string {
  return Number.isInteger(n) ? String(n) : n.toFixed(1);
}

export function dateText(iso: string | null): string {
  if (!iso) return "";
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return iso;
  return new Date(t).toLocaleString(undefined, {
    day: "numeric",
    month: "short",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

function correctionText(c: Correction, n: number): string {
  const out: string[] = [];
  out.push(`${n}. ${c.subject} (${STATUS_WORDS[c.status] ?? c.status})`);
  out.push(indent(oneLine(c.text), "   "));
  // The picture's address is this computer's loopback: of no use in a file.
  if (c.imageUrl) out.push("   [picture]");
  if (c.kind === "theory") {
    const typed = oneLine(c.typed);
    out.push("   Your answer:");
    out.push(typed ? indent(typed, "     ") : "     No answer given.");
    if (typeof c.score === "number") out.push("   Score: " + score(c.score));
    if (c.reason) out.push("   Reason: " + oneLine(c.reason));
  } else {
    c.options.slice(0, OPTION_LETTERS.length).forEach((text, i) => {
      const { letter, body } = optionLabel(i, text);
      const marks: string[] = [];
      if (c.userAnswer === i) marks.push("your answer");
      if (c.answer === i) marks.push("correct answer");
      out.push(`   ${letter} ${oneLine(body)}${marks.length ? "  <- " + marks.join(", ") : ""}`);
    });
    if (c.userAnswer === null || c.userAnswer === undefined) out.push("   You gave no answer.");
  }
  if (c.explanation) out.push("   Explanation: " + indent(oneLine(c.explanation), "   ").trimStart());
  return out.join("\n");
}

/**
 * Whole minutes as Past results count them: to the nearest minute, halves
 * up, and at least 1.
 */
export function wholeMinutes(sec: number): number {
  const min = Math.round(sec / 60);
  return min >= 1 ? min : 1;
}

/** "25 min", "1 h 05 min". */
function minutesText(min: number): string {
  if (min < 60) return `${min} min`;
  return `${Math.floor(min / 60)} h ${String(min % 60).padStart(2, "0")} min`;
}

/** What the desktop's session view adds to the shared one: the exam's own time. */
interface TimedView {
  /** Seconds the exam's clock counted, at most the time allowed. */
  timeUsedSec?: number;
  /** False for a result sat elsewhere: its durationSec is only the time used. */
  timeAllowedKnown?: boolean;
}

/**
 * "25 min of 2 h 00 min": the time the exam's clock counted (it stops while
 * the program is closed) of the time allowed; for a result sat elsewhere,
 * whose time allowed is not known, "25 min" alone. Minutes as Past results
 * count them, so the two never disagree.
 */
export function timeUsedText(view: SessionView): string {
  const timed = view as SessionView & TimedView;
  const used = typeof timed.timeUsedSec === "number" && Number.isFinite(timed.timeUsedSec) ? timed.timeUsedSec : 0;
  const usedText = minutesText(wholeMinutes(used));
  if (timed.timeAllowedKnown === false || !(view.durationSec > 0)) return usedText;
  return usedText + " of " + minutesText(wholeMinutes(view.durationSec));
}

/** What a result submitted by the exam's clock says of it. */
export const TIME_RAN_OUT_NOTE = "Time ran out: submitted when the time was up.";

/**
 * Whether the exam's clock submitted it: automatically, with its time used
 * at least the time allowed (an exam a centre ended is automatic too, but
 * ended before its time).
 */
export function submittedByClock(view: SessionView): boolean {
  const timed = view as SessionView & TimedView;
  if (view.status !== "auto_submitted" || timed.timeAllowedKnown === false || !(view.durationSec > 0)) return false;
  return typeof timed.timeUsedSec === "number" && timed.timeUsedSec >= view.durationSec;
}

/**
 * The facts of a sitting for the result sheet and its text: name,
 * username, centre (when given), date and time used, those known.
 */
export function resultFacts(view: SessionView, centreName: string | null): { label: string; value: string }[] {
  const facts: { label: string; value: string }[] = [];
  const add = (label: string, value: string | null | undefined): void => {
    const v = (value ?? "").replace(/\s+/g, " ").trim();
    if (v) facts.push({ label, value: v });
  };
  add("Name", view.displayName);
  add("Username", view.username);
  add("Centre", centreName);
  add("Date", dateText(view.submittedAt ?? view.startedAt));
  add("Time used", timeUsedText(view));
  return facts;
}

/** The whole result, lines ending in "\n". */
export function resultAsText(view: SessionView, notice?: string, centreName: string | null = null): string {
  const out: string[] = [];
  const cfg = view.config;
  out.push(`Vellix result: ${examTitle(cfg.exam)} practice`);
  out.push("Subjects: " + subjectsInOrder(view).join(", "));
  if (cfg.year) out.push("Year: " + cfg.year);
  for (const f of resultFacts(view, centreName)) out.push(`${f.label}: ${f.value}`);
  if (submittedByClock(view)) out.push(TIME_RAN_OUT_NOTE);
  out.push("");

  const r = view.result;
  if (!r) {
    out.push(view.status === "in_progress" ? "This exam is still running." : "This result is not ready yet.");
    return out.join("\n") + "\n";
  }
  out.push("Scores");
  for (const s of r.bySubject) out.push(`  ${s.name}: ${s.right}/${s.total} right, score ${score(s.score)}`);
  out.push(`  Total: ${score(r.total)} / ${score(r.outOf)}`);
  out.push(`${r.correct} correct, ${r.wrong} wrong, ${r.unanswered} unanswered`);
  if (r.theoryPending > 0) {
    out.push(`${r.theoryPending} theory answer${r.theoryPending === 1 ? "" : "s"} waiting for marks`);
  }
  out.push("");
  out.push("Corrections");
  out.push("");
  if (r.corrections.length === 0) {
    out.push(notice ?? "No corrections for this exam.");
  } else {
    r.corrections.forEach((c, i) => {
      out.push(correctionText(c, i + 1));
      out.push("");
    });
  }
  return out.join("\n").replace(/\n+$/, "") + "\n";
}

/**
 * A file name for the saved text: "vellix-jamb-result-2026-03-01.txt", with
 * the learner's username after "result" when `withUsername` (a centre's
 * copy of a learner's result).
 */
export function resultFileName(view: SessionView, withUsername = false): string {
  const at = view.submittedAt ?? view.startedAt ?? "";
  const day = /^\d{4}-\d{2}-\d{2}/.exec(at);
  const kind = /^[a-z]+$/.test(view.config.exam) ? view.config.exam : "exam";
  const who = withUsername ? view.username.toLowerCase().replace(/[^a-z0-9._-]+/g, "-").replace(/^[.-]+|-+$/g, "") : "";
  return `vellix-${kind}-result${who ? "-" + who : ""}${day ? "-" + day[0] : ""}.txt`;
}
