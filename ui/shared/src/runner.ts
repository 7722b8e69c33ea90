// The exam runner: one running session on screen, its countdown, questions,
// answers, palette and submission. Every answer and move goes through one
// RequestChain; what the centre has not acknowledged yet is kept in storage
// so a reload restores it and sends it again.
import "./shared.css";
import { RequestChain } from "./chain";
import type { ChainState } from "./chain";
import { isAnswered as answeredIn } from "./answered";
import { formatCountdown } from "./clock";
import { showModalBox } from "./confirm";
import { FORMULAS_LATE, el, onFormulasLate, renderPicture, renderRichText } from "./render";
import type { AnswerReply, QuestionRef, QuestionView, SessionView } from "./types";

export interface RunnerBackend {
  question(sessionId: string, questionId: string): Promise<QuestionView>;
  answer(
    sessionId: string,
    body: { questionId: string; option: number | null; typed: string | null; current: number },
  ): Promise<AnswerReply>;
  goto(sessionId: string, index: number): Promise<void>;
  submit(sessionId: string): Promise<SessionView>;
  isNetworkError(e: unknown): boolean;
  /**
   * Whether a refused answer would be refused again (the page then shows the
   * centre's value again). Other refusals keep the answer to send it later.
   * Without it every refusal is final.
   */
  isFinalRefusal?(e: unknown): boolean;
}

export interface RunnerHooks {
  /** The exam was submitted (by the learner, or found finished by a submit). */
  onFinished(view: SessionView): void;
  /** The countdown reached zero and every pending answer has been sent. */
  onTimeUp(): void;
  /** The centre gave time back after the countdown ran out here (inputs open again). */
  onTimeResumed?(): void;
  /** A request the centre refused, with its text. */
  onError(message: string): void;
}

export interface RunnerHandle {
  /** The heading row over the bar. */
  readonly head: HTMLElement;
  /**
   * A place for a screen's own controls, shown at the end of the heading
   * row but coming after Submit in reading and Tab order.
   */
  readonly tools: HTMLElement;
  /** Re-syncs the countdown (heartbeat); null leaves it as it is. */
  setRemaining(remainingSec: number | null): void;
  /**
   * Whether the centre computer is out of reach now (a front end that talks
   * to it over the network says so; the others never call it). The submit
   * box and a submission under way then say what happens to the answers.
   */
  setOffline(offline: boolean): void;
  /** Sends what is waiting (typed text included) and resolves when all is sent. */
  drain(): Promise<void>;
  destroy(): void;
}

export const OPTION_LETTERS = ["A", "B", "C", "D", "E"];
export const TYPED_LIMIT = 20000;
const TYPED_DELAY_MS = 600;
// Values sent without a reply that a kept change still counts as the centre's.
const SENT_KEPT = 8;

// The countdown's warnings: shown in the bar (and spoken) from these
// seconds left on.
const WARNINGS = [
  { sec: 60, level: "1", text: "1 minute left" },
  { sec: 300, level: "5", text: "5 minutes left" },
];

/** Whether the page runs on a phone: a touch screen whose short side is phone-sized. */
function onAPhone(): boolean {
  try {
    const coarse = typeof matchMedia === "function" && matchMedia("(pointer: coarse)").matches;
    return coarse && Math.min(screen.width, screen.height) < 600;
  } catch {
    return false;
  }
}

/** The word for the device the page runs on: a phone is called a phone, anything else a device. */
function deviceWord(phone = onAPhone()): string {
  return phone ? "phone" : "device";
}

/** What the submit box says offline. */
export function offlineSubmitText(phone = onAPhone()): string {
  return `You are offline. Your answers are kept on this ${deviceWord(phone)} and the exam will be submitted when the centre computer is back.`;
}

/** What the bar says of the answers while a submission waits for the centre, in the submit box's word. */
export function keptText(phone = onAPhone()): string {
  return `Answers kept on this ${deviceWord(phone)}`;
}
export const FIRST_UNANSWERED_HERE = "This is the first unanswered question.";
export const SUBMITTING_TEXT = "Submitting…";
export const SUBMITTING_OFFLINE_TEXT =
  "Submitting — keep this page open; it will finish when the centre computer is back.";
/** What the time-up note says after "Time is up." while the centre answers. */
export const TIME_UP_TEXT = "Submitting your answers… your result will show in a moment.";
const TIMER_NAME = "Time left";

const EXAM_TITLES: Record<string, string> = { jamb: "JAMB", waec: "WAEC", ai: "AI" };

export function examTitle(exam: string): string {
  return EXAM_TITLES[exam] ?? exam.toUpperCase();
}

/**
 * The option's label: "A. text". A text that already starts with its own
 * letter and "." or ")" is not given the letter twice.
 */
export function optionLabel(index: number, text: string): { letter: string; body: string } {
  const letter = OPTION_LETTERS[index] ?? String(index + 1);
  const trimmed = (text ?? "").trim();
  const m = /^([A-Z])[.)]\s*/.exec(trimmed);
  const body = m && m[1] === letter ? trimmed.slice(m[0].length) : trimmed;
  return { letter: letter + ".", body };
}

export function errorText(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  return typeof e === "string" ? e : "Something went wrong.";
}

interface Answer {
  option: number | null;
  typed: string | null;
}

interface Pending extends Answer {
  /** Order of changes on this page. */
  v: number;
  /** This change among every page's (two tabs share the storage). */
  id: string;
  /**
   * What the centre may hold while this change waits: the acknowledged
   * value, and every value sent since whose reply has not come back.
   */
  bases: Answer[];
}

function sameAnswer(a: Answer, b: Answer): boolean {
  return a.option === b.option && (a.typed ?? "") === (b.typed ?? "");
}

function readAnswer(raw: unknown): Answer | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Partial<Answer>;
  const option = typeof r.option === "number" ? r.option : r.option === null ? null : undefined;
  const typed = typeof r.typed === "string" ? r.typed : r.typed === null ? null : undefined;
  if (option === undefined || typed === undefined) return null;
  return { option, typed };
}

