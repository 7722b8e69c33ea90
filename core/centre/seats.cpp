#include "centre/seats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "centre/pins.hpp"
#include "cloud/operations.hpp"
#include "db/packs.hpp"
#include "db/seats.hpp"
#include "db/sessions.hpp"
#include "exam/session.hpp"
#include "exam/submit.hpp"
#include "records/json_form.hpp"
#include "runtime/oneshot.hpp"
#include "state/app.hpp"
#include "state/pin_hashing.hpp"
#include "sync/check_in.hpp"
#include "usage/usage_log.hpp"

namespace vellix::centre {

namespace {

constexpr char kTarget[] = "vellix_core::centre";

// A PIN drawn and its hash being made on the hashing pool.
struct PinAhead {
  std::string pin;
  OneShotReceiver<std::string> hash;
};

awaitable<void> hash_into(std::string pin, OneShotSender<std::string> out) {
  try {
    std::string hash = co_await hash_pin_async(Secret(std::move(pin)));
    out.send(std::move(hash));
  } catch (...) {
    out.fail(std::current_exception());
  }
}

// Draws a PIN now and starts hashing it as a task of its own on `ex`.
PinAhead start_pin(const asio::any_io_executor& ex, Random& rng) {
  std::string pin = new_pin(rng);
  auto [sender, receiver] = oneshot<std::string>("PIN hashing ended without a hash");
  asio::co_spawn(ex, hash_into(pin, std::move(sender)), asio::detached);
  return PinAhead{std::move(pin), std::move(receiver)};
}

}  // namespace

awaitable<std::vector<records::SeatView>> list_seats(std::shared_ptr<App> app) {
  std::vector<db::Seat> rows = co_await db::all_seats(app->db);
  db::PracticeCounts counts = co_await db::seat_practice_counts(app->db);
  std::vector<records::SeatView> views;
  views.reserve(rows.size());
  for (const db::Seat& row : rows) {
    std::optional<records::PracticeCounts> figures;
    if (auto it = counts.find(row.id); it != counts.end()) {
      figures =
          records::PracticeCounts{.count = it->second.count, .latestStartedAt = it->second.lastStartedAt};
    }
    views.push_back(records::seat_view(row, figures));
  }
  co_return views;
}

std::vector<records::NewOwner> seat_assign_rows(const std::vector<records::NewOwner>& rows) {
  std::vector<records::NewOwner> out;
  out.reserve(rows.size());
  for (const records::NewOwner& row : rows) {
    records::NewOwner sent;
    sent.seatId = row.seatId;
    sent.fullName = std::string(trim_unicode(row.fullName));
    sent.username = to_lower_unicode(trim_unicode(row.username));
    if (row.className && !trim_unicode(*row.className).empty()) sent.className = row.className;
    out.push_back(std::move(sent));
  }
  return out;
}

std::optional<std::string> repeated_username(const std::vector<records::NewOwner>& sent) {
  std::set<std::string_view> seen;
  for (const records::NewOwner& row : sent) {
    if (!seen.insert(row.username).second) return row.username;
  }
  return std::nullopt;
}

std::optional<std::string> repeated_seat(const std::vector<records::NewOwner>& sent) {
  std::set<std::string_view> seen;
  for (const records::NewOwner& row : sent) {
    if (!seen.insert(row.seatId).second) return row.seatId;
  }
  return std::nullopt;
}

std::vector<records::SeatDto> first_of_each_seat(std::vector<records::SeatDto> reply) {
  std::set<std::string> seen;
  std::vector<records::SeatDto> kept;
  kept.reserve(reply.size());
  for (records::SeatDto& dto : reply) {
    if (!seen.insert(dto.id).second) {
      log::warn(kTarget, "seat assignment: seat {} named again in the reply, ignored", dto.id);
      continue;
    }
    kept.push_back(std::move(dto));
  }
  return kept;
}

awaitable<TenureEnded> end_seat_learners(std::shared_ptr<App> app, std::string seat_id,
                                         std::optional<db::Tenure> tenure, EndReasons why) {
  TenureEnded ended;
  std::optional<std::int64_t> era;
  if (tenure) era = tenure->era;
  // The seat marked first: a start that has not passed its last check yet
  // (also one waiting for the start lock) is refused from now on, and one
  // already past it has stored its exam once the start lock is had, and is
  // found below. So what is found is what is ended, and her learners are
  // told the reason that fits it.
  struct Ending {
    App& app;
    const std::string& seat;
    Ending(App& a, const std::string& s) : app(a), seat(s) { app.begin_ending_seat(seat); }
    ~Ending() { app.end_ending_seat(seat); }
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
  };
  const Ending marked(*app, seat_id);
  KeyedAsyncMutex::Guard starts =
      co_await app->start_locks.lock(start_lock_key(exam::kLearnSurface, seat_id));
  std::optional<db::Session> running =
      co_await db::active_session(app->db, exam::kLearnSurface, seat_id, tenure);
  {
    // As a PIN change does: a sign-in already past its PIN check has its
    // token by now and loses it here.
    KeyedAsyncMutex::Guard held = co_await app->pin_locks.lock(seat_id);
    ended.signIns = app->drop_seat_learners(seat_id, running ? why.sitting : why.otherwise, era);
  }
  std::set<std::string> tried;
  while (running && tried.insert(running->id).second) {
    try {
      co_await exam::submit_session(app, running->id, true);
      ++ended.exams;
    } catch (const std::exception& e) {
      log::warn(kTarget, "seat {}: exam {} not submitted: {}", seat_id, running->id, e.what());
    }
    running = co_await db::active_session(app->db, exam::kLearnSurface, seat_id, tenure);
  }
  co_return ended;
}

awaitable<void> settle_old_owner(std::shared_ptr<App> app, db::Handover handover) {
  // Her learners hear that the seat went to another student only when it
  // did; a seat left empty ends their sign-ins without a reason.
  std::optional<App::SignInEnded> why;
  if (handover.newUsername) {
    why = App::SignInEnded::seat_given;
    app->note_seat_given_away(handover.oldUsername, *handover.newUsername);
  } else {
    app->note_seat_owner(handover.oldUsername);
  }
  co_await end_seat_learners(std::move(app), std::move(handover.seatId), std::nullopt,
                             EndReasons{.sitting = why, .otherwise = why});
}

namespace {

// The seat ids the sent rows name, each once, in row order.
std::vector<std::string> named_seats(const std::vector<records::NewOwner>& sent) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const records::NewOwner& row : sent) {
    if (seen.insert(row.seatId).second) ids.push_back(row.seatId);
  }
  return ids;
}

