// Home: the learner's seat, practice count, recent results and the way into
// an exam (the running one, or a new one).

import type { LearnerProfile, PastResult, SessionView } from "../../../shared/src/types";
import { ApiError, currentSession, me, signOut } from "../api";
import { Life, button, clear, count, examName, h, load, setTitle, showAlert, showTime } from "../dom";
import { openingOf } from "../exam_opening";
import { navigate, type Screen } from "../router";

/** The accessible name of a result link: "JAMB English Language, Physics — 12/20". */
export function resultLabel(r: PastResult): string {
  const subjects = r.subjects.map((s) => s.name).join(", ");
  return examName(r.exam) + " " + subjects + " — " + r.total + "/" + r.outOf;
}

/** A list of result links, newest first, each opening its review. */
export function resultList(list: PastResult[]): HTMLElement {
  if (list.length === 0) return h("p", { class: "empty" }, "No results yet.");
  const ul = h("ul", { class: "results" });
  for (const r of list) {
    const link = h("a", { href: "/results/" + encodeURIComponent(r.id), class: "result-link" }, resultLabel(r));
    const meta: string[] = [showTime(r.at)];
    if (r.year) meta.push(r.year);
    if (r.theoryPending > 0) meta.push(count(r.theoryPending, "theory answer waiting for marks", "theory answers waiting for marks"));
    ul.appendChild(h("li", {}, link, h("span", { class: "meta" }, meta.join(" · "))));
  }
  return ul;
}

export const homeScreen: Screen = (root, _params, state) => {
  const life = new Life();
  setTitle("Home");
  const title = h("h1", {}, "Your seat");
  const body = h("div", { class: "stack" }, h("p", { class: "loading" }, "Loading…"));
  const alertSlot = h("div", { class: "alert-slot" });
  root.appendChild(h("section", { class: "screen home" }, title, alertSlot, body));
  // Why we came back here (an exam or result that is not there or not this seat's).
  // Shown once: a reload or a way back here does not bring it again.
  if (state.message) {
    showAlert(alertSlot, state.message);
    history.replaceState({}, "", location.pathname);
  }

  const draw = (profile: LearnerProfile, running: SessionView | null): void => {
    const seat = profile.seat;
    const owner = seat.owner || null;
    const name = owner && owner.fullName ? owner.fullName : null;
    title.textContent = name ? "Hello, " + name : "Seat " + seat.number;
    setTitle(title.textContent);
    clear(body);

    const facts = h(
      "div",
      { class: "card facts" },
      h("p", { class: "seat-number" }, "Seat " + seat.number),
      profile.centreName ? h("p", { class: "centre" }, profile.centreName) : null,
      h("p", { class: "practices" }, count(seat.practices, "practice", "practices")),
      seat.lastPracticeAt ? h("p", { class: "meta" }, "Last practice: " + showTime(seat.lastPracticeAt)) : null,
    );
    const spelling = seat.spellingRequest || null;
    if (spelling) {
      facts.appendChild(
        h("p", { class: "spelling" }, "Name spelling change requested: " + spelling.newName + " (" + spelling.status + ")."),
      );
    }
    body.appendChild(facts);

    const actions = h("div", { class: "actions" });
    if (running) {
      // The exam screen shows the exam and its time left at once, whatever the network does.
      const opening = openingOf(running);
      const resume = button(
        "Resume your exam",
        () => navigate("/exam/" + encodeURIComponent(running.id), { exam: opening }),
        "button primary",
      );
      actions.appendChild(resume);
    }
    actions.appendChild(button("Start an exam", () => navigate("/start"), running ? "button" : "button primary"));
    actions.appendChild(button("All results", () => navigate("/results")));
    const out = button("Sign out", () => {
      out.disabled = true;
      signOut().then(
        () => navigate("/signin", {}, true),
        () => navigate("/signin", {}, true),
      );
    });
    actions.appendChild(out);
    body.appendChild(actions);

    body.appendChild(h("h2", {}, "Recent results"));
    body.appendChild(resultList(profile.recent));
  };

  load(
    life,
    () => Promise.all([me(), currentSession()]),
    ([profile, running]) => draw(profile, running),
    (e) => {
      clear(body);
      showAlert(alertSlot, e instanceof ApiError ? e.message : "Something went wrong. Try again.");
      body.appendChild(button("Try again", () => navigate("/", {}, true)));
    },
  );
  return () => life.end();
};
