#include "sync/check_in.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "centre/seats.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/device.hpp"
#include "cloud/operations.hpp"
#include "db/packs.hpp"
#include "db/seats.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "records/centre.hpp"
#include "records/json_form.hpp"
#include "records/result.hpp"
#include "records/seat.hpp"
#include "state/app.hpp"

namespace vellix::sync {

namespace {

constexpr char kTarget[] = "vellix_core::sync";

// The variable `i` of the mutation and what it carries.
struct Outgoing {
  json_form::Value input;
  SentBatch sent;
};

// Builds the input on a blocking thread: the machine label may run
// `hostname`, and the uploads parse every session's stored JSON.
Outgoing build_input(const App& app, const std::vector<db::UsageRow>& usage,
                     const std::vector<db::Session>& sessions) {
  Outgoing out;
  json_form::Value device =
      cloud::device_input(app.device_key, app.device_id, cloud::machine_label(), app.version, app.clock());
  std::vector<json_form::Value> entries;
  entries.reserve(usage.size());
  for (const db::UsageRow& row : usage) {
    entries.push_back(records::usage_upload(row));
    out.sent.highest_seq = std::max(out.sent.highest_seq.value_or(row.seq), row.seq);
  }
  std::vector<json_form::Value> results;
  results.reserve(sessions.size());
  for (const db::Session& s : sessions) {
    try {
      results.push_back(records::result_upload(s));
      out.sent.sessions.insert(s.id);
    } catch (const std::exception& e) {
      log::warn(kTarget, "result {} not uploadable: {}", s.id, e.what());
    }
  }
  out.input = records::check_in_input(std::move(device), std::move(entries), std::move(results));
  return out;
}

bool is_unauthenticated(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& error) {
    const auto* cloud_error = error.find<cloud::CloudError>();
    return cloud_error && cloud_error->code() == cloud::kUnauthenticated;
  } catch (...) {
  }
  return false;
}

// One theory mark of a session as applied and stored.
struct Mark {
  std::string questionId;
  double score = 0;
  std::optional<std::string> reason;
  bool isCorrect = false;
};

struct SessionMarks {
  std::vector<Mark> marks;                               // in reply order
  std::vector<records::SubjectScoreDto> subject_scores;  // of the session's last mark
};

// The session's theoryJson: [[questionId, score, reason, isCorrect], ...].
std::string theory_json(const std::vector<Mark>& marks) {
  json_form::Value list = json_form::Value::array();
  for (const Mark& m : marks) {
    json_form::Value entry = json_form::Value::array();
    entry.push_back(m.questionId);
    entry.push_back(std::isfinite(m.score) ? json_form::Value(m.score) : json_form::Value(nullptr));
    entry.push_back(m.reason ? json_form::Value(*m.reason) : json_form::Value(nullptr));
    entry.push_back(m.isCorrect);
    list.push_back(std::move(entry));
  }
  return list.dump();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The marks applied to a stored result.
void mark_result(records::ResultView& result, const SessionMarks& given) {
  for (const Mark& m : given.marks) {
    for (records::Correction& c : result.corrections) {
      if (c.questionId != m.questionId) continue;
      c.score = m.score;
      c.reason = m.reason;
      c.status = m.isCorrect ? "correct" : "marked";
      break;
    }
  }
  result.theoryPending = 0;
  for (const records::Correction& c : result.corrections) {
    if (c.status == "waiting") ++result.theoryPending;
  }
  for (const records::SubjectScoreDto& s : given.subject_scores) {
    for (records::SubjectScore& line : result.bySubject) {
      if (line.name != s.subject) continue;
      line.score = round_score(s.score);
      break;
    }
  }
  result.total = 0;
  for (const records::SubjectScore& line : result.bySubject)
    result.total = saturating_add(result.total, line.score);
}

awaitable<void> apply_session_marks(std::shared_ptr<App> app, std::string session_id, SessionMarks given) {
  std::optional<db::Session> session = co_await db::get_session(app->db, session_id);
  if (!session) throw Error("Exam not found.");
  std::optional<records::ResultView> result = records::stored_result(session->resultJson);
  if (!result) co_return;
  mark_result(*result, given);
  std::string result_json = records::result_text(*result);
  std::string marks_json = theory_json(given.marks);
  co_await db::set_session_result(app->db, std::move(session_id), std::move(result_json),
                                  std::move(marks_json));
}

}  // namespace

std::int64_t round_score(double score) {
  if (std::isnan(score)) return 0;
  const double rounded = std::round(score);  // halves away from zero
  // 2^63 is the first double past the largest 64-bit integer.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::string check_in_summary_line(std::int64_t results, std::int64_t seats) {
  return fmt::format("Connected to Vellix: {} result{} sent, {} seat{} checked.", results,
                     results == 1 ? "" : "s", seats, seats == 1 ? "" : "s");
}

awaitable<CheckInSummary> run_check_in(std::shared_ptr<App> app) {
  AsyncMutex::Guard held = co_await app->check_in_lock.lock();
  // The token this run sends, read once: a refusal drops exactly the token
  // that was refused, never one a sign-in has put in its place since.
  std::optional<std::string> used = app->cloud_token();
  if (!used) throw Error(kNeedsPassword);
  std::string endpoint = co_await db::read_api_endpoint(app->db);
  cloud::CloudClient client =
      cloud::new_cloud_client(std::move(endpoint), Secret(*used), app->cloud_cancel());

  std::vector<db::UsageRow> usage = co_await db::unacked_usage(app->db, kCheckInUsageLimit);
  std::vector<db::Session> sessions = co_await db::unsent_sessions(app->db, kCheckInResultLimit);
  auto build = [app, usage = std::move(usage), sessions = std::move(sessions)] {
    return build_input(*app, usage, sessions);
  };
  Outgoing outgoing = co_await run_blocking(app->db.blocking_executor(), std::move(build));

  // The seats' write counts as the request leaves: a seat written after
  // this (a give, a spelling request) is not stored from this reply.
  outgoing.sent.seat_writes = app->seat_write_counts();
  std::exception_ptr failure;
  CheckInSummary summary;
  try {
    records::CheckInDto reply = co_await cloud::send_check_in(std::move(client), std::move(outgoing.input));
    summary = co_await apply_check_in_reply(app, std::move(reply), std::move(outgoing.sent));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_unauthenticated(failure)) {
      // Only the token in memory goes: the stored session is kept until the
      // user signs in again or the program restarts. A token a sign-in put
      // in its place meanwhile stays.
      app->drop_cloud_token_if(*used);
      throw Error(kNeedsPassword);
    }
    std::rethrow_exception(failure);
  }
  app->online = true;
  co_return summary;
}

