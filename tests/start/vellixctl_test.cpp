// The headless driver as a separate process: set-up from a data directory
// seeded with sealed packs, commands as JSON lines with one reply line each,
// bad lines, the end of input, signals, a boot failure and bad usage. Every
// wait is bounded.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "db/engine.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "records/account.hpp"
#include "records/json_form.hpp"
#include "support/ctl_data_dir.hpp"
#include "support/ctl_process.hpp"
#include "support/pack_store.hpp"
#include "support/temp_dir.hpp"

namespace vellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CtlProcess;
using testing::ok_of;
using testing::TestPack;

constexpr char kConfig[] =
    R"({"surface":"me","exam":"jamb","subjects":["English Language","Physics"],"year":null,"withTheory":false})";

// A data directory as a computer that downloaded two packs and started an
// exam leaves it: the keys file with known keys, the migrated store, the
// packs sealed under the data key and one running session.
class SeededDataDir : public testing::CtlDataDir {
 public:
  SeededDataDir() {
    with_store([key = data_key](Runtime& rt, db::Db& db) {
      for (TestPack pack :
           {TestPack{.subject = "English Language", .questions = {{.id = "e1"}, {.id = "e2"}}},
            TestPack{.subject = "Physics", .questions = {{.id = "p1"}}}}) {
        rt.block_on(db.write([pack, key](SQLite::Database& c) { testing::write_pack(c, pack, key); }));
      }
      db::Session s;
      s.id = "running";
      s.surface = "me";
      s.configJson = kConfig;
      s.questionIdsJson = R"(["e1","p1","e2"])";
      s.answersJson = "{}";
      s.typedJson = "{}";
      s.startedAt = "2026-03-01T09:00:00.000Z";
      s.durationSec = 3600;
      s.status = "in_progress";
      rt.block_on(db::insert_session(db, std::move(s)));
      rt.block_on(db::set_json_setting(
          db, db::setting::kMe,
          records::Me{.id = "u1", .username = "ada", .firstName = "Ada", .lastName = "Obi"}));
    });
  }
};

CtlProcess::Options ctl(const fs::path& data_dir) {
  return CtlProcess::Options{.program = VELLIX_CTL_PROGRAM, .data_dir = data_dir};
}

