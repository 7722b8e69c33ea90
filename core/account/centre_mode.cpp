#include "account/centre_mode.hpp"

#include "account/reset.hpp"
#include "base/error.hpp"
#include "cloud/operations.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "db/statement_util.hpp"
#include "exam/pack_use.hpp"
#include "exam/session.hpp"
#include "records/centre.hpp"
#include "state/app.hpp"
#include "sync/cloud_session.hpp"

namespace vellix::account {

namespace {

// Whether the desktop's own exam runs, or is being started: no page of a
// centre could resume it. Asked inside the writer job that writes the mode,
// and a desktop start asks for the mode in a writer job of its own before it
// changes anything, so of the two one is refused and never both go through.
bool desktop_exam_here(db::Connection& conn, const exam::PackStarts& starts) {
  if (starts.start_of(exam::kDesktopSurface)) return true;
  auto stmt = conn.prepare("SELECT 1 FROM Session WHERE surface = ?1 AND status = 'in_progress' LIMIT 1");
  stmt->bind(1, exam::kDesktopSurface);
  return stmt->executeStep();
}

// Whether a learner's start is under way, or, while the computer is a
// centre, learners sit exams here that the Room can still end (a learner's
// exam left from an earlier centre holds nothing). Asked inside the writer
// job that writes mode "personal", and a learner start asks for the mode in
// a writer job of its own before it changes anything, so of the two one is
// refused and never both go through. The same exams hold their packs in
// centre mode (exam/pack_use.hpp), which no longer holds them once the mode
// is "personal".
bool learner_exams_here(db::Connection& conn, const exam::PackStarts& starts) {
  if (starts.start_of(exam::kLearnSurface)) return true;
  if (db::read_setting(conn, db::setting::kMode) != kCentreMode) return false;
  auto stmt = conn.prepare(
      "SELECT 1 FROM Session WHERE surface = ?1 AND status = 'in_progress' AND seatId IS NOT NULL LIMIT 1");
  stmt->bind(1, exam::kLearnSurface);
  return stmt->executeStep();
}

// Keeps a sign-in's session and writes `mode`, inside one pass of App's
// door, once `may_enter` has not refused: one writer job runs `may_enter`
// first (it throws to refuse) and then writes `mode`, `cloudToken` and `me`
// in one transaction; App's token is replaced only once that job has
// succeeded. A refusal (or a failing write) so keeps nothing: the token,
// `me` and the mode stay as they were.
template <class MayEnter>
awaitable<void> keep_session_in_mode(std::shared_ptr<App> app, std::uint64_t seen,
                                     sync::SessionToKeep session, std::string_view mode, MayEnter may_enter) {
  Door::Pass pass = co_await enter_unless_reset(app, seen);
  // The stored forms only: the clear token stays here.
  auto job = [stored = sync::SessionToKeep{Secret(), session.sealed, session.me}, mode = std::string(mode),
              may_enter = std::move(may_enter)](db::Connection& conn) {
    may_enter(conn);
    db::in_transaction(conn, [&] {
      db::write_setting(conn, db::setting::kMode, mode);
      sync::write_session(conn, stored);
    });
  };
  co_await app->db.write(std::move(job));
  app->set_cloud_token(session.token.expose());
}

// The account's centre fetched and, when there is one, stored; when it names
// this computer, a check-in. Gives the value setupDone is to take.
awaitable<std::string> fetch_centre_here(std::shared_ptr<App> app, std::uint64_t seen) {
  cloud::CloudClient client = co_await cloud_client_unless_reset(app, seen);
  std::optional<records::CentreDto> centre = co_await cloud::fetch_centre(std::move(client));
  if (!centre) co_return std::string(db::setting::kFlagOff);
  records::CentreStored stored = records::centre_stored_from_dto(*centre);
  {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    co_await db::set_json_setting(app->db, db::setting::kCentre, std::move(stored));
  }
  const bool this_computer = centre->device && centre->device->deviceId == app->device_id;
  if (!this_computer) co_return std::string(db::setting::kFlagOff);
  co_await check_in_unless_reset(app, seen);
  co_return std::string(db::setting::kFlagOn);
}

}  // namespace

awaitable<AppStatus> enter_centre_mode(std::shared_ptr<App> app, std::uint64_t seen,
                                       sync::SessionToKeep session, BlockingExecutor blocking) {
  auto no_desktop_exam = [starts = app->pack_starts](db::Connection& conn) {
    if (desktop_exam_here(conn, *starts)) throw Error(kFinishExamFirst);
  };
  co_await keep_session_in_mode(app, seen, std::move(session), kCentreMode, std::move(no_desktop_exam));
  std::string setup_done = co_await fetch_centre_here(app, seen);
  {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    co_await db::set_setting(app->db, db::setting::kSetupDone, std::move(setup_done));
  }
  co_return co_await build_status(std::move(app), blocking);
}

awaitable<void> refuse_while_desktop_exam(std::shared_ptr<App> app) {
  // The marks first: they need no store read.
  if (app->pack_starts->start_of(exam::kDesktopSurface)) throw Error(kFinishExamFirst);
  std::optional<db::Session> running =
      co_await db::active_session(app->db, exam::kDesktopSurface, std::nullopt);
  if (running) throw Error(kFinishExamFirst);
}

awaitable<void> refuse_while_learner_exams(std::shared_ptr<App> app) {
  // The marks first: they need no store read.
  if (app->pack_starts->start_of(exam::kLearnSurface)) throw Error(kEndLearnersExamsFirst);
  auto ask = [starts = app->pack_starts](db::Connection& conn) { return learner_exams_here(conn, *starts); };
  const bool here = co_await app->db.read(std::move(ask));
  if (here) throw Error(kEndLearnersExamsFirst);
}

awaitable<void> enter_personal_mode(std::shared_ptr<App> app, std::uint64_t seen, sync::SessionToKeep session) {
  auto no_learner_exams = [starts = app->pack_starts](db::Connection& conn) {
    if (learner_exams_here(conn, *starts)) throw Error(kEndLearnersExamsFirst);
  };
  co_await keep_session_in_mode(std::move(app), seen, std::move(session), kPersonalMode,
                                std::move(no_learner_exams));
}

awaitable<AppStatus> switch_to_centre_mode(std::shared_ptr<App> app, std::uint64_t seen,
                                           BlockingExecutor blocking) {
  // Asked first, so that an exam running offline is what the refusal says.
  co_await refuse_while_desktop_exam(app);

  std::string setup_done = co_await fetch_centre_here(app, seen);
  {
    // The mode changes last, together with setupDone, and only while no
    // exam of the desktop runs or is being started (one may have begun
    // during the calls).
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    auto job = [setup_done = std::move(setup_done), starts = app->pack_starts](db::Connection& conn) {
      if (desktop_exam_here(conn, *starts)) throw Error(kFinishExamFirst);
      db::in_transaction(conn, [&] {
        db::write_setting(conn, db::setting::kMode, std::string(kCentreMode));
        db::write_setting(conn, db::setting::kSetupDone, setup_done);
      });
    };
    co_await app->db.write(std::move(job));
  }
  co_return co_await build_status(std::move(app), blocking);
}

}  // namespace vellix::account
