// JSON forms exchanged with the centre computer's learner API (and, later,
// the desktop interface's commands). Member names are the wire names.

export type ExamKind = "jamb" | "waec" | "ai";

export type SessionStatus = "in_progress" | "submitted" | "auto_submitted";

export interface ExamConfig {
  surface: string; // "learn" or "me"
  exam: ExamKind;
  subjects: string[];
  year: string | null;
  withTheory: boolean;
}

export type QuestionKind = "obj" | "theory";

export interface QuestionRef {
  id: string;
  subject: string;
  kind: QuestionKind;
}

export interface SubjectScore {
  name: string;
  right: number;
  total: number;
  score: number;
}

export type CorrectionStatus = "correct" | "incorrect" | "unanswered" | "waiting" | "marked";

export interface Correction {
  questionId: string;
  subject: string;
  kind: QuestionKind;
  text: string;
  options: string[];
  imageUrl?: string | null;
  answer?: number | null;
  explanation?: string | null;
  userAnswer?: number | null;
  typed?: string | null;
  status: CorrectionStatus;
  score?: number | null;
  reason?: string | null;
}

export interface ResultView {
  bySubject: SubjectScore[];
  total: number;
  outOf: number;
  correct: number;
  wrong: number;
  unanswered: number;
  theoryPending: number;
  corrections: Correction[];
}

export interface SessionView {
  id: string;
  config: ExamConfig;
  questions: QuestionRef[];
  answers: Record<string, number>;
  typed: Record<string, string>;
  current: number;
  startedAt: string;
  durationSec: number;
  remainingSec: number | null;
  status: SessionStatus;
  submittedAt: string | null;
  result: ResultView | null;
  displayName: string;
  username: string;
  seatId: string | null;
  correctionsNeedInternet: boolean;
  /** Whether any question's text or option holds a formula (absent from older programs). */
  hasFormula?: boolean;
}

export interface QuestionView {
  id: string;
  subject: string;
  kind: QuestionKind;
  text: string;
  options: string[];
  imageUrl: string | null;
}

export interface PastSubject {
  name: string;
  score: number;
  right: number;
  total: number;
}

export interface PastResult {
  id: string;
  at: string;
  exam: ExamKind;
  year: string | null;
  subjects: PastSubject[];
  total: number;
  outOf: number;
  minutes: number;
  username: string;
  displayName: string;
  seatId: string | null;
  uploaded: boolean;
  theoryPending: number;
  origin: string;
  /** The seat's owner era the exam was sat in (0 for the desktop's own). */
  ownerEra: number;
}

export interface AnswerReply {
  ok?: boolean;
  remainingSec: number | null;
  timeUp: boolean;
}

export interface Heartbeat {
  ok?: boolean;
  remainingSec: number | null;
  serverTime: string;
  sessionId: string | null;
}

export interface Catalogue {
  aiExamYear: string;
  subjects: Record<string, string[]>;
  years: Record<string, string[]>;
}

export interface SeatOwner {
  fullName: string;
  username: string;
  className?: string | null;
  assignedAt: string;
  assignedBy: string;
  studentId: string;
}

export interface SpellingRequest {
  newName: string;
  status: string;
}

export interface SeatView {
  id: string;
  number: number;
  owner?: SeatOwner | null;
  lastPracticeAt?: string | null;
  practices: number;
  spellingRequest?: SpellingRequest | null;
  pinSet: boolean;
  pinLockedUntil?: string | null;
  /** Raised each time the seat passes to another student. */
  ownerEra: number;
}

export interface LearnerProfile {
  centreName: string;
  recent: PastResult[];
  seat: SeatView;
}

export interface Health {
  centreName: string | null;
  mode: string;
  ok: boolean;
  serverTime: string;
  version: string;
}

/** Error body of every refused API request. */
export interface ApiErrorBody {
  code: string;
  error: string;
}