TEST(VellixctlTest, RunsCommandsFromASeededDataDirectory) {
  SeededDataDir data;
  CtlProcess p(ctl(data.path()));
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();

  // The result exactly as the window receives it.
  EXPECT_EQ(p.command("exam_question", R"({"sessionId":"running","questionId":"p1"})"),
            R"({"ok": {"id":"p1","subject":"Physics","kind":"obj","text":"Question p1 v1",)"
            R"("options":["one","two","three","four"],"imageUrl":null}})");
  auto catalogue = p.command("exam_catalogue");
  ASSERT_TRUE(catalogue);
  auto parsed = json_form::parse(*catalogue);
  EXPECT_EQ(parsed["ok"]["subjects"]["jamb"], json_form::parse(R"(["English Language","Physics"])"))
      << *catalogue;

  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"this is not json", R"({"error": "not a JSON command line: expected value at line 1 column 2"})"},
      {R"(["exam_catalogue"])",
       R"({"error": "a command line is one JSON object {\"cmd\": NAME, \"args\": {...}}"})"},
      {R"({"cmd":"exam_catalogue","args":[]})", R"({"error": "\"args\" must be a JSON object"})"},
      {R"({"cmd":"no_such"})", R"({"error": "Command no_such not found"})"},
      {R"({"cmd":"exam_question","args":{"sessionId":"running"}})",
       R"({"error": "command exam_question missing required key questionId"})"},
      {R"({"cmd":"exam_question","args":{"sessionId":"gone","questionId":"p1"}})",
       R"({"error": "Exam not found."})"},
      {R"({"cmd":"exam_question","args":{"sessionId":"running","questionId":"x9"}})",
       R"({"error": "That question is not in this exam."})"},
      {R"({"cmd":"exam_catalogue","args":null})", *catalogue},
      {"", R"({"error": "not a JSON command line: EOF while parsing a value at line 1 column 0"})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(p.send_line(c.line));
    EXPECT_EQ(p.read_line(), c.reply) << c.line;
  }

  // Replies come in input order, one a line, also when sent together.
  ASSERT_TRUE(p.send_line(R"({"cmd":"no_a"})"
                          "\n"
                          R"({"cmd":"join_qr_svg"})"
                          "\n"
                          R"({"cmd":"no_b"})"));
  EXPECT_EQ(p.read_line(), R"({"error": "Command no_a not found"})");
  auto svg = p.read_line();
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with(R"({"ok": "<?xml)")) << *svg;
  EXPECT_EQ(p.read_line(), R"({"error": "Command no_b not found"})");

  // Hostile lines: each answered with an error, and the driver goes on. A
  // line over the limit is refused once and dropped as it streams in.
  ASSERT_TRUE(p.send_line(std::string("{\"cmd\":\"exam_\xff\"}")));
  EXPECT_EQ(p.read_line(),
            R"({"error": "not a JSON command line: invalid unicode code point at line 1 column 14"})");
  ASSERT_TRUE(p.send_line(std::string("{\"cmd\":\"a\0b\"}", 13)));
  auto nul = p.read_line();
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul->starts_with(R"({"error": "not a JSON command line: control character)")) << *nul;
  ASSERT_TRUE(
      p.send_line(R"({"cmd":"exam_catalogue","args":{"pad":")" + std::string(5u << 20, 'x') + "\"}}"));
  EXPECT_EQ(p.read_line(), R"({"error": "line longer than 4194304 bytes"})");
  EXPECT_EQ(p.command("exam_catalogue"), catalogue);

  // A last line without its newline is answered too; then the end.
  ASSERT_TRUE(p.send_line(R"({"cmd":"no_c"})"));
  p.close_input();
  EXPECT_EQ(p.wait(), 0) << p.stderr_text();
  EXPECT_EQ(p.rest_of_output(), "{\"error\": \"Command no_c not found\"}\n");
  // Standard error has the logs, standard output nothing else.
  EXPECT_NE(
      p.stderr_text().find("INFO  vellix_desktop_lib: Vellix Desktop 0.2.0 ready; local server 0.0.0.0:"),
      std::string::npos)
      << p.stderr_text();
}

TEST(VellixctlTest, SitsAWholeExam) {
  SeededDataDir data;
  CtlProcess p(ctl(data.path()));
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();

  auto started = ok_of(p.command("exam_start", std::string(R"({"config":)") + kConfig + "}"));
  const std::string id = started["id"];
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(started["status"], "in_progress");
  EXPECT_EQ(started["questions"].size(), 3u);
  const std::string first = started["questions"][0]["id"];
  EXPECT_EQ(first.substr(0, 1), "e") << "English Language comes first";

  auto answered = ok_of(p.command("exam_answer", R"({"sessionId":")" + id + R"(","questionId":")" + first +
                                                     R"(","option":1,"current":1})"));
  EXPECT_EQ(answered["timeUp"], false);
  EXPECT_EQ(ok_of(p.command("exam_goto", R"({"sessionId":")" + id + R"(","index":2})")), nullptr);
  auto open = ok_of(p.command("exam_open"));
  EXPECT_EQ(open["id"], id);
  EXPECT_EQ(open["current"], 2);
  EXPECT_EQ(open["answers"][first], 1);

  auto submitted = ok_of(p.command("exam_submit", R"({"sessionId":")" + id + R"("})"));
  EXPECT_EQ(submitted["status"], "submitted");
  EXPECT_EQ(submitted["result"]["outOf"], 200);  // 100 for each of the two subjects
  EXPECT_EQ(ok_of(p.command("exam_result", R"({"sessionId":")" + id + R"("})"))["result"],
            submitted["result"]);
  EXPECT_EQ(ok_of(p.command("exam_open")), nullptr);

  // The seeded exam was closed by the start; both are past results now.
  auto past = ok_of(p.command("past_results"));
  ASSERT_EQ(past.size(), 2u) << past.dump();
  EXPECT_EQ(past[0]["id"], id);
  EXPECT_EQ(past[1]["id"], "running");
  p.close_input();
  EXPECT_EQ(p.wait(), 0) << p.stderr_text();
}

