// What a start screen tells the candidate before the exam begins: the exam
// kinds, the subject rules as hints and the time the exam will allow. The
// engine decides; these only explain its rules ahead of time.
import type { ExamKind } from "./types";

export const EXAM_KINDS: ExamKind[] = ["jamb", "waec", "ai"];

export const KIND_NOTES: Record<ExamKind, string> = {
  jamb: "University entrance practice",
  waec: "School-leaving practice",
  ai: "Predicted questions",
};

export const RULE_HINTS: Record<ExamKind, string[]> = {
  jamb: ["Pick up to 4 subjects.", "With 4 subjects, English Language must be one of them, like in JAMB."],
  ai: ["Pick up to 4 subjects.", "With 4 subjects, English Language must be one of them, like in JAMB."],
  waec: ["WAEC practice is one subject at a time."],
};

export function isMathematics(subject: string): boolean {
  const s = subject.toLowerCase();
  return s === "mathematics" || s === "further mathematics";
}

/** The seconds an exam of this kind and these subjects will allow. */
export function allowance(kind: ExamKind, subjects: string[], withTheory: boolean): number {
  if (kind === "waec") {
    const maths = subjects.length > 0 && isMathematics(subjects[0]);
    if (withTheory) return maths ? 14400 : 10800;
    return maths ? 5400 : 3600;
  }
  return 1800 * Math.max(1, subjects.length);
}

/** "1 hour 30 minutes", "30 minutes". */
export function durationText(sec: number): string {
  const h = Math.floor(sec / 3600);
  const m = Math.round((sec % 3600) / 60);
  const parts: string[] = [];
  if (h > 0) parts.push(h + (h === 1 ? " hour" : " hours"));
  if (m > 0) parts.push(m + (m === 1 ? " minute" : " minutes"));
  return parts.join(" ");
}

/** The years a start screen offers for a kind, newest first. */
export function yearChoices(kind: ExamKind, years: Record<string, string[]>, aiExamYear: string): string[] {
  const list = kind === "ai" ? [aiExamYear] : (years[kind] || []).slice();
  list.sort((a, b) => (a < b ? 1 : a > b ? -1 : 0));
  return list.filter((y) => !!y);
}
