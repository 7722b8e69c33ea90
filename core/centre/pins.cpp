#include "centre/pins.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/error.hpp"
#include "centre/seats.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/operations.hpp"
#include "db/seats.hpp"
#include "db/statement_util.hpp"
#include "runtime/keyed_mutex.hpp"
#include "state/app.hpp"
#include "state/pin_hashing.hpp"
#include "usage/usage_log.hpp"

#ifndef VELLIX_LEARNER_WEBSITE_HOST
#error "VELLIX_LEARNER_WEBSITE_HOST comes from the build (core/CMakeLists.txt)"
#endif

namespace vellix::centre {

std::string_view learner_website_host() { return VELLIX_LEARNER_WEBSITE_HOST; }

void seat_vanished(const App& app, std::uint64_t seen) {
  if (app.reset_count() != seen) throw ResetCameBetween();
  throw Error(kSeatVanished);
}

awaitable<std::string> seat_name(std::shared_ptr<App> app, std::string seat_id) {
  std::optional<db::Seat> seat = co_await db::seat_by_id(app->db, seat_id);
  if (!seat) co_return seat_id;
  co_return std::to_string(seat->number);
}

awaitable<void> refuse_busy(std::shared_ptr<App> app, const App::SeatMarks& refused) {
  std::string name = co_await seat_name(app, *refused.refused_by());
  if (refused.refused_because() == App::SeatBusy::being_edited) throw Error::format(kSeatBeingEdited, name);
  throw Error::format(kBeingGivenAlready, name);
}

awaitable<App::SeatMarks> mark_seat_edited(std::shared_ptr<App> app, const std::string& seat_id) {
  App::SeatMarks edited = app->mark_seat_edited(seat_id);
  if (edited.refused_by()) co_await refuse_busy(app, edited);
  co_return edited;
}

std::string account_claimed_note() {
  return fmt::format(
      "The PIN is reset. This student has already chosen their own website password, so only the PIN "
      "changed. "
      "They can reset it on {}.",
      learner_website_host());
}

bool is_patterned_pin(std::string_view pin) {
  if (pin.size() < 2) return false;
  bool same = true, up = true, down = true;
  for (std::size_t i = 1; i < pin.size(); ++i) {
    const int step = static_cast<unsigned char>(pin[i]) - static_cast<unsigned char>(pin[i - 1]);
    same = same && step == 0;
    up = up && step == 1;
    down = down && step == -1;
  }
  return same || up || down;
}

std::string new_pin(Random& rng) {
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    rng.fill(b);
    const std::uint32_t n = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    std::string pin = fmt::format("{:04}", n % 10000);
    if (!is_patterned_pin(pin)) return pin;
  }
}

namespace {

// The statement of save_seat_pin, on the writer's connection; whether the
// seat exists.
bool update_seat_pin(db::Connection& conn, const std::string& seat_id, const std::optional<std::string>& hash,
                     const Clock& clock) {
  const std::string now = format_store_time(clock.now());
  auto stmt = conn.prepare(
      "UPDATE Seat SET pinHash = ?2, pinFails = 0, pinLockedUntil = NULL, updatedAt = ?3 WHERE id = ?1");
  auto& q = *stmt;
  q.bind(1, seat_id);
  db::bind_opt(q, 2, hash);
  q.bind(3, now);
  return q.exec() > 0;
}

}  // namespace

awaitable<bool> save_seat_pin(db::Db db, std::string seat_id, std::optional<std::string> hash,
                              ClockPtr clock) {
  auto job = [seat_id = std::move(seat_id), hash = std::move(hash), clock = std::move(clock)](
                 db::Connection& conn) { return update_seat_pin(conn, seat_id, hash, *clock); };
  co_return co_await db.write(std::move(job));
}

awaitable<PinStored> replace_seat_pin(std::shared_ptr<App> app, std::string seat_id, std::string hash,
                                      std::optional<std::int64_t> era, std::optional<App::SignInEnded> why) {
  KeyedAsyncMutex::Guard held = co_await app->pin_locks.lock(seat_id);
  auto job = [seat_id, hash = std::optional<std::string>(std::move(hash)), era,
              clock = app->clock_ptr()](db::Connection& conn) {
    if (era) {
      auto stmt = conn.prepare("SELECT ownerEra FROM Seat WHERE id = ?1");
      stmt->bind(1, seat_id);
      if (!stmt->executeStep()) return PinStored::no_seat;
      if (stmt->getColumn(0).getInt64() != *era) return PinStored::other_era;
    }
    return update_seat_pin(conn, seat_id, hash, *clock) ? PinStored::stored : PinStored::no_seat;
  };
  const PinStored stored = co_await app->db.write(std::move(job));
  if (stored == PinStored::stored) app->drop_seat_learners(seat_id, why);
  co_return stored;
}

