// What Home and Start exam say of an exam that ended while they showed it
// running (its clock ran out, or it was submitted): why it ended, as its
// result says, the exam, and the way to its result. The line is written
// once the result has said why, never guessed before: the card is a
// status, read aloud as it appears.

import { type Life, h } from "../../../shared/src/dom";
import { examTitle } from "../../../shared/src/runner";
import { subjectsAsSat } from "../../../shared/src/start_form";
import type { SessionView } from "../../../shared/src/types";
import { invoke } from "../bridge";

export const TIME_RAN_OUT = "Your time ran out, so your exam was submitted.";
export const EXAM_SUBMITTED = "Your exam was submitted.";

/** "JAMB · English Language, Physics", the subjects as the exam shows them. */
export function examLine(view: SessionView): string {
  return examTitle(view.config.exam) + " · " + subjectsAsSat(view).join(", ");
}

/**
 * The card of the ended exam `view`, once its result has said why it ended
 * (a result that cannot be read says only that it was submitted, which
 * every end is); null when `life` ended meanwhile.
 */
export async function endedCard(view: SessionView, life: Life): Promise<HTMLElement | null> {
  let line = EXAM_SUBMITTED;
  try {
    const done = await invoke<SessionView>("exam_result", { sessionId: view.id });
    if (done.status === "auto_submitted") line = TIME_RAN_OUT;
  } catch {
    // Submitted all the same.
  }
  if (!life.alive) return null;
  return h(
    "section",
    { class: "card resume ended", "aria-label": "Exam ended", role: "status" },
    h("p", { class: "resume-title" }, line),
    h("p", {}, examLine(view)),
    h("a", { href: "#/result/" + encodeURIComponent(view.id) }, "See your result"),
  );
}
