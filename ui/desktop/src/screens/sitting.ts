// What ends a centre's learner exams says so first: a centre stop or a
// sign-out names how many learners sit an exam and that their exams end
// with no result unless they are ended in the Room first, with the way
// there; a PIN reset of a seat whose learner sits one says that she is
// signed out and needs the new slip to go on.

import { count, h } from "../../../shared/src/dom";
import { invoke } from "../bridge";
import { status } from "../status";
import type { AppStatus, LearnerExams } from "../status";

/**
 * The learner exams in progress now, as the core counts them; the last
 * snapshot's when the core cannot be asked (the question is asked anyway).
 */
export async function learnerExamsNow(): Promise<LearnerExams> {
  try {
    return (await invoke<AppStatus>("app_status")).learnerExams ?? { running: 0, seatIds: [] };
  } catch {
    return status()?.learnerExams ?? { running: 0, seatIds: [] };
  }
}

/**
 * The lines of a question about an action that ends `running` learner
 * exams (`action` as the sentence starts: "Stopping the centre"), with what
 * becomes of the results of exams ended in the Room first (`sentThen`, for
 * one result and for several): how many sit one, what becomes of their
 * exams, and a link to the Room that closes the question.
 */
export function sittingLines(running: number, action: string, sentThen: { one: string; many: string }): HTMLElement[] {
  const one = running === 1;
  const link = h("a", { href: "#/centre/room" }, one ? "End the exam in the Room" : "End their exams in the Room");
  // The Room opens in place of the question: it is closed, answered no.
  link.addEventListener("click", () => link.closest("dialog")?.close());
  return [
    h("p", { class: "sitting" }, h("strong", {}, count(running, "learner is", "learners are") + " sitting an exam.")),
    h(
      "p",
      {},
      one
        ? `${action} ends the exam with no result. Ended in the Room first, it is marked and its result ${sentThen.one}.`
        : `${action} ends their exams with no result. Ended in the Room first, they are marked and their results ${sentThen.many}.`,
    ),
    h("p", {}, link),
  ];
}

/** What the learner's own screen says once her PIN was reset (the centre's words). */
export const PIN_RESET_SIGNED_OUT = "The centre reset your PIN. Ask your centre for your new slip.";

/**
 * What a PIN reset does to `name`, who sits an exam on the seat: signed out
 * at once, her screen's words, the new slip needed to go on, her time running.
 */
export function resetWhileSitting(name: string): HTMLElement[] {
  return [
    h("p", { class: "sitting" }, h("strong", {}, `${name} is sitting an exam.`)),
    h(
      "p",
      {},
      `The reset signs ${name} out of it at once; their screen then says: "${PIN_RESET_SIGNED_OUT}" ` +
        "They need the new slip to go on with the exam, and their time keeps running meanwhile.",
    ),
  ];
}
