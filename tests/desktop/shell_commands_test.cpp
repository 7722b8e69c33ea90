// The shell commands (open_external, save_text_file, print_window) through
// the dispatcher with fake services, before any core exists; the headless
// driver's answers; the window's URI rules as pure functions.

#include "shell_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "commands/shell.hpp"
#include "policy.hpp"
#include "support/ctl_process.hpp"
#include "support/temp_dir.hpp"

namespace vellix::desktop {
namespace {

namespace fs = std::filesystem;
using commands::CommandReply;
using json_form::Value;

// Records each address before deciding whether to fail, so a failing call still shows up in
// opened(). The mutex guards the list because open may run on a runtime thread while the test
// reads it from its own thread.
class FakeOpener final : public LinkOpener {
 public:
  awaitable<void> open(std::string url) override {
    std::lock_guard g(mu_);
    opened_.push_back(url);
    // Once fail() has been called, this text is what open_external must hand back as its error,
    // unchanged.
    if (fail_) throw Error("no handler for this address");
    co_return;
  }
  std::vector<std::string> opened() {
    std::lock_guard g(mu_);
    return opened_;
  }
  void fail() { fail_ = true; }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
  bool fail_ = false;
};

// Answers what the test set; records the suggested names.
class FakeChooser final : public SaveChooser {
 public:
  // path makes choose return the set path, cancel makes it return no path, and not_local makes it
  // throw kNotALocalFile. The default is cancel.
  enum class Answer { path, cancel, not_local };
  awaitable<std::optional<fs::path>> choose(std::string suggested_name) override {
    std::lock_guard g(mu_);
    // The name is recorded before the answer is chosen, so cancelled and failing dialogs count
    // too. The tests compare this list to tell which suggestions reached a dialog and to check
    // that arguments refused by the bridge never did.
    names_.push_back(suggested_name);
    if (answer_ == Answer::not_local) throw Error(kNotALocalFile);
    if (answer_ == Answer::cancel) co_return std::nullopt;
    co_return path_;
  }
  // Set from the test thread between calls; the next choose answers with it.
  void answer(Answer a, fs::path p = {}) {
    answer_ = a;
    path_ = std::move(p);
  }
  std::vector<std::string> names() {
    std::lock_guard g(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  Answer answer_ = Answer::cancel;
  fs::path path_;
};

// Counts print requests; the count is atomic because the test reads it after the command has run
// on the runtime.
class FakePrinter final : public WindowPrinter {
 public:
  void request_print() override { ++requests; }
  std::atomic<int> requests{0};
};

// Binary mode keeps bytes such as "\r\n" as they are on disk, so comparisons see exactly what was
// written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A dispatcher whose shell holds no core: every command that needs one
// answers "The app is still starting.".
class ShellCommandsTest : public ::testing::Test {
 protected:
  // The constructor body runs after every member is initialized, so opener_, chooser_ and printer_
  // already hold their fakes even though they are declared after dispatcher_. The Shell is created
  // with no core.
  ShellCommandsTest() : dispatcher_(rt_, std::make_shared<commands::Shell>()) {
    commands::register_core_commands(dispatcher_);
    register_shell_commands(dispatcher_, ShellServices{opener_, chooser_, printer_});
  }
  // Stopping here happens in the destructor body, which runs before any member (dispatcher_, the
  // fakes, rt_) is destroyed.
  ~ShellCommandsTest() override { rt_.stop(); }

  // Blocks the test thread until the dispatcher's answer is ready. With no arguments given, the
  // command gets an empty object.
  CommandReply call(const std::string& name, Value args = Value::object()) {
    return rt_.block_on(dispatcher_.call(name, std::move(args)));
  }

  Runtime rt_{2, 2};
  commands::Dispatcher dispatcher_;
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeChooser> chooser_ = std::make_shared<FakeChooser>();
  std::shared_ptr<FakePrinter> printer_ = std::make_shared<FakePrinter>();
  testing::TempDir dir_;
};

TEST_F(ShellCommandsTest, OpenExternalHandsOverOnlyTheFourExactPrefixes) {
  struct Case {
    std::string url;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https://x", true},
      {"http://example.org/a?b=c", true},
      {"mailto:ada@example.org", true},
      {"tel:1", true},
      {"ftp://x", false},
      {"file:///etc/passwd", false},
      {"", false},
      {" https://x", false},
      {"HTTPS://x", false},
      {"Tel:1", false},
      {"https:/x", false},
      {"javascript:alert(1)", false},
      {"vellix://app/index.html", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // The pure check and the command are tested on the same input, so the command refuses exactly
    // what is_external_link refuses.
    EXPECT_EQ(is_external_link(c.url), c.opens) << c.url;
    CommandReply reply = call("open_external", Value{{"url", c.url}});
    if (c.opens) {
      expected.push_back(c.url);
      // A handed-over address answers success with the JSON text "null".
      EXPECT_EQ(reply, (CommandReply{true, "null"})) << c.url;
    } else {
      EXPECT_EQ(reply, (CommandReply{false, "Not a web address."})) << c.url;
    }
  }
  // Handed over exactly as given, and nothing refused reached the opener.
  EXPECT_EQ(opener_->opened(), expected);

  // From here every open throws, and the opener's message becomes the command's error text.
  opener_->fail();
  EXPECT_EQ(call("open_external", Value{{"url", "https://y"}}),
            (CommandReply{false, "no handler for this address"}));
  // Argument decoding rejects a non-string url before the opener is reached; the message names the
  // key and the command.
  EXPECT_EQ(call("open_external", Value{{"url", 5}}).text,
            "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string");
}

TEST_F(ShellCommandsTest, SaveWritesTheChosenFileWholeOrNothingWhenCancelled) {
  const fs::path target = dir_.path() / "notes.txt";

  // Cancelled: false, and no file.
  chooser_->answer(FakeChooser::Answer::cancel);
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "notes.txt"}, {"contents", "abc"}}),
            (CommandReply{true, "false"}));
  EXPECT_FALSE(fs::exists(target));