// The named seats that have an owner now (each seat once, in row order):
// each of them is leaving its owner, whoever the row names, since the cloud
// may answer a new student under the same username.
awaitable<std::vector<db::Handover>> seats_with_owners(std::shared_ptr<App> app,
                                                       const std::vector<std::string>& named) {
  std::vector<db::Handover> leaving;
  for (const std::string& id : named) {
    std::optional<db::Seat> seat = co_await db::seat_by_id(app->db, id);
    if (!seat || !seat->username) continue;
    leaving.push_back(db::Handover{.seatId = seat->id,
                                   .number = seat->number,
                                   .oldUsername = *seat->username,
                                   .oldFullName = seat->fullName});
  }
  co_return leaving;
}

awaitable<std::int64_t> unsent_on_seats(db::Db db, std::vector<std::string> seat_ids) {
  std::unordered_map<std::string, std::int64_t> counts = co_await db::unsent_results_by_seat(db, seat_ids);
  std::int64_t total = 0;
  for (const auto& [seat, n] : counts) total += n;
  co_return total;
}

std::vector<std::string> seat_ids_of(const std::vector<db::Handover>& leaving) {
  std::vector<std::string> ids;
  ids.reserve(leaving.size());
  for (const db::Handover& h : leaving) ids.push_back(h.seatId);
  return ids;
}

// Refuses the assignment when a seat being given away holds a running
// learner exam (of anyone): the first such seat in the given order names
// who sits it. Each seat's start lock is taken for its look, after the
// seat was marked, so a start is either stored before the look or refused.
awaitable<void> refuse_while_sitting(std::shared_ptr<App> app, const std::vector<db::Handover>& leaving) {
  for (const db::Handover& h : leaving) {
    KeyedAsyncMutex::Guard starts =
        co_await app->start_locks.lock(start_lock_key(exam::kLearnSurface, h.seatId));
    std::optional<db::Session> running = co_await db::active_session(app->db, exam::kLearnSurface, h.seatId);
    if (!running) continue;
    std::string name = running->displayName.value_or("");
    if (trim_unicode(name).empty()) name = running->username.value_or(h.oldFullName.value_or(h.oldUsername));
    throw Error::format(kSittingAnExam, h.number, name);
  }
}

