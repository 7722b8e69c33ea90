#include "sync/online_probe.hpp"

#include "base/error.hpp"
#include "base/time.hpp"
#include "cloud/http.hpp"
#include "db/settings.hpp"
#include "runtime/long_calls.hpp"
#include "state/app.hpp"
#include "sync/date_header.hpp"

namespace vellix::sync {

bool probe_date_counts(const std::optional<std::string_view>& date) {
  if (!date) return false;
  for (char c : *date) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return parse_rfc2822_date(*date).has_value();
}

awaitable<bool> probe_cloud(std::shared_ptr<App> app, std::chrono::milliseconds timeout) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  cloud::CloudClient client = co_await cloud_client(app);
  if (cloud::endpoint_problem(client.endpoint)) {
    // Stored before such texts were refused: nothing can reach it.
    app->online = false;
    co_return false;
  }
  cloud::HttpRequest request;
  request.method = "GET";
  request.url = std::move(client.endpoint);
  request.timeout = timeout;
  // Only the headers count: the first byte of a body ends the exchange, and
  // what came with the status line is kept.
  request.max_body = 0;
  request.cancel = std::move(client.cancel);
  auto exchange = [request = std::move(request)](const std::atomic<bool>& stopping) {
    return cloud::http_exchange(request, &stopping);
  };

  bool online = false;
  bool ended = false;
  try {
    cloud::HttpResult reply = co_await run_long_call(std::move(exchange));
    ended = reply.cancelled;
    if (reply.status > 0) {
      std::optional<std::string> date = reply.header("Date");
      std::optional<std::string_view> view;
      if (date) view = *date;
      online = probe_date_counts(view);
    }
  } catch (const std::exception&) {
    online = false;  // the long-call pool stopped under it
  }
  if (ended) throw Error(kSignedOutMeanwhile);

  app->online = online;
  if (online) {
    std::string now = format_rfc3339(app->clock().now());
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    try {
      co_await db::set_setting(app->db, db::setting::kLastOnlineAt, std::move(now));
    } catch (const std::exception&) {
    }
  }
  co_return online;
}

}  // namespace vellix::sync
