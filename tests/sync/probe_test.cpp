// The online probe against the in-process fake cloud (its GET answer set by
// the test) and an endpoint nothing listens on; the probe_online command;
// and the strict reader of the Date header it relies on.

#include "sync/online_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cloud/operations.hpp"
#include "commands/sync_commands.hpp"
#include "support/files.hpp"
#include "support/task_outcome.hpp"
#include "sync/check_in_fixture.hpp"
#include "sync/date_header.hpp"

namespace vellix {
namespace {

using testing::closed_port;

using namespace std::chrono_literals;

TEST(DateHeaderTest, ReadsTheInternetMessageFormOnly) {
  const SysTime nov6 = SysTime(std::chrono::seconds(784111777));  // 1994-11-06T08:49:37Z
  // Each text is paired with the instant it must read as; every good case lands on nov6 except the
  // one without seconds and the leap second.
  struct Good {
    std::string text;
    SysTime at;
  };
  // Accepted variations: surrounding whitespace and lower case are allowed. 09:49:37 at +0100
  // subtracts an hour. 03:49:37 EST is five hours behind 08:49:37Z, and 00:49:37 PST eight. Both
  // 94 and 094 read as 1994. Missing seconds read as :00, hence nov6 - 37s. Second 60 on 29 Feb
  // 2024 rolls into 2024-03-01T00:00:00Z, which is 1709251200.
  const std::vector<Good> good = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"  sun,06 nov 1994 08:49:37 gmt\t", nov6},
      {"6 Nov 1994 09:49:37 +0100", nov6},
      {"Sun, 06 Nov 94 03:49:37 EST", nov6},
      {"06 Nov 1994 08:49:37 -0000", nov6},
      {"06 Nov 1994 08:49:37 Z", nov6},
      {"06 Nov 1994 08:49:37 a", nov6},  // a military zone reads as -0000
      {"06 Nov 1994 00:49:37 PST", nov6},
      {"Sun, 06 Nov 1994 08:49 UT", nov6 - 37s},
      {"06 Nov 094 08:49:37 UT", nov6},
      {"29 Feb 2024 23:59:60 +0000", SysTime(std::chrono::seconds(1709251200))},
  };
  // Each mismatch prints the input text, so a failing case names itself.
  for (const Good& g : good) EXPECT_EQ(sync::parse_rfc2822_date(g.text), g.at) << g.text;

  // Refused: other date formats; a weekday that disagrees with the date or lacks its comma; 31
  // Nov; 29 Feb in a non-leap year; hour 24; minute 60; one-digit hours; a missing or unknown
  // zone; zone J; short offsets or offset minutes over 59; years before 1900 or of five digits;
  // three-digit days; full month names; anything after the zone, even a comment; and no space
  // between day and month.
  for (std::string bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                          "1994-11-06T08:49:37Z", "Mon, 06 Nov 1994 08:49:37 GMT", "Sun 06 Nov 1994 08:49:37 GMT",
                          "31 Nov 1994 08:49:37 GMT", "29 Feb 2023 08:49:37 GMT", "06 Nov 1994 24:00:00 GMT",
                          "06 Nov 1994 8:49:37 GMT", "06 Nov 1994 08:60:00 GMT", "06 Nov 1994 08:49:37",
                          "06 Nov 1994 08:49:37 CET", "06 Nov 1994 08:49:37 J", "06 Nov 1994 08:49:37 +01",
                          "06 Nov 1994 08:49:37 +0160", "06 Nov 1899 08:49:37 GMT", "06 Nov 19940 08:49:37 GMT",
                          "006 Nov 1994 08:49:37 GMT", "06 November 1994 08:49:37 GMT",
                          "06 Nov 1994 08:49:37 GMT junk", "06 Nov 1994 08:49:37 GMT (comment)",
                          "06Nov 1994 08:49:37 GMT",
                          // past the end of the clock's time points (April 2262)
                          "Fri, 31 Dec 9999 23:59:59 GMT", "01 Jan 2262 00:00:00 GMT"}) {
    EXPECT_EQ(sync::parse_rfc2822_date(bad), std::nullopt) << bad;
  }
  // A tab between fields is accepted, and the last representable day still counts; a trailing DEL
  // or non-ASCII bytes, or no header at all, make the reply not count.
  EXPECT_TRUE(sync::probe_date_counts("Sun, 06 Nov 1994\t08:49:37 GMT"));
  EXPECT_TRUE(sync::probe_date_counts("31 Dec 2261 23:59:59 GMT"));
  EXPECT_FALSE(sync::probe_date_counts("Sun, 06 Nov 1994 08:49:37 GMT\x7f"));
  EXPECT_FALSE(sync::probe_date_counts("Sun, 06 Nov 1994 08:49:37 GMT\xc2\xa0"));
  EXPECT_FALSE(sync::probe_date_counts(std::nullopt));
}

class ProbeTest : public testing::CheckInFixture {};