  // A new file: the text's bytes exactly, rw-rw-rw- less the mask.
  chooser_->answer(FakeChooser::Answer::path, target);
  // Non-ASCII letters and a CRLF show that the bytes are written as given, with no encoding or
  // newline change.
  const std::string text = "Résultats\r\nline two";
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "r.csv"}, {"contents", text}}),
            (CommandReply{true, "true"}));
  EXPECT_EQ(read_file(target), text);
  // umask can only be read by setting it, so it is set to 0 and then restored. For example, a mask
  // of 022 gives 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // An existing, longer file is replaced whole.
  { std::ofstream(target, std::ios::binary) << std::string(4096, 'x'); }
  // The existing 4096 bytes must not leave a tail after the five new ones, so the file is
  // truncated rather than overwritten in place.
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "r.csv"}, {"contents", "short"}}).text, "true");
  EXPECT_EQ(read_file(target), "short");

  // Empty contents: an empty file, and true.
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "empty.txt"}, {"contents", ""}}),
            (CommandReply{true, "true"}));
  // The chooser still answers target whatever the suggested name is, so this write empties that
  // same file.
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);

  // Every call reached the dialog, the cancelled one included, in call order.
  EXPECT_EQ(chooser_->names(), (std::vector<std::string>{"notes.txt", "r.csv", "r.csv", "empty.txt"}));
}

TEST_F(ShellCommandsTest, TheSaveDialogGetsOnlyTheSuggestionsLastPathComponent) {
  // A suggestion cannot point the dialog outside the folder it shows.
  chooser_->answer(FakeChooser::Answer::cancel);
  // Only the text after the last '/' is shown, with no normalizing: "a/b/../c" gives "c". A
  // backslash is not a separator, so "..\\x" is kept whole.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"result.txt", "result.txt"}, {"../x", "x"},           {"/abs/path/r.txt", "r.txt"},
      {"a/b/../c", "c"},             {"..\\x", "..\\x"}, {"Ada Okafor — JAMB.txt", "Ada Okafor — JAMB.txt"},
  };
  // Each dialog is cancelled, so every call answers success with "false".
  for (const auto& [suggested, shown] : kept) {
    EXPECT_EQ(call("save_text_file", Value{{"suggestedName", suggested}, {"contents", "x"}}),
              (CommandReply{true, "false"}))
        << suggested;
  }
  std::vector<std::string> expected;
  for (const auto& [suggested, shown] : kept) expected.push_back(shown);
  EXPECT_EQ(chooser_->names(), expected);

  // Nothing usable left: refused before any dialog.
  for (std::string refused : {std::string(""), std::string("dir/"), std::string("/"), std::string(".."),
                              std::string("a/."), std::string("bad\0name", 8)}) {
    // The names here are empty, end in '/', are "..", end in ".", or hold a NUL byte; the NUL is
    // kept by building that string with an explicit length of 8. Each leaves no usable last
    // component, so each is refused.
    EXPECT_EQ(call("save_text_file", Value{{"suggestedName", refused}, {"contents", "x"}}),
              (CommandReply{false, "The suggested name is not a file name."}))
        << refused;
  }
  // The list is unchanged: no refused name opened a dialog.
  EXPECT_EQ(chooser_->names(), expected);
}