TEST(VellixctlTest, ARunningExamResumesAfterARestartAndTheTimekeeperEndsIt) {
  SeededDataDir data;
  data.exec("UPDATE Session SET timeUsedSec = 1000 WHERE id = 'running'");
  double left = 0;
  {
    CtlProcess p(ctl(data.path()));
    ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
    auto open = ok_of(p.command("exam_open"));
    left = open["remainingSec"];
    EXPECT_GT(left, 2590);
    EXPECT_LE(left, 2600);
    ok_of(p.command("exam_answer", R"({"sessionId":"running","questionId":"e1","option":0})"));
    p.close_input();
    ASSERT_EQ(p.wait(), 0) << p.stderr_text();
  }
  {
    // The time the program was closed does not count.
    CtlProcess p(ctl(data.path()));
    ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
    auto open = ok_of(p.command("exam_open"));
    EXPECT_LE(static_cast<double>(open["remainingSec"]), left);
    EXPECT_GT(static_cast<double>(open["remainingSec"]), left - 10);
    EXPECT_EQ(open["answers"]["e1"], 0);
    p.close_input();
    ASSERT_EQ(p.wait(), 0) << p.stderr_text();
  }

  // Three seconds short of its allowance: reopened, it is timed again and
  // the timekeeper submits it within a couple of ticks.
  data.exec("UPDATE Session SET timeUsedSec = 3597 WHERE id = 'running'");
  CtlProcess p(ctl(data.path()));
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  EXPECT_LE(static_cast<double>(ok_of(p.command("exam_open"))["remainingSec"]), 3.0);
  std::string status;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    status = ok_of(p.command("exam_result", R"({"sessionId":"running"})"))["status"];
    if (status != "in_progress") break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(status, "auto_submitted");
  EXPECT_NE(p.stderr_text().find("time up for running; submitting"), std::string::npos) << p.stderr_text();
  p.close_input();
  EXPECT_EQ(p.wait(), 0) << p.stderr_text();
}

TEST(VellixctlTest, ASignalStopsItInOrder) {
  SeededDataDir data;
  for (int sig : {SIGTERM, SIGINT}) {
    CtlProcess p(ctl(data.path()));
    ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
    EXPECT_TRUE(p.command("exam_catalogue"));
    p.signal(sig);
    EXPECT_EQ(p.wait(), 0) << p.stderr_text();
    EXPECT_NE(p.stderr_text().find(fmt::format("signal {}: stopping", sig)), std::string::npos);
  }
}

TEST(VellixctlTest, ABootFailureEndsItAtOnceWithoutReadingInput) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a-file") << "x";
  CtlProcess p(ctl(dir.path() / "a-file" / "data"));
  ASSERT_TRUE(p.started());
  // Standard input stays open: it must not wait for it.
  EXPECT_EQ(p.wait(20s), 1);
  EXPECT_NE(p.stderr_text().find("boot failed: create data dir: Not a directory"), std::string::npos)
      << p.stderr_text();
  EXPECT_EQ(p.rest_of_output(), "");
}

TEST(VellixctlTest, BadUsageIsRefused) {
  testing::TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--data-dir"},
                                        {"--data-dir", dir.file("d"), "--port", "70000"},
                                        {"--data-dir", dir.file("d"), "--port", "-1"},
                                        {"--data-dir", dir.file("d"), "--verbose"}}) {
    auto o = ctl(dir.path());
    o.args = args;
    CtlProcess p(o);
    EXPECT_EQ(p.wait(20s), 2) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_NE(p.stderr_text().find("usage: vellixctl --data-dir DIR [--port N]"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "d"));
}

}  // namespace
}  // namespace vellix