// The monotonic clock: a device clock set forward or back does not move it.
function monotonicMs(): number {
  return typeof performance !== "undefined" && typeof performance.now === "function" ? performance.now() : Date.now();
}

/** Storage that never throws (private browsing, full quota). */
class SafeStore {
  constructor(private readonly s: Storage | null) {}
  get(key: string): string | null {
    try {
      return this.s ? this.s.getItem(key) : null;
    } catch {
      return null;
    }
  }
  set(key: string, value: string): void {
    try {
      this.s?.setItem(key, value);
    } catch {
      /* kept in memory only */
    }
  }
  remove(key: string): void {
    try {
      this.s?.removeItem(key);
    } catch {
      /* nothing to do */
    }
  }
}

function defaultStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** Forgets what a page kept of an exam (unsent answers, position) once it has ended. */
export function forgetExam(sessionId: string, storage?: Storage): void {
  const prefix = `vellix.exam.${sessionId}.`;
  try {
    const s = storage ?? defaultStorage();
    if (!s) return;
    const keys: string[] = [];
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k !== null && k.indexOf(prefix) === 0) keys.push(k);
    }
    keys.forEach((k) => s.removeItem(k));
  } catch {
    /* nothing kept */
  }
}

export function mountRunner(
  root: HTMLElement,
  session: SessionView,
  backend: RunnerBackend,
  hooks: RunnerHooks,
  storage?: Storage,
): RunnerHandle {
  const sid = session.id;
  const questions: QuestionRef[] = session.questions;
  const total = questions.length;
  const store = new SafeStore(storage ?? defaultStorage());
  const keyPrefix = `vellix.exam.${sid}.`;
  const answerKey = (qid: string) => `${keyPrefix}q.${qid}`;
  const currentKey = `${keyPrefix}current`;

  const answers: Record<string, number> = { ...session.answers };
  const typed: Record<string, string> = { ...session.typed };
  // What the centre has acknowledged.
  const ackedAnswers: Record<string, number> = { ...session.answers };
  const ackedTyped: Record<string, string> = { ...session.typed };
  const pending = new Map<string, Pending>();
  // Per question, the values handed to the centre since its last acknowledgement.
  const sentSinceAck = new Map<string, Answer[]>();
  // Questions with a send queued but not started, and the one being sent.
  const queued = new Set<string>();
  let sending: string | null = null;
  let refusedLast = false;
  let chainState: ChainState = "saved";
  let version = 0;
  const pageId = Math.random().toString(36).slice(2, 10);
  const clampIndex = (i: number) => Math.min(Math.max(0, Math.trunc(i) || 0), Math.max(0, total - 1));
  let current = clampIndex(session.current);
  let ackedCurrent = current;

  let deadline = monotonicMs() + Math.max(0, session.remainingSec ?? 0) * 1000;
  let lastShownSec = Infinity;
  let timedUp = false;
  // The countdown ran out here without the centre saying so.
  let timeUpLocal = false;
  let submitting = false;
  let offline = false;
  // The submission under way met the centre out of reach.
  let submitWaited = false;
  // The same for the sending that time up started.
  let timeUpWaited = false;
  let finished = false;
  let destroyed = false;
  // Takes the submit box away, while it is open.
  let dialog: (() => void) | null = null;
  // The submit box's line of time left, while the box is open.
  let dialogTime: HTMLElement | null = null;
  let typedTimer: ReturnType<typeof setTimeout> | null = null;
  let typedTimerQid: string | null = null;

  const chain = new RequestChain({
    isNetworkError: (e) => backend.isNetworkError(e),
    onError: (e) => {
      if (!destroyed) hooks.onError(errorText(e));
    },
  });

  // ---- page structure ----
  root.textContent = "";
  const wrap = el("div", undefined, "vx-runner");
  const head = el("header", undefined, "vx-runner-head");
  head.appendChild(el("h1", `${examTitle(session.config.exam)} practice`));

  // After Submit in reading and Tab order, shown in the heading row.
  const tools = el("div", undefined, "vx-runner-tools");

  // The bar stays at the top of the screen while the exam scrolls under it:
  // the countdown, where the learner is, how much is answered and saved,
  // and Submit, kept small and apart from Next. It comes after the question
  // and the palette in Tab order: the exam's own controls first.
  const bar = el("div", undefined, "vx-runner-bar");
  const timer = el("div", "", "vx-timer");
  timer.setAttribute("role", "timer");
  timer.setAttribute("aria-label", TIMER_NAME);
  const barPosition = el("p", "", "vx-bar-position");
  const barState = el("p", undefined, "vx-bar-state");
  const answeredCount = el("span", "", "vx-bar-count");
  const saveStatus = el("span", "All answers saved", "vx-save");
  saveStatus.setAttribute("role", "status");
  barState.append(answeredCount, el("span", " · ", "vx-bar-dot"), saveStatus);
  const submitBtn = el("button", "Submit", "vx-btn vx-btn-small vx-submit");
  submitBtn.type = "button";
  const timeUpNote = el("p", undefined, "vx-timeup");
  // Once the centre was found out of reach it says what the offline
  // submission says: the result waits for the centre, the page must stay.
  const timeUpWhat = el("span", TIME_UP_TEXT);
  timeUpNote.append(el("strong", "Time is up."), " ", timeUpWhat);
  timeUpNote.hidden = true;
  // Time running out, in words as well as in the countdown's colour.
  const timeWarning = el("p", "", "vx-time-warning");
  timeWarning.hidden = true;
  // A submission under way: what to do meanwhile.
  const submittingNote = el("p", "", "vx-submitting");
  submittingNote.setAttribute("role", "status");
  submittingNote.hidden = true;
  const barMain = el("div", undefined, "vx-bar-main");
  barMain.append(timer, barPosition);
  const barSide = el("div", undefined, "vx-bar-side");
  barSide.append(barState, submitBtn);
  bar.append(barMain, barSide, timeWarning, submittingNote, timeUpNote);
  const speaker = el("div", "", "vx-sr-only");
  speaker.setAttribute("aria-live", "assertive");

  const body = el("fieldset", undefined, "vx-runner-body");
  const questionBox = el("section", undefined, "vx-question");
  questionBox.setAttribute("aria-labelledby", `vx-qnum-${sid}`);
  const qnum = el("h2", "", "vx-qnum");
  qnum.id = `vx-qnum-${sid}`;
  // A move puts the focus here, so reading goes on from the new question.
  qnum.tabIndex = -1;
  const qsubject = el("p", "", "vx-qsubject");
  // A word about the question shown, for one move (the first unanswered, already here).
  const qnote = el("p", "", "vx-qnote");
  qnote.setAttribute("role", "status");
  qnote.hidden = true;
  const qtext = el("div", "", "vx-qtext");
  const qpicture = el("div", undefined, "vx-qpicture");
  const qanswer = el("div", undefined, "vx-qanswer");
  // A quiet word while the question's formulas wait for files that failed
  // to come (asked for again meanwhile): the exam itself goes on.
  const formulasLate = el("p", FORMULAS_LATE, "vx-formulas-late");
  formulasLate.setAttribute("role", "status");
  formulasLate.hidden = true;
  questionBox.append(qnum, qsubject, qnote, qtext, formulasLate, qpicture, qanswer);
  let formulaFilesFailed = false;
  function showFormulasLate(): void {
    formulasLate.hidden = !(formulaFilesFailed && questionBox.querySelector(".vx-math-wait") !== null);
  }
  const stopFormulasLate = onFormulasLate((failed) => {
    formulaFilesFailed = failed;
    showFormulasLate();
  });

  const navRow = el("div", undefined, "vx-runner-nav");
  const prevBtn = el("button", "Previous", "vx-btn vx-prev");
  prevBtn.type = "button";
  const nextBtn = el("button", "Next", "vx-btn vx-btn-primary vx-next");
  nextBtn.type = "button";
  navRow.append(prevBtn, nextBtn);

  // The palette: a grid of numbers per subject. On narrow screens one
  // subject's grid shows at a time under a row of subject tabs; wide
  // screens show every grid in a column of its own. The whole palette is
  // one Tab stop: the current number takes the focus, the arrow keys move
  // it from number to number (across subjects too), Enter goes there.
  const palette = el("nav", undefined, "vx-palette");
  palette.setAttribute("aria-label", "Questions");
  const paletteButtons: HTMLButtonElement[] = [];
  const subjects: string[] = [];
  const panels: HTMLElement[] = [];
  const grids: HTMLElement[] = [];
  const panelOf: number[] = [];
  questions.forEach((q) => {
    let k = subjects.indexOf(q.subject);
    if (k < 0) {
      k = subjects.length;
      subjects.push(q.subject);
    }
    panelOf.push(k);
  });
  const tabs: HTMLButtonElement[] = [];
  const tabList = el("div", undefined, "vx-palette-tabs");
  if (subjects.length > 1) {
    tabList.setAttribute("role", "tablist");
    tabList.setAttribute("aria-label", "Subjects");
    palette.classList.add("vx-palette-tabbed");
    palette.appendChild(tabList);
  }
  subjects.forEach((subject, k) => {
    const panel = el("div", undefined, "vx-palette-panel");
    panel.id = `vx-panel-${sid}-${k}`;
    panel.appendChild(el("h2", subject, "vx-palette-subject"));
    const grid = el("div", undefined, "vx-palette-grid");
    panel.appendChild(grid);
    if (subjects.length > 1) {
      // One line: a long name is cut short on screen, whole in its name.
      const tab = el("button", undefined, "vx-palette-tab");
      tab.appendChild(el("span", subject, "vx-palette-tab-name"));
      tab.title = subject;
      tab.type = "button";
      tab.id = `vx-tab-${sid}-${k}`;
      // The numbers' arrow keys reach every subject: the tabs are no Tab stop.
      tab.tabIndex = -1;
      tab.setAttribute("role", "tab");
      tab.setAttribute("aria-controls", panel.id);
      panel.setAttribute("role", "tabpanel");
      panel.setAttribute("aria-labelledby", tab.id);
      tab.addEventListener("click", () => showPanel(k));
      tab.addEventListener("keydown", (e) => {
        let to = -1;
        if (e.key === "ArrowRight" || e.key === "ArrowDown") to = (k + 1) % subjects.length;
        else if (e.key === "ArrowLeft" || e.key === "ArrowUp") to = (k + subjects.length - 1) % subjects.length;
        else if (e.key === "Home") to = 0;
        else if (e.key === "End") to = subjects.length - 1;
        if (to < 0) return;
        // Arrows move between the tabs here, not between questions.
        e.preventDefault();
        showPanel(to);
        tabs[to].focus();
      });
      tabs.push(tab);
      tabList.appendChild(tab);
    }
    panels.push(panel);
    grids.push(grid);
    palette.appendChild(panel);
  });
  questions.forEach((_q, i) => {
    const b = el("button", String(i + 1), "vx-palette-btn");
    b.type = "button";
    b.tabIndex = -1;
    b.addEventListener("click", () => moveTo(i));
    b.addEventListener("focus", () => setRoving(i));
    grids[panelOf[i]].appendChild(b);
    paletteButtons.push(b);
  });
  let shownPanel = -1;
  // The number that takes the palette's Tab stop.
  let roving = -1;

  function setRoving(i: number): void {
    if (i === roving || !paletteButtons[i]) return;
    if (paletteButtons[roving]) paletteButtons[roving].tabIndex = -1;
    roving = i;
    paletteButtons[i].tabIndex = 0;
  }

  function showPanel(k: number): void {
    if (k === shownPanel || !panels[k]) return;
    shownPanel = k;
    panels.forEach((p, j) => p.classList.toggle("vx-palette-off", j !== k));
    tabs.forEach((t, j) => t.setAttribute("aria-selected", j === k ? "true" : "false"));
    // The Tab stop stays on a number that shows: the current one when it
    // is this subject's, else the subject's first.
    if (tabs.length > 0 && panelOf[roving] !== k) setRoving(panelOf[current] === k ? current : panelOf.indexOf(k));
  }

  // The columns of the grid that holds number `i`, as laid out now.
  function columnsAt(i: number): number {
    const grid = grids[panelOf[i]];
    const cells = Array.from(grid.children) as HTMLElement[];
    if (cells.length === 0) return 1;
    const top = cells[0].offsetTop;
    let n = 0;
    while (n < cells.length && cells[n].offsetTop === top) n++;
    return Math.max(1, n);
  }

  palette.addEventListener("keydown", (e) => {
    const from = paletteButtons.indexOf(e.target as HTMLButtonElement);
    if (from < 0 || e.ctrlKey || e.metaKey || e.altKey) return;
    let to = -1;
    if (e.key === "ArrowRight") to = from + 1;
    else if (e.key === "ArrowLeft") to = from - 1;
    else if (e.key === "ArrowDown") to = from + columnsAt(from);
    else if (e.key === "ArrowUp") to = from - columnsAt(from);
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = total - 1;
    else return;
    // Arrows move within the palette here, not between questions.
    e.preventDefault();
    to = Math.min(Math.max(0, to), total - 1);
    showPanel(panelOf[to]);
    setRoving(to);
    paletteButtons[to].focus();
  });

  // Browsing another subject's numbers lasts while the palette has the
  // focus: leaving it shows the current question's subject again. Looked
  // at once the focus has settled: a number hidden as the arrow keys show
  // another subject loses the focus to the number they move to.
  palette.addEventListener("focusout", () => {
    setTimeout(() => {
      const at = document.activeElement;
      if (destroyed || (at instanceof Node && palette.contains(at))) return;
      showPanel(panelOf[current]);
      setRoving(current);
    }, 0);
  });

  body.append(questionBox, navRow, palette);
  // The bar and tools are placed above the body by the style sheet.
  wrap.append(head, speaker, body, bar, tools);
  root.appendChild(wrap);

  // The bar's height, for what must stay clear of it (the palette's column).
  let barObserver: ResizeObserver | null = null;
  const noteBarHeight = (): void => {
    wrap.style.setProperty("--vx-bar-h", `${Math.ceil(bar.getBoundingClientRect().height)}px`);
  };
  noteBarHeight();
  if (typeof ResizeObserver === "function") {
    barObserver = new ResizeObserver(noteBarHeight);
    barObserver.observe(bar);
  }

  /** Stops or allows every input of the exam (time up, submitting). */
  function setLocked(locked: boolean): void {
    body.disabled = locked;
    submitBtn.disabled = locked;
  }

  // Brings the question's number into view just under the bar, unless it
  // is already in view, and moves the focus to it.
  function bringQuestionIntoView(): void {
    const top = bar.getBoundingClientRect().bottom;
    const r = qnum.getBoundingClientRect();
    const viewHeight = window.innerHeight || document.documentElement.clientHeight;
    if (r.top < top || r.bottom > viewHeight) window.scrollBy(0, r.top - top - 8);
    qnum.focus({ preventScroll: true });
  }

  // Keeps the current number in sight inside the palette when the palette
  // scrolls on its own (its column on wide screens).
  function revealCurrentCell(): void {
    const cell = paletteButtons[current];
    if (!cell || palette.scrollHeight <= palette.clientHeight + 1) return;
    const box = palette.getBoundingClientRect();
    const r = cell.getBoundingClientRect();
    if (r.top < box.top) palette.scrollTop -= box.top - r.top + 8;
    else if (r.bottom > box.bottom) palette.scrollTop += r.bottom - box.bottom + 8;
  }

  // ---- state helpers ----
  function isAnswered(q: QuestionRef): boolean {
    return answeredIn(q, answers, typed);
  }

  function refreshPalette(): void {
    let answeredSoFar = 0;
    questions.forEach((q, i) => {
      const b = paletteButtons[i];
      const answered = isAnswered(q);
      if (answered) answeredSoFar += 1;
      b.setAttribute("aria-label", `Question ${i + 1}${answered ? ", answered" : ""}`);
      b.classList.toggle("vx-answered", answered);
      if (i === current) b.setAttribute("aria-current", "true");
      else b.removeAttribute("aria-current");
    });
    prevBtn.disabled = current <= 0;
    nextBtn.disabled = current >= total - 1;
    barPosition.textContent = total > 0 ? `Question ${current + 1} of ${total}` : "";
    answeredCount.textContent = `${answeredSoFar} answered`;
  }

  function ackedOf(qid: string): Answer {
    return {
      option: typeof ackedAnswers[qid] === "number" ? ackedAnswers[qid] : null,
      typed: typeof ackedTyped[qid] === "string" ? ackedTyped[qid] : null,
    };
  }

  function storePending(qid: string, p: Pending): void {
    store.set(answerKey(qid), JSON.stringify(p));
  }

  function basesOf(qid: string): Answer[] {
    return [ackedOf(qid), ...(sentSinceAck.get(qid) ?? [])];
  }

  function noteSent(qid: string, value: Answer): void {
    const sent = sentSinceAck.get(qid) ?? [];
    if (!sent.some((a) => sameAnswer(a, value))) sent.push({ option: value.option, typed: value.typed });
    // Sends go one at a time, so the centre holds one of the latest; a long
    // outage while typing does not fill the storage with old texts.
    if (sent.length > SENT_KEPT) sent.shift();
    sentSinceAck.set(qid, sent);
  }

  function savePending(qid: string, option: number | null, text: string | null): void {
    version += 1;
    const p: Pending = { option, typed: text, v: version, id: `${pageId}.${version}`, bases: basesOf(qid) };
    pending.set(qid, p);
    storePending(qid, p);
  }

  // Removes the stored change `id` of a question; a newer one (another tab's) stays.
  function unstore(qid: string, id: string): void {
    const raw = store.get(answerKey(qid));
    if (raw === null) return;
    try {
      if ((JSON.parse(raw) as Partial<Pending>).id !== id) return;
    } catch {
      /* unreadable: goes */
    }
    store.remove(answerKey(qid));
  }

  function clearStorage(): void {
    for (const q of questions) store.remove(answerKey(q.id));
    store.remove(currentKey);
    forgetExam(sid, storage);
  }

  function finalRefusal(e: unknown): boolean {
    return backend.isFinalRefusal ? backend.isFinalRefusal(e) : true;
  }

  // A refused answer: the question shows what the centre holds again.
  function dropRefused(qid: string, p: Pending): void {
    pending.delete(qid);
    unstore(qid, p.id);
    if (typeof ackedAnswers[qid] === "number") answers[qid] = ackedAnswers[qid];
    else delete answers[qid];
    if (typeof ackedTyped[qid] === "string") typed[qid] = ackedTyped[qid];
    else delete typed[qid];
    refusedLast = true;
    redrawAnswer(qid);
    refreshPalette();
  }

  // Sends the newest unacknowledged value of a question, if any is left.
  function sendAnswer(qid: string): Promise<void> {
    queued.add(qid);
    return chain.push(async () => {
      queued.delete(qid);
      const p = pending.get(qid);
      if (!p) return;
      const sentCurrent = current;
      let reply: AnswerReply;
      sending = qid;
      noteSent(qid, p);
      try {
        reply = await backend.answer(sid, {
          questionId: qid,
          option: p.option,
          typed: p.typed,
          current: sentCurrent,
        });
      } catch (e) {
        if (backend.isNetworkError(e)) throw e; // the chain tries again
        sending = null;
        // Kept (in memory and storage) unless refused for good: a sign-in
        // that ended, a centre that stopped or failed for a moment, or a
        // page that was left sends it again later.
        if (!destroyed && finalRefusal(e) && pending.get(qid)?.v === p.v) dropRefused(qid, p);
        throw e;
      }
      sending = null;
      sentSinceAck.delete(qid);
      if (p.option !== null) ackedAnswers[qid] = p.option;
      if (p.typed !== null) ackedTyped[qid] = p.typed;
      const newest = pending.get(qid);
      if (newest && newest.v === p.v) {
        pending.delete(qid);
        unstore(qid, p.id);
      } else if (newest) {
        // A newer change waits: it now replaces what was just acknowledged.
        newest.bases = basesOf(qid);
        const raw = store.get(answerKey(qid));
        if (raw !== null && raw.indexOf(`"${newest.id}"`) >= 0) storePending(qid, newest);
      }
      refusedLast = false;
      noteCurrentAcked(sentCurrent);
      if (!destroyed) {
        applyRemaining(reply.remainingSec);
        if (reply.timeUp) timeUp(false);
        resendHeld();
        updateSave();
      }
    });
  }

  // Sends again what an earlier refusal kept back (the centre answers again).
  function resendHeld(): void {
    for (const qid of pending.keys()) {
      if (!queued.has(qid) && sending !== qid && typedTimerQid !== qid) void sendAnswer(qid);
    }
  }

  function noteCurrentAcked(index: number): void {
    ackedCurrent = index;
    if (index === current) store.remove(currentKey);
  }

  function sendGoto(): void {
    void chain.push(async () => {
      const index = current;
      if (index === ackedCurrent) return;
      await backend.goto(sid, index);
      noteCurrentAcked(index);
    });
  }

  function flushTyped(): void {
    if (typedTimer === null || typedTimerQid === null) return;
    clearTimeout(typedTimer);
    const qid = typedTimerQid;
    typedTimer = null;
    typedTimerQid = null;
    void sendAnswer(qid);
  }

  // ---- restore what the last visit had not sent ----
  for (const q of questions) {
    const raw = store.get(answerKey(q.id));
    if (!raw) continue;
    try {
      const p = JSON.parse(raw) as Partial<Pending>;
      const option = typeof p.option === "number" && p.option >= 0 && p.option < 5 ? p.option : null;
      const text = typeof p.typed === "string" ? p.typed.slice(0, TYPED_LIMIT) : null;
      if (option === null && text === null) throw new Error("empty");
      // Only while the centre still holds what it replaced (or a value sent
      // before it whose reply was lost): an answer given since on another
      // device or tab is newer.
      const stored = p as Partial<Pending> & { base?: unknown };
      const rawBases: unknown[] = Array.isArray(stored.bases) ? stored.bases : [stored.base];
      const bases = rawBases.map(readAnswer);
      const held = ackedOf(q.id);
      if (!bases.some((a) => a !== null && sameAnswer(a, held))) throw new Error("stale");
      if (option !== null) answers[q.id] = option;
      if (text !== null) typed[q.id] = text;
      savePending(q.id, option, text);
    } catch {
      store.remove(answerKey(q.id));
    }
  }
  {
    const raw = store.get(currentKey);
    const saved = raw === null ? NaN : Number(raw);
    if (Number.isInteger(saved) && saved >= 0 && saved < total) current = saved;
    else store.remove(currentKey);
  }
  for (const qid of pending.keys()) void sendAnswer(qid);
  if (current !== ackedCurrent) sendGoto();

  // ---- countdown ----
  function applyRemaining(sec: number | null): void {
    if (sec === null || !Number.isFinite(sec)) return;
    deadline = monotonicMs() + Math.max(0, sec) * 1000;
    if (sec > 0 && timedUp && timeUpLocal) resumeTime();
    tick();
  }

  // The centre still gives time after the countdown ran out here.
  function resumeTime(): void {
    if (submitting || finished || destroyed) return;
    timedUp = false;
    timeUpLocal = false;
    timeUpWaited = false;
    setLocked(false);
    timeUpNote.hidden = true;
    updateSubmitting();
    lastShownSec = Math.ceil(Math.max(0, (deadline - monotonicMs()) / 1000));
    hooks.onTimeResumed?.();
  }

  function announce(text: string): void {
    speaker.textContent = "";
    // A fresh text node so screen readers speak it even when repeated.
    setTimeout(() => {
      if (!destroyed) speaker.textContent = text;
    }, 50);
  }

  // The warning that holds with `shown` seconds left (none once time is up:
  // the time-up note says it then).
  function warningAt(shown: number): (typeof WARNINGS)[number] | null {
    if (shown <= 0) return null;
    return WARNINGS.find((w) => shown <= w.sec) ?? null;
  }

  // The submit box's time left, as the countdown shows it now.
  function showDialogTime(left = Math.max(0, (deadline - monotonicMs()) / 1000)): void {
    if (dialogTime) dialogTime.textContent = `Time left: ${formatCountdown(left)}`;
  }

  function tick(): void {
    if (destroyed || finished) return;
    // While a submission is under way the countdown stops and says so.
    if (submitting) {
      showTimerAsCountdown(false);
      timer.textContent = SUBMITTING_TEXT;
      return;
    }
    showTimerAsCountdown(true);
    const left = Math.max(0, (deadline - monotonicMs()) / 1000);
    const shown = Math.ceil(left);
    timer.textContent = formatCountdown(left);
    showDialogTime(left);
    const warning = timedUp ? null : warningAt(shown);
    const level = warning ? warning.level : "";
    if ((timer.dataset.warn ?? "") !== level) {
      if (level) timer.dataset.warn = level;
      else delete timer.dataset.warn;
      timeWarning.dataset.warn = level;
      timeWarning.textContent = warning ? warning.text : "";
      timeWarning.hidden = !warning;
      // Spoken only when crossed, not on a page opened with little time left.
      if (warning && warningAt(lastShownSec) !== warning && lastShownSec > shown) announce(warning.text + ".");
    }
    lastShownSec = shown;
    if (left <= 0) timeUp(true);
  }
  // A countdown is a timer named "Time left"; "Submitting…" is plain text
  // (read as it shows, never as a time left), and the warnings go with it.
  function showTimerAsCountdown(counting: boolean): void {
    if (counting === (timer.getAttribute("role") === "timer")) return;
    if (counting) {
      timer.setAttribute("role", "timer");
      timer.setAttribute("aria-label", TIMER_NAME);
      lastShownSec = Math.ceil(Math.max(0, (deadline - monotonicMs()) / 1000));
      return;
    }
    timer.removeAttribute("role");
    timer.removeAttribute("aria-label");
    delete timer.dataset.warn;
    timeWarning.dataset.warn = "";
    timeWarning.textContent = "";
    timeWarning.hidden = true;
  }

  // The first reading must not speak: only crossings count.
  lastShownSec = Math.ceil(Math.max(0, (deadline - monotonicMs()) / 1000));
  const ticker = setInterval(tick, 500);

  function timeUp(local: boolean): void {
    if (finished || destroyed) return;
    if (timedUp) {
      if (!local) timeUpLocal = false;
      return;
    }
    timedUp = true;
    timeUpLocal = local;
    flushTyped();
    closeDialog();
    setLocked(true);
    timer.textContent = formatCountdown(0);
    timeUpNote.hidden = false;
    updateSubmitting();
    void chain.drain().then(() => {
      if (!destroyed && !finished && timedUp) hooks.onTimeUp();
    });
  }

  // ---- question display ----
  const cache = new Map<string, Promise<QuestionView>>();
  let shownToken = 0;

  function loadQuestion(qid: string): Promise<QuestionView> {
    let p = cache.get(qid);
    if (!p) {
      p = backend.question(sid, qid);
      cache.set(qid, p);
      p.catch(() => cache.delete(qid));
    }
    return p;
  }

  function chooseOption(i: number): void {
    if (timedUp || submitting || finished) return;
    const q = questions[current];
    if (!q || q.kind === "theory") return;
    const radio = qanswer.querySelector<HTMLInputElement>(`input[type="radio"][value="${i}"]`);
    if (!radio) return;
    radio.checked = true;
    if (answers[q.id] === i && !pending.has(q.id)) return;
    answers[q.id] = i;
    savePending(q.id, i, null);
    refreshPalette();
    void sendAnswer(q.id);
  }

  // Shows a question's value again when it is on screen (after a refusal).
  function redrawAnswer(qid: string): void {
    const q = questions[current];
    if (!q || q.id !== qid) return;
    qanswer.querySelectorAll<HTMLInputElement>('input[type="radio"]').forEach((r) => {
      r.checked = answers[qid] === Number(r.value);
    });
    const area = qanswer.querySelector<HTMLTextAreaElement>("textarea");
    if (area && typedTimerQid !== qid) area.value = typed[qid] ?? "";
  }

  function renderOptions(q: QuestionRef, view: QuestionView, n: number): void {
    const group = el("div", undefined, "vx-options");
    group.setAttribute("role", "radiogroup");
    group.setAttribute("aria-label", "Options");
    view.options.slice(0, OPTION_LETTERS.length).forEach((text, i) => {
      const label = el("label", undefined, "vx-option");
      const input = el("input");
      input.type = "radio";
      input.name = `vx-opt-${sid}-${n}`;
      input.value = String(i);
      input.checked = answers[q.id] === i;
      input.addEventListener("change", () => {
        if (input.checked) chooseOption(i);
      });
      const { letter, body: optBody } = optionLabel(i, text);
      const textBox = el("span", undefined, "vx-option-text");
      textBox.appendChild(el("span", letter + " ", "vx-option-letter"));
      const rich = el("span");
      renderRichText(rich, optBody);
      textBox.appendChild(rich);
      label.append(input, textBox);
      group.appendChild(label);
    });
    qanswer.appendChild(group);
  }

  function renderTheory(q: QuestionRef): void {
    const id = `vx-typed-${sid}`;
    const label = el("label", "Your answer", "vx-typed-label");
    label.htmlFor = id;
    const area = el("textarea", undefined, "vx-typed");
    area.id = id;
    area.maxLength = TYPED_LIMIT;
    area.rows = 8;
    area.value = typed[q.id] ?? "";
    area.addEventListener("input", () => {
      if (timedUp || submitting || finished) return;
      const value = area.value.slice(0, TYPED_LIMIT);
      typed[q.id] = value;
      savePending(q.id, null, value);
      refreshPalette();
      if (typedTimer !== null) clearTimeout(typedTimer);
      typedTimerQid = q.id;
      typedTimer = setTimeout(() => {
        typedTimer = null;
        typedTimerQid = null;
        void sendAnswer(q.id);
        updateSave();
      }, TYPED_DELAY_MS);
      updateSave();
    });
    qanswer.append(label, area);
  }

  function showQuestion(): void {
    const token = ++shownToken;
    const q = questions[current];
    const n = current + 1;
    refreshPalette();
    setRoving(current);
    if (q) showPanel(panelOf[current]);
    revealCurrentCell();
    qnum.textContent = `Question ${n}`;
    qsubject.textContent = q ? q.subject : "";
    qnote.textContent = "";
    qnote.hidden = true;
    qpicture.textContent = "";
    qanswer.textContent = "";
    if (!q) {
      qtext.textContent = "This exam has no questions.";
      return;
    }
    qtext.textContent = "Loading question…";
    showFormulasLate();
    const attempt = (): void => {
      loadQuestion(q.id).then(
        (view) => {
          if (token !== shownToken || destroyed) return;
          renderRichText(qtext, view.text);
          const pic = renderPicture(view.imageUrl, `Picture for question ${n}`);
          if (pic) qpicture.appendChild(pic);
          if (q.kind === "theory" || view.kind === "theory") renderTheory(q);
          else renderOptions(q, view, n);
          showFormulasLate();
          const next = questions[current + 1];
          if (next) loadQuestion(next.id).catch(() => undefined);
        },
        (e) => {
          if (token !== shownToken || destroyed) return;
          if (backend.isNetworkError(e)) {
            setTimeout(() => {
              if (token === shownToken && !destroyed) attempt();
            }, 2000);
            return;
          }
          qtext.textContent = errorText(e);
          hooks.onError(errorText(e));
        },
      );
    };
    attempt();
  }

  function moveTo(index: number): void {
    if (finished || destroyed) return;
    const target = clampIndex(index);
    if (target === current) {
      // Already there (the current number tapped, or the first unanswered
      // asked for): back to its question, and its subject's palette.
      showPanel(panelOf[current]);
      setRoving(current);
      bringQuestionIntoView();
      return;
    }
    flushTyped();
    current = target;
    if (current === ackedCurrent) store.remove(currentKey);
    else store.set(currentKey, String(current));
    showQuestion();
    bringQuestionIntoView();
    if (!timedUp) sendGoto();
  }

  prevBtn.addEventListener("click", () => moveTo(current - 1));
  nextBtn.addEventListener("click", () => moveTo(current + 1));

  // ---- submission ----
  // Unanswered questions by subject, in the palette's order of subjects.
  function unansweredBySubject(): { subject: string; count: number }[] {
    const counts = subjects.map((subject) => ({ subject, count: 0 }));
    questions.forEach((q, i) => {
      if (!isAnswered(q)) counts[panelOf[i]].count += 1;
    });
    return counts.filter((c) => c.count > 0);
  }

  function closeDialog(): void {
    dialogTime = null;
    if (!dialog) return;
    const remove = dialog;
    dialog = null;
    remove();
    if (!timedUp && !finished) submitBtn.focus();
  }

  // The submit box: what is left unanswered, a way to the first of it, and
  // keeping going as the main choice; submitting is one tap away.
  function openDialog(): void {
    if (dialog || timedUp || submitting || finished) return;
    const left = unansweredBySubject();
    const k = left.reduce((n, c) => n + c.count, 0);
    const firstOpen = questions.findIndex((q) => !isAnswered(q));
    const box = el("dialog", undefined, "vx-dialog");
    const titleId = `vx-submit-title-${sid}`;
    const msgId = `vx-submit-msg-${sid}`;
    box.setAttribute("aria-labelledby", titleId);
    box.setAttribute("aria-describedby", msgId);
    const title = el("h2", "Submit your exam?", "vx-dialog-title");
    title.id = titleId;
    const msg = el("div", undefined, "vx-dialog-text");
    msg.id = msgId;
    msg.appendChild(
      el(
        "p",
        k > 0 ? `You have ${k} unanswered question${k === 1 ? "" : "s"}.` : "You have answered every question.",
      ),
    );
    if (k > 0 && subjects.length > 1) {
      const list = el("ul", undefined, "vx-dialog-counts");
      left.forEach((c) => list.appendChild(el("li", `${c.subject}: ${c.count}`)));
      msg.appendChild(list);
    }
    // The box may cover the bar (a phone, the offline line): it says the time left itself.
    const leftLine = el("p", "", "vx-dialog-time");
    dialogTime = leftLine;
    showDialogTime();
    msg.appendChild(leftLine);
    if (offline) msg.appendChild(el("p", offlineSubmitText(), "vx-dialog-offline"));
    const row = el("div", undefined, "vx-dialog-buttons");
    const stay = el("button", "Keep going", "vx-btn vx-btn-primary");
    stay.type = "button";
    const go = el("button", "Submit now", "vx-btn");
    go.type = "button";
    // In reading order: the main choice first, submitting last.
    const buttons: HTMLButtonElement[] = [stay];
    if (firstOpen >= 0) {
      const toFirst = el("button", "Go to first unanswered", "vx-btn");
      toFirst.type = "button";
      toFirst.addEventListener("click", () => {
        closeDialog();
        const here = firstOpen === current;
        moveTo(firstOpen);
        if (here) {
          qnote.textContent = FIRST_UNANSWERED_HERE;
          qnote.hidden = false;
        }
      });
      buttons.push(toFirst);
    }
    buttons.push(go);
    row.append(...buttons);
    box.append(title, msg, row);
    dialog = showModalBox(wrap, box, buttons, closeDialog);
    stay.addEventListener("click", () => closeDialog());
    go.addEventListener("click", () => {
      closeDialog();
      void submitNow();
    });
    stay.focus();
  }

  // While a submission waits for the centre: what to do meanwhile, once
  // the centre was found out of reach (until the result comes).
  // Time up says the same once the centre was out of reach.
  function updateSubmitting(): void {
    if (submitting && offline) submitWaited = true;
    if (timedUp && (offline || chainState === "retrying")) timeUpWaited = true;
    const show = submitting && submitWaited && !finished;
    // Time up that waits for the centre is a submission waiting too: the
    // same small bar, with no Submit.
    bar.classList.toggle("vx-bar-submitting", (submitting || (timedUp && timeUpWaited)) && !finished);
    submittingNote.textContent = show ? SUBMITTING_OFFLINE_TEXT : "";
    submittingNote.hidden = !show;
    timeUpWhat.textContent = timedUp && timeUpWaited ? SUBMITTING_OFFLINE_TEXT : TIME_UP_TEXT;
    updateSave();
  }

  async function submitNow(): Promise<void> {
    if (submitting || finished || destroyed) return;
    submitting = true;
    submitWaited = false;
    tick();
    updateSubmitting();
    setLocked(true);
    flushTyped();
    resendHeld();
    let view: SessionView | null = null;
    void chain.push(async () => {
      // An answer kept back by a refusal would be lost with the submission.
      if (pending.size > 0) throw new Error("Some answers are not saved yet. Try again in a moment.");
      view = await backend.submit(sid);
    });
    await chain.drain();
    if (destroyed) return;
    if (view) {
      finish(view);
    } else {
      submitting = false;
      updateSubmitting();
      if (!timedUp) setLocked(false);
      tick();
    }
  }

  function finish(view: SessionView): void {
    if (finished) return;
    finished = true;
    clearStorage();
    clearInterval(ticker);
    hooks.onFinished(view);
  }

  submitBtn.addEventListener("click", () => openDialog());

  // ---- keyboard ----
  function onKey(e: KeyboardEvent): void {
    if (destroyed || dialog || timedUp || submitting || finished || e.defaultPrevented) return;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target as HTMLElement | null;
    if (t && (t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable)) return;
    if (t && t.tagName === "INPUT" && (t as HTMLInputElement).type !== "radio") return;
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      e.preventDefault();
      moveTo(current + (e.key === "ArrowLeft" ? -1 : 1));
      return;
    }
    const idx = OPTION_LETTERS.indexOf(e.key.toUpperCase());
    if (e.key.length === 1 && idx >= 0) {
      const radio = qanswer.querySelector<HTMLInputElement>(`input[type="radio"][value="${idx}"]`);
      if (radio) {
        e.preventDefault();
        chooseOption(idx);
        radio.focus();
      }
    }
  }
  document.addEventListener("keydown", onKey);

  // ---- save indicator ----
  type SaveState = ChainState | "refused" | "kept";
  const SAVE_TEXTS: Record<SaveState, string> = {
    saved: "All answers saved",
    saving: "Saving…",
    retrying: "Not saved yet — retrying…",
    refused: "Last answer not saved",
    kept: keptText(),
  };
  // Typed text waiting for its pause counts as being saved; an answer kept
  // back after a refusal as not saved yet.
  function updateSave(): void {
    let s: SaveState = chainState;
    if (s === "saved") {
      if (typedTimer !== null) s = "saving";
      else if (pending.size > 0) s = "retrying";
      else if (refusedLast) s = "refused";
    }
    // A submission waiting for the centre: the answers wait with it, kept
    // here; so do answers given while the centre cannot be reached (a
    // centre that answers with a failure is another matter: not saved).
    if (s === "retrying" && (offline || (submitting && submitWaited) || (timedUp && timeUpWaited))) s = "kept";
    saveStatus.textContent = SAVE_TEXTS[s];
    saveStatus.dataset.state = s;
  }
  chain.onChange((s) => {
    chainState = s;
    updateSave();
    // A submission whose request got no reply waits for the centre as well,
    // and so do the answers that time up sends.
    if (s === "retrying" && ((submitting && !submitWaited) || (timedUp && !timeUpWaited))) {
      if (submitting) submitWaited = true;
      updateSubmitting();
    }
  });

  showQuestion();
  tick();

  return {
    head,
    tools,
    setOffline(now: boolean): void {
      if (destroyed || offline === now) return;
      offline = now;
      updateSubmitting();
    },
    setRemaining(sec: number | null): void {
      if (destroyed || finished) return;
      applyRemaining(sec);
      chain.retryNow();
      if (!timedUp) resendHeld();
    },
    drain(): Promise<void> {
      flushTyped();
      return chain.drain();
    },
    destroy(): void {
      if (destroyed) return;
      destroyed = true;
      clearInterval(ticker);
      if (typedTimer !== null) clearTimeout(typedTimer);
      if (barObserver) barObserver.disconnect();
      stopFormulasLate();
      chain.stop();
      document.removeEventListener("keydown", onKey);
    },
  };
}