awaitable<UnsentAfterCheckIns> check_ins_while_unsent_falls(std::shared_ptr<App> app, UnsentCount unsent,
                                                            UnsentCount wanted) {
  // Progress is measured on all unsent results; when only some are wanted,
  // both counts are read after each check-in.
  const bool apart = static_cast<bool>(wanted);
  if (!apart) wanted = unsent;
  UnsentAfterCheckIns after;
  after.left = co_await wanted();
  std::int64_t all = after.left;
  if (apart && after.left > 0) all = co_await unsent();
  while (after.left > 0) {
    std::optional<std::string> failure;
    try {
      co_await run_check_in(app);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    after.left = co_await wanted();
    if (after.left == 0) break;
    if (failure) {
      after.failure = std::move(failure);
      break;
    }
    const std::int64_t before = all;
    if (apart) {
      all = co_await unsent();
    } else {
      all = after.left;
    }
    if (all >= before) break;
  }
  co_return after;
}

awaitable<CheckInSummary> apply_check_in_reply(std::shared_ptr<App> app, records::CheckInDto reply,
                                               SentBatch sent) {
  CheckInSummary summary;
  const db::Db& db = app->db;

  // 1. First, so that a check-in whose later steps fail still counts.
  std::string now = format_rfc3339(app->clock().now());
  co_await db::set_setting(db, db::setting::kLastCheckInAt, std::move(now));

  // 2. The account.
  if (reply.student) {
    records::Me me = records::me_from_student(*reply.student);
    co_await db::set_json_setting(db, db::setting::kMe, std::move(me));
  }

  // 3. The centre and its seats.
  if (reply.centre) {
    records::CentreStored centre = records::centre_stored_from_dto(*reply.centre);
    co_await db::set_json_setting(db, db::setting::kCentre, std::move(centre));
    std::vector<db::Seat> seats;
    seats.reserve(reply.centre->seats.size());
    for (const records::SeatDto& seat : reply.centre->seats)
      seats.push_back(records::seat_row_from_dto(seat));
    summary.seatsUpdated = static_cast<std::int64_t>(seats.size());
    // Decided inside the writer job, seat by seat, never before it is
    // queued: a give or a spelling request raises a seat's count before it
    // queues its own write of the seat, so a write of theirs that runs
    // before this job has raised the count by then (and the seat is left
    // out), and one that runs after this job stores over it.
    auto left_out = std::make_shared<std::vector<std::string>>();
    db::SeatLeftOut leave_out = [app, counts = std::move(sent.seat_writes), left_out](const std::string& id) {
      if (!app->seat_written_since(counts, id)) return false;
      left_out->push_back(id);
      return true;
    };
    std::vector<db::Handover> handed =
        co_await db::upsert_seats(db, std::move(seats), app->clock_ptr(), std::move(leave_out));
    for (const std::string& id : *left_out) {
      log::info(kTarget, "check-in: seat {} was written since this check-in left; the next one brings it",
                id);
    }
    // Under the check-in lock, and perhaps inside a stop's closed door: no
    // door pass here. A result of the old owner that is still unsent goes
    // up later under its seat id alone, as every result does.
    for (const db::Handover& h : handed) co_await centre::settle_old_owner(app, h);
  }

  // 4. Result acknowledgements, of the sessions this check-in sent only.
  for (records::ResultAckDto& ack : reply.results) {
    ++summary.resultsSent;
    if (!sent.sessions.contains(ack.clientSessionId)) {
      log::warn(kTarget, "acknowledgement of result {}, which this check-in did not send: ignored",
                ack.clientSessionId);
      continue;
    }
    co_await db::set_uploaded(db, std::move(ack.clientSessionId), std::move(ack.serverSessionId),
                              app->clock_ptr());
  }

  // 5. The usage acknowledgement, never past what was sent.
  if (reply.usageAckSeq >= 1 && sent.highest_seq) {
    const std::int64_t upto = std::min(reply.usageAckSeq, *sent.highest_seq);
    co_await db::ack_usage(db, upto);
  }

  // 6. Results written elsewhere: a personal account's only.
  if (reply.kind == "personal") {
    std::vector<db::RemoteExamEntry> entries;
    for (const records::RemoteExam& exam : reply.otherResults) {
      try {
        entries.push_back(db::RemoteExamEntry{exam.id, exam.at, json_form::to_text(exam)});
      } catch (const std::exception& e) {
        log::debug(kTarget, "result {} written elsewhere: {}", exam.id, e.what());
      }
    }
    if (!entries.empty()) co_await db::upsert_remote_exams(db, std::move(entries), app->clock_ptr());
  }

  // 7. Theory marks, grouped by session (in the order each session first
  // appears); the subject scores of a session's last mark decide.
  std::vector<std::string> order;
  std::map<std::string, SessionMarks> by_session;
  for (records::TheoryMarkDto& mark : reply.theoryMarks) {
    auto [it, added] = by_session.try_emplace(mark.clientSessionId);
    if (added) order.push_back(mark.clientSessionId);
    it->second.marks.push_back(
        Mark{std::move(mark.questionId), mark.score, std::move(mark.reason), mark.isCorrect});
    it->second.subject_scores = std::move(mark.subjectScores);
  }
  summary.theoryMarked = static_cast<std::int64_t>(order.size());
  for (const std::string& id : order) {
    try {
      co_await apply_session_marks(app, id, std::move(by_session[id]));
    } catch (const std::exception& e) {
      log::warn(kTarget, "theory marks for {}: {}", id, e.what());
    }
  }

  // 8. The catalogue.
  std::vector<db::CatalogueEntry> catalogue = records::catalogue_entries(reply.packs);
  co_await db::save_catalogue(db, std::move(catalogue));

  // 9. Downloaded packs with a newer catalogue version.
  std::vector<db::Pack> packs = co_await db::all_packs(db);
  for (const db::Pack& p : packs) {
    if (p.downloadedAt && p.latestVersion && *p.latestVersion != p.version) ++summary.packsWithUpdates;
  }

  // 10. The summary line; its failure changes nothing of the above.
  std::string line = check_in_summary_line(summary.resultsSent, summary.seatsUpdated);
  try {
    co_await db::add_activity(db, std::move(line), app->clock_ptr());
  } catch (const std::exception& e) {
    log::debug(kTarget, "check-in summary line: {}", e.what());
  }
  co_return summary;
}

}  // namespace vellix::sync