TEST_F(ProbeTest, AReplyCountsByItsDateHeaderAlone) {
  struct Case {
    int status;
    fake::ProbeDate date;
    bool online;
  };
  // The status code is irrelevant: 404 and 405 with a valid Date are online, while a 200 with no
  // Date or an unreadable one is offline.
  const std::vector<Case> cases = {{405, fake::ProbeDate::ok, true},
                                   {404, fake::ProbeDate::ok, true},
                                   {200, fake::ProbeDate::none, false},
                                   {200, fake::ProbeDate::bad, false}};
  for (const Case& c : cases) {
    // A fresh directory and App per case, so no earlier case's last-online stamp remains in the
    // store.
    testing::TempDir where;
    auto a = app_in(where);
    // Starting from the opposite state shows the probe sets online in both directions instead of
    // leaving it as it was.
    a->online = !c.online;
    cloud.set_probe({.status = c.status, .date = c.date});
    EXPECT_EQ(run(sync::probe_cloud(a)), c.online) << c.status;
    EXPECT_EQ(a->online, c.online) << c.status;
    auto stamp = run(db::get_setting(a->db, db::setting::kLastOnlineAt));
    // A successful probe stores the wall clock's now in RFC 3339 as the last-online time; a failed
    // one stores nothing.
    EXPECT_EQ(stamp, c.online ? std::optional(format_rfc3339(wall->now())) : std::nullopt) << c.status;
  }
  // Without a token, whatever the App holds.
  sign_in();
  // Only this probe's requests are counted: exactly one plain GET, with no Authorization header
  // even though a session now exists.
  cloud.clear_requests();
  run(sync::probe_cloud(app));
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].method, "GET");
  EXPECT_FALSE(cloud.requests()[0].header("Authorization"));
}

TEST_F(ProbeTest, AnUnreachableCloudIsOfflineAndKeepsTheLastOnlineTime) {
  // A first successful probe records a last-online time to compare against.
  ASSERT_TRUE(run(sync::probe_cloud(app)));
  const auto earlier = setting(db::setting::kLastOnlineAt);
  // Ten seconds on, so any new stamp would differ from the earlier one.
  wall->t += 10s;
  // Nothing listens on this port, so the connection is refused at once.
  run(db::set_setting(app->db, db::setting::kApiEndpoint, fmt::format("http://127.0.0.1:{}/graphql", closed_port())));
  EXPECT_FALSE(run(sync::probe_cloud(app)));
  EXPECT_FALSE(app->online);
  EXPECT_EQ(setting(db::setting::kLastOnlineAt), earlier);

  // One that takes the connection and never answers is given up at the
  // time-out.
  boost::asio::io_context io;
  // Port 0 lets the system pick; io is never run, so connections queue at the system and are never
  // answered.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  run(db::set_setting(app->db, db::setting::kApiEndpoint,
                      fmt::format("http://127.0.0.1:{}/graphql", silent.local_endpoint().port())));
  // Reset to true so the offline state below comes from this probe.
  app->online = true;
  auto started = std::chrono::steady_clock::now();
  // With a 300 ms time-out, finishing within 5 s shows the probe gave up at its time-out rather
  // than waiting on the silent peer.
  EXPECT_FALSE(run(sync::probe_cloud(app, 300ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(app->online);
}

// An endpoint stored before such texts were refused: the probe is offline
// and a cloud call fails, neither sending anything (nor ending the program,
// as a URL libcurl refuses once did).
TEST_F(ProbeTest, AStoredEndpointThatCannotBeUsedIsOfflineAndSendsNothing) {
  const std::string good = cloud.endpoint();
  const std::string address = good.substr(good.find("://"));  // "://127.0.0.1:port/graphql"
  // Builds a text of exactly the given byte count: start, a '?', then 'a' to fill; padded(good,
  // 2049) is one byte over the 2048 limit.
  auto padded = [&](std::string start, std::size_t bytes) { return start + "?" + std::string(bytes - start.size() - 1, 'a'); };
  struct Case {
    std::string endpoint;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {padded(good, 8'000'001), "is longer than 2048 bytes"},
      {padded(good, 2049), "is longer than 2048 bytes"},
      {"ftp" + address, "does not begin with http:// or https://"},
      {"file:///etc/passwd", "does not begin with http:// or https://"},
      {address.substr(3), "does not begin with http:// or https://"},
      {"", "does not begin with http:// or https://"},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters label a case in failure output, keeping the 8 MB endpoint out
    // of it.
    const std::string name = c.endpoint.substr(0, 40);
    run(db::set_setting(app->db, db::setting::kApiEndpoint, c.endpoint));
    cloud.clear_requests();
    app->online = true;
    EXPECT_FALSE(run(sync::probe_cloud(app))) << name;
    EXPECT_FALSE(app->online) << name;
    // The cloud call path refuses the same stored endpoint, with a message naming the problem.
    cloud::CloudClient client = run(cloud_client(app));
    EXPECT_EQ(testing::outcome_of(rt, cloud::fetch_catalogue(std::move(client), app->device_id)),
              "Couldn't reach Vellix: the cloud address " + c.problem)
        << name;
    // Neither the probe nor the fetch reached the fake cloud.
    EXPECT_TRUE(cloud.requests().empty()) << name;
  }
  // At the limit, with the scheme in capitals, it is used.
  run(db::set_setting(app->db, db::setting::kApiEndpoint, padded("HTTP" + address, 2048)));
  EXPECT_TRUE(run(sync::probe_cloud(app)));
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(ProbeTest, ProbeOnlineChecksInWhenOneIsDue) {
  using commands::ProbeOnlineReply;
  // Signed out, the probe still succeeds but no check-in is attempted.
  EXPECT_EQ(run(commands::probe_online(app)), (ProbeOnlineReply{.online = true, .synced = false}));  // no session
  sign_in();
  // Signed in with a check-in due, the command checks in once and reports synced.
  EXPECT_EQ(run(commands::probe_online(app)), (ProbeOnlineReply{.online = true, .synced = true}));
  EXPECT_EQ(check_ins(), 1u);
  EXPECT_EQ(run(commands::probe_online(app)), (ProbeOnlineReply{.online = true, .synced = false}));  // not due
  // A reply without a Date header makes the probe offline; no check-in follows, so the count stays
  // at one.
  cloud.set_probe({.status = 405, .date = fake::ProbeDate::none});
  EXPECT_EQ(run(commands::probe_online(app)), (ProbeOnlineReply{.online = false, .synced = false}));
  EXPECT_EQ(check_ins(), 1u);
}

}  // namespace
}  // namespace vellix
