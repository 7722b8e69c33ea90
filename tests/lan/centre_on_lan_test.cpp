// A set-up centre started by the headless driver with the real network
// environment, seen from another device on the link: the mDNS announcement
// (browsed and resolved there), the join QR code (drawn, rasterised and
// read back), the learner server over plain HTTP with its limits, and the
// announcement withdrawn when the driver ends. Everything runs inside a
// private network namespace of the test's own (support/netns.hpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "db/engine.hpp"
#include "db/settings.hpp"
#include "records/centre.hpp"
#include "records/json_form.hpp"
#include "runtime/runtime.hpp"
#include "server/learner_assets.hpp"
#include "support/ctl_data_dir.hpp"
#include "support/ctl_process.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CtlProcess;
using testing::http_get;
using testing::HttpReply;
using testing::ok_of;
using testing::run_tool;
using testing::tool_eventually_lacks;
using testing::tool_eventually_shows;

constexpr std::uint16_t kPort = 8080;
constexpr char kLearnerUrl[] = "http://10.77.0.1:8080";

// A 1x1 PNG, the kind of file pack download leaves in the pictures folder.
const std::string kPicture(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02"
    "\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x50\xd2\xb5\x07\x00\x01\x03\x00"
    "\x8f\x1f\xf8\xea\xc0\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

const records::CentreStored kCentre{.id = "centre-1",
                                    .name = "Sunrise Study Centre",
                                    .state = "active",
                                    .phone = "+2348000000001",
                                    .ownerUsername = "sunrise",
                                    .deviceId = std::nullopt};

// The data directory of a computer that has set up its centre: mode
// "centre", set-up done, the stored centre, and one picture.
class CentreDataDir : public testing::CtlDataDir {
 public:
  CentreDataDir() {
    fs::create_directories(path() / "pictures");
    testing::write_text_file(path() / "pictures" / "q7-diagram.png", kPicture);
    with_store([](Runtime& rt, db::Db& db) {
      rt.block_on(db::set_setting(db, db::setting::kMode, "centre"));
      rt.block_on(db::set_setting(db, db::setting::kSetupDone, db::setting::kFlagOn));
      rt.block_on(db::set_json_setting(db, db::setting::kCentre, kCentre));
    });
  }
};

// The fields of the first resolved entry ("=;...") of `avahi-browse -p`
// output, split at ';' (none without one).
std::vector<std::string> resolved_entry(const std::string& browse) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < browse.size();) {
    auto nl = browse.find('\n', at);
    std::string line = browse.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? browse.size() : nl + 1;
    if (!line.starts_with("=;")) continue;
    for (std::size_t from = 0;;) {
      auto semi = line.find(';', from);
      fields.push_back(line.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
      if (semi == std::string::npos) break;
      from = semi + 1;
    }
    break;
  }
  return fields;
}