TEST_F(ShellCommandsTest, SaveFailuresAnswerTheSystemsTextAndLeaveNothing) {
  // A folder that does not exist.
  chooser_->answer(FakeChooser::Answer::path, dir_.path() / "gone" / "a.txt");
  // The error is the system's own text for the failed write, not a message of the app's.
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "a.txt"}, {"contents", "abc"}}),
            (CommandReply{false, "No such file or directory"}));
  // A folder chosen as the file.
  chooser_->answer(FakeChooser::Answer::path, dir_.path());
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "a.txt"}, {"contents", "abc"}}),
            (CommandReply{false, "Is a directory"}));
  // A location with no local path.
  chooser_->answer(FakeChooser::Answer::not_local);
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "a.txt"}, {"contents", "abc"}}),
            (CommandReply{false, "The chosen location is not a file on this computer."}));
  // None of the three failures left a file or partial file in the folder.
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  // The bridge's own checks come first: the dialog is never shown.
  const std::size_t shown = chooser_->names().size();
  // A missing key and a wrongly typed key are both refused by the bridge before the dialog, as the
  // unchanged name count below confirms.
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "a.txt"}}),
            (CommandReply{false, "command save_text_file missing required key contents"}));
  EXPECT_EQ(
      call("save_text_file", Value{{"suggestedName", nullptr}, {"contents", ""}}).text,
      "invalid args `suggestedName` for command `save_text_file`: invalid type: null, expected a string");
  EXPECT_EQ(chooser_->names().size(), shown);
}

TEST_F(ShellCommandsTest, AllThreeAnswerBeforeTheCoreExists) {
  // app_status needs the core and refuses. The shell commands below do not need it and answer
  // normally.
  EXPECT_EQ(call("app_status"), (CommandReply{false, "The app is still starting."}));

  EXPECT_EQ(call("open_external", Value{{"url", "tel:1"}}), (CommandReply{true, "null"}));
  chooser_->answer(FakeChooser::Answer::cancel);
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "a"}, {"contents", "b"}}),
            (CommandReply{true, "false"}));
  EXPECT_EQ(call("print_window"), (CommandReply{true, "null"}));
  // The single print_window call above is the only request the printer has seen.
  EXPECT_EQ(printer_->requests.load(), 1);
}

TEST(WindowlessShellCommands, CheckTheirArgumentsThenNeedTheWindow) {
  Runtime rt(2, 2);
  commands::Dispatcher dispatcher(rt, std::make_shared<commands::Shell>());
  // With the windowless services, the argument checks still run first: a bad URL or a missing key
  // gets its usual error. Only valid requests get the needs-window answer.
  register_shell_commands(dispatcher, windowless_services());
  auto call = [&](const std::string& name, Value args) {
    return rt.block_on(dispatcher.call(name, std::move(args)));
  };
  const CommandReply needs{false, "This command needs the desktop window."};
  EXPECT_EQ(call("open_external", Value{{"url", "ftp://x"}}), (CommandReply{false, "Not a web address."}));
  EXPECT_EQ(call("open_external", Value{{"url", "https://x"}}), needs);
  EXPECT_EQ(call("save_text_file", Value{{"contents", ""}}),
            (CommandReply{false, "command save_text_file missing required key suggestedName"}));
  EXPECT_EQ(call("save_text_file", Value{{"suggestedName", "a"}, {"contents", ""}}), needs);
  EXPECT_EQ(call("print_window", Value::object()), needs);
  rt.stop();
}

