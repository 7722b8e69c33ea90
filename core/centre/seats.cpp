#include "centre/seats.hpp"

#include <fmt/format.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "centre/pins.hpp"
#include "cloud/operations.hpp"
#include "db/packs.hpp"
#include "db/seats.hpp"
#include "db/sessions.hpp"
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

awaitable<std::vector<records::SeatCredential>> assign_seats(std::shared_ptr<App> app,
                                                             std::vector<records::NewOwner> rows,
                                                             Random& rng) {
  if (!app->is_signed_in()) throw Error(sync::kNeedsPassword);
  std::vector<records::NewOwner> sent = seat_assign_rows(rows);
  // Two rows with one username: the second student could never sign in,
  // and her wrong PINs would lock the first one out.
  if (std::optional<std::string> twice = repeated_username(sent)) {
    throw Error::format("The username {} is in two rows.", *twice);
  }
  cloud::CloudClient client = co_await cloud_client(app);
  std::vector<records::SeatDto> answered =
      co_await cloud::assign_seat_owners(std::move(client), app->device_id, std::move(sent));
  // One PIN and one slip per seat, even when the reply names a seat twice.
  std::vector<records::SeatDto> reply = first_of_each_seat(std::move(answered));

  std::vector<db::Seat> stored;
  stored.reserve(reply.size());
  for (const records::SeatDto& dto : reply) stored.push_back(records::seat_row_from_dto(dto));
  co_await db::upsert_seats(app->db, std::move(stored), app->clock_ptr());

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
    co_await replace_seat_pin(app, dto.id, std::move(hash));
    std::string pin = std::move(current.pin);

    nlohmann::json data = {
        {"username", dto.username ? nlohmann::json(*dto.username) : nlohmann::json(nullptr)}};
    try {
      std::string event_data = usage::usage_data(data);
      co_await usage::append_usage(app->db, std::string(usage::kSeatAssigned), dto.id, std::move(event_data),
                                   app->clock_ptr());
    } catch (const std::exception&) {
      // The assignment stands without its usage event.
    }
    try {
      std::string line = fmt::format("Seat {} given to {}.", dto.number, dto.fullName.value_or(""));
      co_await db::add_activity(app->db, std::move(line), app->clock_ptr());
    } catch (const std::exception&) {
      // Nor does it need its activity line.
    }

    std::optional<db::Seat> seat = co_await db::seat_by_id(app->db, dto.id);
    if (!seat) throw Error(kSeatVanished);
    credentials.push_back(records::SeatCredential{.seat = records::seat_view(*seat),
                                                  .pin = Secret(std::move(pin)),
                                                  .websitePassword = std::move(dto.websitePassword),
                                                  .note = std::nullopt});
  }
  co_return credentials;
}

awaitable<records::SeatView> request_spelling_change(std::shared_ptr<App> app, std::string seat_id,
                                                     std::string new_name,
                                                     std::optional<std::string> reason) {
  cloud::CloudClient client = co_await cloud_client(app);
  std::string requested(trim_unicode(new_name));
  records::ChangeRequestDto request = co_await cloud::request_seat_change(
      std::move(client), seat_id, "spelling", std::move(requested), std::move(reason));

  std::optional<db::Seat> seat = co_await db::seat_by_id(app->db, seat_id);
  if (!seat) throw Error(kSeatNotFound);
  records::SpellingRequest spelling{.newName = request.requestedName.value_or(new_name),
                                    .status = std::move(request.status)};
  seat->spellingJson = json_form::to_text(spelling);
  std::vector<db::Seat> one{std::move(*seat)};
  co_await db::upsert_seats(app->db, std::move(one), app->clock_ptr());

  std::optional<db::Seat> again = co_await db::seat_by_id(app->db, seat_id);
  if (!again) throw Error(kSeatVanished);
  co_return records::seat_view(*again);
}

}  // namespace vellix::centre