// Check-ins while the seats' finished results are unsent and the results of
// all seats fall (those of other seats may be older and go first); the
// first seat (in the given order) that still has any refuses the assignment.
// A reset that ended one of these check-ins is waited for at the door and
// said as such (kSignedOutMeanwhile), before anything is judged unsent.
awaitable<void> send_results_of(std::shared_ptr<App> app, const std::vector<db::Handover>& leaving,
                                std::uint64_t seen) {
  std::vector<std::string> ids = seat_ids_of(leaving);
  sync::UnsentCount all = [store = app->db] { return db::count_unsent_results(store); };
  sync::UnsentCount wanted = [store = app->db, ids] { return unsent_on_seats(store, ids); };
  sync::UnsentAfterCheckIns after =
      co_await sync::check_ins_while_unsent_falls(app, std::move(all), std::move(wanted));
  // The reset closes the door before it waits for the check-in lock, and
  // raises its count only once it holds the lock.
  { Door::Pass pass = co_await enter_unless_reset(app, seen); }
  if (after.left == 0) co_return;
  if (after.failure) log::warn(kTarget, "seat assignment: results not sent: {}", *after.failure);
  std::unordered_map<std::string, std::int64_t> left = co_await db::unsent_results_by_seat(app->db, ids);
  for (const db::Handover& h : leaving) {
    if (left.contains(h.seatId)) {
      throw Error::format(kResultsOfOldOwner, h.number, h.oldFullName.value_or(h.oldUsername));
    }
  }
}

awaitable<std::vector<records::SeatCredential>> store_given_seats(std::shared_ptr<App> app,
                                                                  std::vector<records::SeatDto> answered,
                                                                  std::vector<std::string> named,
                                                                  std::uint64_t seen, Random& rng) {
  // One PIN and one slip per seat, even when the reply names a seat twice.
  std::vector<records::SeatDto> reply = first_of_each_seat(std::move(answered));

  std::vector<db::Seat> stored;
  stored.reserve(reply.size());
  std::vector<std::string> written = named;
  for (const records::SeatDto& dto : reply) {
    stored.push_back(records::seat_row_from_dto(dto));
    written.push_back(dto.id);
  }
  {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    // A check-in whose request left before this stores none of these seats
    // from its (older) reply, whenever its store write runs.
    app->count_seat_writes(written);
    // Only now does a leaving owner's sign-in end, her PIN go and the
    // seat's era rise: the cloud has agreed and the seats are stored.
    std::vector<db::Handover> handed =
        co_await db::upsert_seats(app->db, std::move(stored), app->clock_ptr());
    for (const db::Handover& h : handed) co_await settle_old_owner(app, h);
  }

  // Seats are handled one after another in reply order; only the hash of
  // the next seat's PIN is already made while this seat is stored (one
  // hashing permit more, the rest stay free for learners signing in).
  auto ex = co_await asio::this_coro::executor;
  std::optional<PinAhead> ahead;
  if (!reply.empty()) ahead = start_pin(ex, rng);

  std::vector<records::SeatCredential> credentials;
  credentials.reserve(reply.size());
  for (std::size_t i = 0; i < reply.size(); ++i) {
    records::SeatDto& dto = reply[i];
    PinAhead current = std::move(*ahead);
    ahead.reset();
    if (i + 1 < reply.size()) ahead = start_pin(ex, rng);
    std::string hash = co_await current.hash.wait();
    std::string pin = std::move(current.pin);
    {
      Door::Pass pass = co_await enter_unless_reset(app, seen);
      const PinStored stored_pin = co_await replace_seat_pin(app, dto.id, std::move(hash));
      if (stored_pin != PinStored::stored) seat_vanished(*app, seen);

      nlohmann::json data = {
          {"username", dto.username ? nlohmann::json(*dto.username) : nlohmann::json(nullptr)}};
      try {
        std::string event_data = usage::usage_data(data);
        co_await usage::append_usage(app->db, std::string(usage::kSeatAssigned), dto.id,
                                     std::move(event_data), app->clock_ptr());
      } catch (const std::exception&) {
        // The assignment stands without its usage event.
      }
      try {
        std::string line = fmt::format("Seat {} given to {}.", dto.number, dto.fullName.value_or(""));
        co_await db::add_activity(app->db, std::move(line), app->clock_ptr());
      } catch (const std::exception&) {
        // Nor does it need its activity line.
      }
    }

    std::optional<db::Seat> seat = co_await db::seat_by_id(app->db, dto.id);
    if (!seat) seat_vanished(*app, seen);
    credentials.push_back(records::SeatCredential{.seat = records::seat_view(*seat),
                                                  .pin = Secret(std::move(pin)),
                                                  .websitePassword = std::move(dto.websitePassword),
                                                  .note = std::nullopt});
  }
  co_return credentials;
}

// The spelling request's store once Vellix has recorded it: the request
// alone, the owner columns left as a check-in may have just stored them,
// and only while the seat is still the student's it was asked for (`era`,
// read when the request began; none: the seat was not here then).
awaitable<db::SeatWrite> store_spelling(std::shared_ptr<App> app, std::string seat_id,
                                        std::string spelling_json, std::optional<std::int64_t> era,
                                        std::uint64_t seen) {
  Door::Pass pass = co_await enter_unless_reset(app, seen);
  // A check-in whose request left before this stores nothing of the seat
  // from its (older) reply.
  app->count_seat_writes({seat_id});
  co_return co_await db::set_seat_spelling_of_era(app->db, seat_id, std::move(spelling_json), era,
                                                  app->clock_ptr());
}

}  // namespace