TEST(WindowlessShellCommands, TheHeadlessDriverAnswersThemWithoutACore) {
  testing::TempDir dir;
  // Runs the headless driver as a separate process on a fresh data directory. On a failed start
  // the test shows its stderr.
  testing::CtlProcess ctl({.program = VELLIX_CTL_PROGRAM, .data_dir = dir.path()});
  ASSERT_TRUE(ctl.wait_ready()) << ctl.stderr_text();
  // An upper-case scheme is refused by the URL rule before the window check is reached.
  EXPECT_EQ(ctl.command("open_external", R"({"url":"HTTPS://x"})"), R"({"error": "Not a web address."})");
  EXPECT_EQ(ctl.command("open_external", R"({"url":"mailto:a@b"})"),
            R"({"error": "This command needs the desktop window."})");
  EXPECT_EQ(ctl.command("save_text_file", R"({"suggestedName":"a","contents":"b"})"),
            R"({"error": "This command needs the desktop window."})");
  EXPECT_EQ(ctl.command("print_window"), R"({"error": "This command needs the desktop window."})");
  // Closing the driver's input ends it, and a clean exit with status 0 is expected.
  ctl.close_input();
  EXPECT_EQ(ctl.wait(), 0);
}

TEST(WindowPolicy, NavigationNewWindowsAndTheBridgeFollowTheAppScheme) {
  struct Case {
    std::string uri;
    bool app;       // navigable, and the bridge answers there
    bool external;  // a new-window request goes to the system's handler
  };
  const std::vector<Case> cases = {
      {"vellix://app/index.html", true, false},
      {"vellix://app/", true, false},
      {"vellix://app/app/index-1.js?x#y", true, false},
      {"vellix://app", false, false},
      {"vellix://app.evil/index.html", false, false},
      {"vellix://other/index.html", false, false},
      {"VELLIX://app/index.html", false, false},
      {"http://127.0.0.1:8080/", false, true},
      {"https://example.org/", false, true},
      {"mailto:a@b", false, true},
      {"tel:123", false, true},
      {"file:///etc/passwd", false, false},
      {"about:blank", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
    // Navigation is allowed only for app URIs; anything else is ignored rather than opened.
    EXPECT_EQ(decide_navigation(c.uri), c.app ? Navigation::allow : Navigation::ignore) << c.uri;
    EXPECT_EQ(bridge_allowed(c.uri), c.app) << c.uri;
    EXPECT_EQ(decide_new_window(c.uri), c.external ? NewWindow::open_externally : NewWindow::refuse) << c.uri;
  }
  // Before anything has loaded the view has no URI: no bridge either.
  EXPECT_FALSE(bridge_allowed(std::nullopt));
}

TEST(WindowPolicy, TheAppSchemeServesTheTableByPathAndNothingElse) {
  const server::AssetEntry entries[] = {
      {"app/index-1.js", "js"},
      {"app/style.CSS", "css"},
      {"index.html", "<!doctype html>"},
  };
  const server::AssetTable table(entries);
  struct Case {
    std::string uri;
    std::optional<std::string> data;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"vellix://app/index.html", "<!doctype html>", "text/html"},
      {"vellix://app/", "<!doctype html>", "text/html"},
      {"vellix://app/app/index-1.js?v=2#top", "js", "text/javascript"},
      {"vellix://app/app/style.CSS", "css", "text/css"},
      {"vellix://app/missing.js", std::nullopt, ""},
      {"vellix://app/../index.html", std::nullopt, ""},
      {"vellix://app/Index.html", std::nullopt, ""},
      {"vellix://other/index.html", std::nullopt, ""},
      {"https://app/index.html", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<AppFile> file = app_scheme_file(table, c.uri);
    // ASSERT ends the test if the presence differs, so *c.data is read only when both sides have a
    // value.
    ASSERT_EQ(file.has_value(), c.data.has_value()) << c.uri;
    if (!file) continue;
    EXPECT_EQ(file->data, *c.data) << c.uri;
    EXPECT_EQ(file->content_type, c.type) << c.uri;
  }
}

}  // namespace
}  // namespace vellix::desktop
