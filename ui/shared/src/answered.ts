// What counts as an answer, wherever a page counts them: a chosen option,
// or for a theory question typed text that is not only white space.

import type { QuestionRef } from "./types";

/** Whether `q` has an answer in `answers` (options) or `typed` (theory). */
export function isAnswered(q: QuestionRef, answers: Record<string, number>, typed: Record<string, string>): boolean {
  if (q.kind === "theory") return (typed[q.id] ?? "").trim() !== "";
  return typeof answers[q.id] === "number";
}