awaitable<std::vector<records::SeatCredential>> assign_seats(std::shared_ptr<App> app,
                                                             std::vector<records::NewOwner> rows, Random& rng,
                                                             bool empty_only) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  if (!app->is_signed_in()) throw Error(sync::kNeedsPassword);
  std::vector<records::NewOwner> sent = seat_assign_rows(rows);
  // Two rows with one username: the second student could never sign in,
  // and her wrong PINs would lock the first one out.
  if (std::optional<std::string> twice = repeated_username(sent)) {
    throw Error::format("The username {} is in two rows.", *twice);
  }
  // Two rows with one seat: this computer and the cloud could keep
  // different students on it.
  if (std::optional<std::string> twice = repeated_seat(sent)) {
    std::string name = co_await seat_name(app, *twice);
    throw Error::format(kSeatInTwoRows, name);
  }

  // Every seat named is shut to its learners until this command ends,
  // whichever way (the marks come off with `shut`): no sign-in, no start,
  // no answer; and one give of a seat at a time. Marking raises the seats'
  // write counts, so a check-in already under way stores none of them. Only
  // then are their owners read, and nothing else changes before the cloud
  // has agreed: a seat whose owner sits an exam refuses the whole call, and
  // the owners' results reach the cloud under their seats before the seats
  // are another student's (a result goes up with its seat only).
  std::vector<std::string> named = named_seats(sent);
  App::SeatMarks shut = app->mark_seats_given(named);
  if (shut.refused_by()) co_await refuse_busy(app, shut);
  std::vector<db::Handover> leaving = co_await seats_with_owners(app, named);
  if (empty_only && !leaving.empty()) {
    // The caller listed these seats as empty: one given since is not taken
    // from its new owner.
    const db::Handover& h = leaving.front();
    auto row = std::find_if(sent.begin(), sent.end(), [&](const auto& r) { return r.seatId == h.seatId; });
    throw Error::format(kGivenSincePageOpened, h.number, h.oldFullName.value_or(h.oldUsername),
                        row->fullName);
  }
  if (!leaving.empty()) {
    co_await refuse_while_sitting(app, leaving);
    co_await send_results_of(app, leaving, seen);
  }
  cloud::CloudClient client = co_await cloud_client_unless_reset(app, seen);
  auto asking = cloud::assign_seat_owners(std::move(client), app->device_id, std::move(sent));
  std::vector<records::SeatDto> answered = co_await said_as_sent(std::move(asking));
  // From here on Vellix has recorded the give: a sign-out that ends it is
  // said so.
  // A store that fails says that Vellix has the seats all the same.
  auto storing = said_as_sent(store_given_seats(app, std::move(answered), std::move(named), seen, rng));
  co_return co_await stored_after_recording(std::move(storing), kGiveRecordedNotStored);
}

awaitable<records::SeatView> request_spelling_change(std::shared_ptr<App> app, std::string seat_id,
                                                     std::string new_name,
                                                     std::optional<std::string> reason) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  // One change to a seat at a time: no spelling request inside a give (it
  // would be filed against the student the seat is going to), and no give
  // while this runs.
  App::SeatMarks editing = co_await mark_seat_edited(app, seat_id);
  // Whose seat it is now: the request is kept here only while it still is.
  std::optional<std::int64_t> era;
  std::optional<std::int64_t> number;
  if (std::optional<db::Seat> seat = co_await db::seat_by_id(app->db, seat_id)) {
    era = seat->ownerEra;
    number = seat->number;
  }
  cloud::CloudClient client = co_await cloud_client_unless_reset(app, seen);
  std::string requested(trim_unicode(new_name));
  auto asking = cloud::request_seat_change(std::move(client), seat_id, "spelling", std::move(requested),
                                           std::move(reason));
  records::ChangeRequestDto request = co_await said_as_sent(std::move(asking));

  records::SpellingRequest spelling{.newName = request.requestedName.value_or(new_name),
                                    .status = std::move(request.status)};
  // From here on Vellix has recorded the request: a sign-out that ends
  // this is said so, and so is a store that fails.
  auto storing = said_as_sent(store_spelling(app, seat_id, json_form::to_text(spelling), era, seen));
  const db::SeatWrite kept = co_await stored_after_recording(std::move(storing), kSpellingRecordedNotStored);
  if (kept == db::SeatWrite::no_seat) throw Error(kSeatNotFound);
  if (kept == db::SeatWrite::other_era) throw Error::format(kGivenAwayDuringSpelling, *number);
  auto reading = said_as_sent(read_seat_back(app, std::move(seat_id), seen));
  db::Seat again = co_await stored_after_recording(std::move(reading), kSpellingRecordedNotStored);
  co_return records::seat_view(again);
}

}  // namespace vellix::centre