TEST(CentreOnTheLanTest, LearnersFindAndReachTheCentreAndItLeavesCleanly) {
  if (testing::run_in_private_namespace({"avahi-publish", "rsvg-convert", "zbarimg"})) return;
  testing::PrivateNetwork net;
  ASSERT_NO_FATAL_FAILURE(net.set_up());
  ASSERT_NO_FATAL_FAILURE(net.start_bus());
  ASSERT_NO_FATAL_FAILURE(net.start_avahi());
  testing::PeerDevice& peer = net.peer();
  ASSERT_NO_FATAL_FAILURE(peer.start());

  // Another device on the link already holds vellix.local, so the centre
  // has to claim another name and report that one.
  testing::Daemon taken(peer.in({"avahi-publish", "-a", "-R", "vellix.local", "10.77.0.9"}),
                        net.dir().path() / "publish.log");
  std::string last;
  ASSERT_TRUE(tool_eventually_shows({"avahi-resolve", "-4", "-n", "vellix.local"}, "10.77.0.9", 20s, &last))
      << last << taken.log();
  const std::string host = "vellix-2.local";

  CentreDataDir data;
  CtlProcess ctl({.program = VELLIX_CTL_PROGRAM,
                  .data_dir = data.path(),
                  .port = kPort,
                  .env = {"VELLIX_FILE_KEYS=1", "VELLIX_TEST_OFFLINE_NETWORK=0"}});
  ASSERT_TRUE(ctl.started());
  ASSERT_TRUE(ctl.wait_ready()) << ctl.stderr_text() << net.logs();
  const std::string log = ctl.stderr_text();
  EXPECT_NE(log.find("Vellix Desktop 0.2.0 ready; local server 0.0.0.0:8080\n"), std::string::npos) << log;
  EXPECT_NE(log.find("mDNS advertising Vellix centre as " + host + ".:8080 (10.77.0.1)"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;

  // A device that starts a request and never finishes it is cut off after
  // the server's 30 s without an answer, while everything below goes on.
  auto slow = std::async(std::launch::async, [&peer] {
    std::optional<std::chrono::steady_clock::duration> cut_after;
    peer.on_its_network([&] {
      auto t0 = std::chrono::steady_clock::now();
      if (!testing::http_exchange("10.77.0.1", kPort, "GET /api/health HTTP/1.1\r\nHost: centre\r\n", 50s))
        cut_after = std::chrono::steady_clock::now() - t0;
    });
    return cut_after;
  });

  // The centre status as the desktop shows it, after a fresh scan. The far
  // end of the pair sits in the peer's namespace, so wlan7 is the only
  // network here.
  json_form::Value status = ok_of(ctl.command("network_refresh"));
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_TRUE(status["computer"].is_string()) << status.dump();
  json_form::Value expected = json_form::parse(R"({
      "id": "centre-1", "name": "Sunrise Study Centre", "state": "active", "phone": "+2348000000001",
      "ownerUsername": "sunrise", "address": "http://10.77.0.1:8080", "hostname": "vellix-2.local",
      "port": 8080, "wifi": "Wi-Fi", "firewallOk": true, "firewallHint": null, "multipleNetworks": false})");
  expected["computer"] = status["computer"];
  EXPECT_EQ(status, expected);

  // What another device on the link finds by browsing: the instance on the
  // claimed host, the address, the port and the TXT entries.
  EXPECT_TRUE(tool_eventually_shows(peer.in({"avahi-browse", "-rpt", "_vellix._tcp"}),
                                    "=;eth7;IPv4;Vellix\\032centre;", 15s, &last))
      << last << net.logs();
  std::vector<std::string> entry = resolved_entry(last);
  ASSERT_EQ(entry.size(), 10u) << last;
  EXPECT_EQ(entry[4], "_vellix._tcp");
  EXPECT_EQ(entry[5], "local");
  EXPECT_EQ(entry[6], host);
  EXPECT_EQ(entry[7], "10.77.0.1");
  EXPECT_EQ(entry[8], "8080");
  EXPECT_TRUE(entry[9] == "\"path=/\" \"v=2\"" || entry[9] == "\"v=2\" \"path=/\"") << entry[9];
  EXPECT_TRUE(
      tool_eventually_shows(peer.in({"avahi-resolve", "-4", "-n", host}), host + "\t10.77.0.1", 10s, &last))
      << last;

  // The join QR code, drawn as the desktop gets it, rasterised and read
  // back by a scanner: exactly the learner URL.
  json_form::Value svg = ok_of(ctl.command("join_qr_svg"));
  ASSERT_TRUE(svg.is_string());
  testing::write_text_file(net.dir().path() / "join.svg", std::string(svg));
  auto png = run_tool({"rsvg-convert", "-o", (net.dir().path() / "join.png").string(),
                       (net.dir().path() / "join.svg").string()});
  ASSERT_EQ(png.exit_code, 0) << png.text();
  auto scan = run_tool({"zbarimg", "--quiet", "--raw", (net.dir().path() / "join.png").string()});
  EXPECT_EQ(scan.exit_code, 0) << scan.text();
  EXPECT_EQ(scan.output, std::string(kLearnerUrl) + "\n");

  // The learner server from the other device, over plain HTTP.
  std::optional<HttpReply> health = peer.http(kPort, http_get("/api/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u) << health->head;
  EXPECT_EQ(health->header("Access-Control-Allow-Origin"), "*");
  json_form::Value h = json_form::parse(health->body);
  EXPECT_EQ(h["mode"], "centre") << health->body;
  EXPECT_EQ(h["centreName"], "Sunrise Study Centre");
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["version"], "0.2.0");

  const server::Response page = server::serve_learner_app(server::learner_assets(), "/");
  std::optional<HttpReply> root = peer.http(kPort, http_get("/"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200u) << root->head;
  EXPECT_EQ(root->header("Content-Type"), page.header("Content-Type"));
  EXPECT_EQ(root->body, page.body_view());

  std::optional<HttpReply> picture = peer.http(kPort, http_get("/assets/q7-diagram.png"));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200u) << picture->head;
  EXPECT_EQ(picture->header("Content-Type"), "image/png");
  EXPECT_EQ(picture->body, kPicture);

  // The server's limits hold for outside requests: a 2 MiB body, a 20 KiB
  // header.
  const std::string big_body(2u << 20, 'x');
  std::optional<HttpReply> too_big =
      peer.http(kPort,
                "POST /api/sign-in HTTP/1.1\r\nHost: centre\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                    std::to_string(big_body.size()) + "\r\n\r\n" + big_body);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413u) << too_big->head;
  std::optional<HttpReply> big_header =
      peer.http(kPort, http_get("/", "X-Fill: " + std::string(20u << 10, 'a') + "\r\n"));
  ASSERT_TRUE(big_header);
  EXPECT_EQ(big_header->status, 431u) << big_header->head;
  // And it still serves.
  std::optional<HttpReply> again = peer.http(kPort, http_get("/api/health"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);

  // The half-sent request: cut off by the server, not by our own limit.
  std::optional<std::chrono::steady_clock::duration> cut_after = slow.get();
  ASSERT_TRUE(cut_after) << "the half-sent request got an answer";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*cut_after).count();
  EXPECT_GE(ms, 29'000);
  EXPECT_LT(ms, 40'000);

  // The end of input ends the driver in order, and its service leaves the
  // network with it.
  ctl.close_input();
  EXPECT_EQ(ctl.wait(30s), 0) << ctl.stderr_text();
  EXPECT_TRUE(tool_eventually_lacks(peer.in({"avahi-browse", "-pt", "_vellix._tcp"}), "Vellix\\032centre",
                                    15s, &last))
      << last;
  EXPECT_FALSE(peer.http(kPort, http_get("/api/health"), 3s)) << "still served after the end";
}

}  // namespace
}  // namespace vellix
