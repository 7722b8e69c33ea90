// A finished exam as plain text, for "Save as text": the scores, then every
// question with the answer given, the right answer and the explanation.
// Formulas stay as their TeX source.

import { OPTION_LETTERS, examTitle, optionLabel } from "../../../shared/src/runner";
import type { Correction, SessionView } from "../../../shared/src/types";

const STATUS_WORDS: Record<string, string> = {
  correct: "Correct",
  incorrect: "Wrong",
  unanswered: "Unanswered",
  waiting: "Waiting for marks",
  marked: "Marked",
};

function oneLine(text: string | null | undefined): string {
  return (text ?? "").replace(/\r\n?/g, "\n").trim();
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

function dateText(iso: string | null): string {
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
  if (c.imageUrl) out.push("   [Picture: " + c.imageUrl + "]");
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

/** The whole result, lines ending in "\n". */
export function resultAsText(view: SessionView, notice?: string): string {
  const out: string[] = [];
  const cfg = view.config;
  out.push(`Vellix result: ${examTitle(cfg.exam)} practice`);
  out.push("Subjects: " + cfg.subjects.join(", "));
  if (cfg.year) out.push("Year: " + cfg.year);
  const who = oneLine(view.displayName) || oneLine(view.username);
  if (who) out.push("Name: " + who);
  const when = dateText(view.submittedAt ?? view.startedAt);
  if (when) out.push("Written: " + when);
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

/** A file name for the saved text: "vellix-jamb-result-2026-03-01.txt". */
export function resultFileName(view: SessionView): string {
  const at = view.submittedAt ?? view.startedAt ?? "";
  const day = /^\d{4}-\d{2}-\d{2}/.exec(at);
  const kind = /^[a-z]+$/.test(view.config.exam) ? view.config.exam : "exam";
  return `vellix-${kind}-result${day ? "-" + day[0] : ""}.txt`;
}