namespace {

// The website-password step of a reset that asked for one: the password, or
// the note that says why there is none.
struct WebsiteOutcome {
  std::optional<Secret> password;
  std::optional<std::string> note;
  bool asked = false;  // the request went to Vellix (or may have)
};

awaitable<WebsiteOutcome> new_website_password_for(std::shared_ptr<App> app, std::string seat_id,
                                                   std::uint64_t seen) {
  WebsiteOutcome out;
  if (!app->online || !app->is_signed_in()) {
    out.note = kNoteNeedsInternet;
    co_return out;
  }
  try {
    cloud::CloudClient client = co_await cloud_client_unless_reset(app, seen);
    records::SeatDto seat = co_await cloud::new_website_password(std::move(client), std::move(seat_id));
    out.password = std::move(seat.websitePassword);
    out.asked = true;
  } catch (const Error& e) {
    const cloud::CloudError* cloud_error = e.find<cloud::CloudError>();
    // Vellix answered, or a sign-out cut the call short once it had left.
    out.asked = cloud_error || e.find<cloud::EndedUnderWay>();
    if (cloud_error && cloud_error->code() == "ACCOUNT_CLAIMED") {
      out.note = account_claimed_note();
    } else {
      out.note = fmt::format(kNotePasswordFailed, cloud_error ? cloud_error->message() : e.display());
    }
  } catch (const std::exception& e) {
    out.note = fmt::format(kNotePasswordFailed, e.what());
  }
  co_return out;
}

}  // namespace

awaitable<db::Seat> read_seat_back(std::shared_ptr<App> app, std::string seat_id, std::uint64_t seen) {
  std::optional<db::Seat> again;
  {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    again = co_await db::seat_by_id(app->db, seat_id);
  }
  if (!again) seat_vanished(*app, seen);
  co_return std::move(*again);
}

awaitable<records::SeatCredential> reset_seat_pin(std::shared_ptr<App> app, std::string seat_id, bool website,
                                                  Random& rng) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  // One change to a seat at a time: no reset inside a give, and no give
  // while this runs (it does not shut the seat to its learner).
  App::SeatMarks editing = co_await mark_seat_edited(app, seat_id);
  std::optional<db::Seat> seat = co_await db::seat_by_id(app->db, seat_id);
  if (!seat) throw Error(kSeatNotFound);
  if (!seat->username) throw Error(kSeatEmpty);

  std::string pin = new_pin(rng);
  std::string hash = co_await hash_pin_async(Secret(pin));
  {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    // A seat gone, or given to another student (a check-in), while its PIN
    // was hashed gets no PIN and no usage event.
    // Her sign-ins end with the reason, so that she asks for the new slip
    // rather than try the old PIN until the seat locks.
    const PinStored stored =
        co_await replace_seat_pin(app, seat_id, std::move(hash), seat->ownerEra, App::SignInEnded::pin_reset);
    if (stored == PinStored::no_seat) seat_vanished(*app, seen);
    if (stored == PinStored::other_era) throw Error::format(kChangedHandsDuringReset, seat->number);
    try {
      co_await usage::append_usage(app->db, std::string(usage::kPinReset), seat_id, std::nullopt,
                                   app->clock_ptr());
    } catch (const std::exception&) {
      // The reset stands without its usage event.
    }
  }

  WebsiteOutcome web;
  if (website) web = co_await new_website_password_for(app, seat_id, seen);

  // A sign-out that came while the cloud was asked (and ended that call) is
  // said as one Vellix may have heard when the request had gone; a read
  // that fails once Vellix made a password says what it made.
  db::Seat again;
  if (web.asked) {
    auto reading = said_as_sent(read_seat_back(app, seat_id, seen));
    again = co_await stored_after_recording(std::move(reading), kPasswordAskedSeatUnread);
  } else {
    again = co_await read_seat_back(app, seat_id, seen);
  }
  // The slip is for the student whose PIN was stored: a seat given to
  // another student since (a check-in) shows no slip at all.
  if (again.ownerEra != seat->ownerEra) {
    if (web.asked) throw Error::format(kGivenAwayDuringReset, seat->number);
    throw Error::format(kChangedHandsDuringReset, seat->number);
  }
  co_return records::SeatCredential{.seat = records::seat_view(again),
                                    .pin = Secret(std::move(pin)),
                                    .websitePassword = std::move(web.password),
                                    .note = std::move(web.note)};
}

}  // namespace vellix::centre
