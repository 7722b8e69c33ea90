// The vellix program itself: started under Xvfb (xvfb-run, inside timeout)
// with a fresh HOME and XDG_DATA_HOME, and driven through its window test
// hook (VELLIX_WINDOW_TEST): a script runs in the loaded page, its result,
// a snapshot and the shell services' records land in a directory this test
// reads. Each run is bounded; the window closes itself after the script.

#include <arpa/inet.h>
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/process.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "records/json_form.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"

namespace vellix {
namespace {

namespace fs = std::filesystem;
using json_form::Value;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct WindowRun {
  ProcessResult process;
  fs::path hook_dir;
  std::string output() const { return process.text(); }
  // The hook's result.json, parsed (null when there is none).
  Value result() const {
    std::string text = read_file(hook_dir / "result.json");
    return text.empty() ? Value() : json_form::parse(text);
  }
};

// One run of the program in `root` (HOME, XDG_DATA_HOME and the hook's
// directory below it), the hook's script given. The environment is only
// what is listed here.
class WindowRunner {
 public:
  WindowRunner() {
    fs::create_directories(home());
    fs::create_directories(data_home());
    fs::create_directories(hook_dir());
  }
  fs::path home() const { return root_.path() / "home"; }
  fs::path data_home() const { return root_.path() / "data"; }
  fs::path data_dir() const { return data_home() / "com.tolvane.vellix.desktop"; }
  fs::path hook_dir() const { return root_.path() / "hook"; }

  WindowRun run(const std::string& script, std::vector<std::string> env_override = {},
                bool with_display = true) const {
    std::ofstream(hook_dir() / "script.js", std::ios::binary) << script;
    std::vector<std::string> argv = {"env", "-i"};
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME=" + home().string(),
        "XDG_DATA_HOME=" + data_home().string(),
        "XDG_CONFIG_HOME=" + (home() / ".config").string(),
        "XDG_CACHE_HOME=" + (home() / ".cache").string(),
        // Tests only: no screen reader bus, no settings daemon.
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "VELLIX_FILE_KEYS=1",
        "VELLIX_LOG_STYLE=never",
        "VELLIX_WINDOW_TEST=" + hook_dir().string(),
    };
    env.insert(env.end(), env_override.begin(), env_override.end());
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"timeout", "-k", "10", "120"});
    if (with_display)
      argv.insert(argv.end(), {"xvfb-run", "-a", "-s", "-screen 0 1400x1000x24 -nolisten tcp"});
    argv.push_back(VELLIX_PROGRAM);
    ProcessOptions options;
    options.timeout = std::chrono::seconds(150);
    options.capture_stderr = true;
    return WindowRun{system_process_runner().run(argv, options), hook_dir()};
  }

 private:
  testing::TempDir root_;
};

// A loopback listener that only counts who connects.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  unsigned port() const { return port_; }
  // Whether any connection waits to be accepted.
  bool was_hit() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// GLib's criticals and warnings ("Gtk-CRITICAL **", "GLib-GObject-WARNING
// **") point at a misuse of GTK or WebKit.
void expect_no_glib_complaints(const std::string& log) {
  EXPECT_EQ(log.find("-CRITICAL **"), std::string::npos) << log;
  EXPECT_EQ(log.find("-WARNING **"), std::string::npos) << log;
}

void require_tools() {
  for (const char* tool : {"xvfb-run", "xauth", "timeout", "env"}) {
    ASSERT_TRUE(testing::on_path(tool)) << tool << " is missing: run scripts/setup";
  }
}

// Distinct colours in a PNG, counted up to `cap`; its size.
struct PngLook {
  int width = 0;
  int height = 0;
  std::size_t colours = 0;
};
PngLook look_at_png(const fs::path& file, std::size_t cap = 16) {
  PngLook look;
  cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    look.width = cairo_image_surface_get_width(s);
    look.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    std::set<std::uint32_t> seen;
    for (int y = 0; y < look.height && seen.size() < cap; y += 3) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < look.width && seen.size() < cap; x += 3) seen.insert(row[x]);
    }
    look.colours = seen.size();
  }
  cairo_surface_destroy(s);
  return look;
}

// Keeps the snapshot for whoever looks at the test run afterwards.
void keep_artifact(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(VELLIX_WINDOW_ARTIFACTS, ec);
  fs::copy_file(file, fs::path(VELLIX_WINDOW_ARTIFACTS) / file.filename(),
                fs::copy_options::overwrite_existing, ec);
}

std::string script_for_first_start(unsigned listener_port) {
  return R"JS(
const settle = async (promise) => {
  try { return { ok: await promise }; } catch (e) { return { error: e }; }
};
const out = {};
out.bridge = typeof window.vellix.invoke;
out.status = await settle(window.vellix.invoke("app_status"));
out.wrongCase = await settle(window.vellix.invoke("App_Status"));
out.gotoWithoutIndex = await settle(window.vellix.invoke("exam_goto", { sessionId: "s" }));
out.open = await settle(window.vellix.invoke("open_external", { url: "https://example.invalid/help" }));
out.openFtp = await settle(window.vellix.invoke("open_external", { url: "ftp://example.invalid/" }));
out.save = await settle(window.vellix.invoke("save_text_file", { suggestedName: "results.csv", contents: "a,b\n1,2\n" }));
const health = await fetch(`http://127.0.0.1:${port}/api/health`);
out.health = { status: health.status, body: await health.json() };
out.port = port;
out.before = location.href;
location.href = "http://127.0.0.1:)JS" +
         std::to_string(listener_port) + R"JS(/away";
await new Promise((resolve) => setTimeout(resolve, 1500));
out.after = location.href;
out.popup = window.open("http://127.0.0.1:)JS" +
         std::to_string(listener_port) + R"JS(/popup");
out.popupFtp = window.open("ftp://example.invalid/");
// A link that asks for a new window goes to the system's handler.
for (const href of ["http://127.0.0.1:)JS" +
         std::to_string(listener_port) + R"JS(/clicked", "ftp://example.invalid/clicked"]) {
  const a = document.createElement("a");
  a.href = href;
  a.target = "_blank";
  document.body.append(a);
  a.click();
  a.remove();
}
await new Promise((resolve) => setTimeout(resolve, 500));
out.print = await settle(window.vellix.invoke("print_window"));
out.shown = document.body.dataset.ready ?? null;
return out;
)JS";
}

TEST(Window, FirstStartBridgePolicyPrintAndSnapshot) {
  require_tools();
  WindowRunner runner;
  Listener listener;
  WindowRun run = runner.run(script_for_first_start(listener.port()));
  const std::string log = run.output();
  ASSERT_EQ(run.process.exit_code, 0) << log << read_file(runner.hook_dir() / "result.json");

  std::smatch ready;
  const std::string ready_text = log;
  ASSERT_TRUE(std::regex_search(
      ready_text, ready,
      std::regex(R"(INFO  vellix_desktop_lib: Vellix Desktop 0\.2\.0 ready; local server 0\.0\.0\.0:(\d+))")))
      << log;
  EXPECT_TRUE(fs::exists(runner.data_dir() / "vellix.db"));

  Value result = run.result();
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const Value& out = result["ok"];
  EXPECT_EQ(out["bridge"], "function");
  EXPECT_EQ(std::to_string(out["port"].get<int>()), ready[1].str());

  // The core answers through the bridge: a fresh data directory.
  ASSERT_TRUE(out["status"].contains("ok")) << out["status"].dump();
  EXPECT_EQ(out["status"]["ok"]["mode"], "none");
  EXPECT_EQ(out["status"]["ok"]["device"]["appVersion"], "0.2.0");
  EXPECT_EQ(out["wrongCase"], (Value{{"error", "Command App_Status not found"}}));
  EXPECT_EQ(out["gotoWithoutIndex"], (Value{{"error", "command exam_goto missing required key index"}}));
  // The learner server answers on the port of the ready line.
  EXPECT_EQ(out["health"]["status"], 200) << out["health"].dump();
  // The page showed the status it read.
  EXPECT_EQ(out["shown"], "1");

  // The shell commands reached the hook's doubles.
  EXPECT_EQ(out["open"], (Value{{"ok", nullptr}}));
  EXPECT_EQ(out["openFtp"], (Value{{"error", "Not a web address."}}));
  EXPECT_EQ(out["save"], (Value{{"ok", true}}));
  EXPECT_EQ(read_file(runner.hook_dir() / "save-names.txt"), "results.csv\n");
  EXPECT_EQ(read_file(runner.hook_dir() / "saved.txt"), "a,b\n1,2\n");

  // Navigation out of the app is ignored: same page, listener never hit.
  // (The interface routes by the address's fragment: Welcome on a fresh start.)
  EXPECT_EQ(out["before"], "vellix://app/index.html#/welcome");
  EXPECT_EQ(out["after"], out["before"]);
  EXPECT_FALSE(listener.was_hit());
  // No new windows: window.open gets null; the clicked http link went to
  // the system's handler instead, the ftp one nowhere.
  EXPECT_TRUE(out["popup"].is_null());
  EXPECT_TRUE(out["popupFtp"].is_null());
  EXPECT_EQ(read_file(runner.hook_dir() / "opened.txt"), "https://example.invalid/help\nhttp://127.0.0.1:" +
                                                             std::to_string(listener.port()) + "/clicked\n");

  // print_window answered at once, and the page was printed to PDF.
  EXPECT_EQ(out["print"], (Value{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(runner.hook_dir() / "print-error.txt"))
      << read_file(runner.hook_dir() / "print-error.txt");
  const std::string pdf = read_file(runner.hook_dir() / "print.pdf");
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");

  // The snapshot shows the window at its size, and more than one colour.
  const fs::path png = runner.hook_dir() / "window.png";
  ASSERT_TRUE(fs::exists(png)) << read_file(runner.hook_dir() / "snapshot-error.txt");
  keep_artifact(png);
  PngLook look = look_at_png(png);
  EXPECT_EQ(look.width, 1280);
  EXPECT_EQ(look.height, 820);
  EXPECT_GE(look.colours, 3u);

  // Closed by the hook as a user would: the core stopped in order.
  EXPECT_NE(log.find("Vellix Desktop closed"), std::string::npos) << log;
  expect_no_glib_complaints(log);
}

TEST(Window, APictureLoadsFromTheLearnerServerAndTheAppSchemeServesOnlyItsFiles) {
  require_tools();
  WindowRunner runner;
  fs::create_directories(runner.data_dir() / "pictures");
  {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 24, 16);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.9, 0.1, 0.1);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, (runner.data_dir() / "pictures" / "dot.png").c_str()),
              CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
  }
  WindowRun run = runner.run(R"JS(
const img = document.createElement("img");
const loaded = new Promise((resolve) => {
  img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight, src: img.src });
  img.onerror = () => resolve({ error: "not loaded", src: img.src });
});
img.src = `http://127.0.0.1:${port}/assets/dot.png`;
document.body.append(img);
const picture = await loaded;
// The app scheme serves its own files, and fails for any other path.
const page = await fetch("vellix://app/index.html").then((r) => r.text(), (e) => "failed: " + e);
const missing = await fetch("vellix://app/missing.js").then((r) => "status " + r.status, () => "failed");
return { picture, page: page.includes('id="app"'), missing };
)JS");
  ASSERT_EQ(run.process.exit_code, 0) << run.output();
  Value result = run.result();
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  EXPECT_EQ(result["ok"]["picture"]["width"], 24) << result.dump();
  EXPECT_EQ(result["ok"]["picture"]["height"], 16) << result.dump();
  EXPECT_EQ(result["ok"]["page"], true) << result.dump();
  EXPECT_EQ(result["ok"]["missing"], "failed") << result.dump();
}

// SIGTERM while a dialog of the window is open (an alert the page left
// open, the system's print dialog): the dialog is answered, the window
// closes, and the core stops in order with the store sound.
TEST(Window, SigtermWithADialogOpenStopsInOrder) {
  require_tools();
  struct Case {
    const char* name;
    bool real_printer;
    const char* script;
  };
  const Case cases[] = {
      {"alert", false, R"JS(setTimeout(() => alert("Left open"), 0); return "alert";)JS"},
      {"confirm", false, R"JS(setTimeout(() => confirm("Still here?"), 0); return "confirm";)JS"},
      {"print dialog", true, R"JS(return await window.vellix.invoke("print_window");)JS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRunner runner;
    std::ofstream(runner.hook_dir() / "sigterm-when-dialog");
    if (c.real_printer) std::ofstream(runner.hook_dir() / "real-printer");
    WindowRun run = runner.run(c.script);
    const std::string log = run.output();
    EXPECT_FALSE(run.process.timed_out) << log;
    ASSERT_EQ(run.process.exit_code, 0) << log;
    // The signal came while the dialog was up.
    EXPECT_EQ(read_file(runner.hook_dir() / "dialogs.txt"), "1") << log;
    EXPECT_NE(log.find("Vellix Desktop closed"), std::string::npos) << log;
    expect_no_glib_complaints(log);
    // The store was closed in order and is sound.
    const fs::path db = runner.data_dir() / "vellix.db";
    ASSERT_TRUE(fs::exists(db));
    ProcessResult check = system_process_runner().run({"sqlite3", db.string(), "PRAGMA integrity_check;"}, {});
    EXPECT_EQ(check.output, "ok\n");
  }
}

// The installed program carries no test hook: no trace of the variable or
// of the hook's files is in it, while the test build has them.
TEST(Window, TheInstalledProgramHasNoTestHook) {
  auto whole = [](const fs::path& p) {
    std::string bytes(fs::file_size(p), '\0');
    std::ifstream(p, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  };
  const std::string installed = whole(VELLIX_INSTALLED_PROGRAM);
  const std::string test_build = whole(VELLIX_PROGRAM);
  ASSERT_GT(installed.size(), 100000u);
  for (const char* mark : {"VELLIX_WINDOW_TEST", "script.js", "window test hook on"}) {
    EXPECT_EQ(installed.find(mark), std::string::npos) << mark;
    EXPECT_NE(test_build.find(mark), std::string::npos) << mark;
  }
}

TEST(Window, AFailedStartOrNoDisplayEndsWithTheErrorAndNoWindow) {
  require_tools();
  {
    // A data directory that cannot be made: XDG_DATA_HOME is a file.
    WindowRunner runner;
    const fs::path file = runner.home() / "not-a-directory";
    std::ofstream(file) << "x";
    WindowRun run = runner.run("return 1;", {"XDG_DATA_HOME=" + file.string()});
    const std::string log = run.output();
    EXPECT_TRUE(run.process.exit_code && *run.process.exit_code != 0 && *run.process.exit_code != 124) << log;
    EXPECT_NE(log.find("error while running Vellix Desktop: boot failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("Not a directory"), std::string::npos) << log;
    // The page never loaded.
    EXPECT_FALSE(fs::exists(runner.hook_dir() / "result.json"));
    expect_no_glib_complaints(log);
  }
  {
    WindowRunner runner;
    WindowRun run = runner.run("return 1;", {}, /*with_display=*/false);
    const std::string log = run.output();
    EXPECT_EQ(run.process.exit_code, 1) << log;
    EXPECT_NE(log.find("error while running Vellix Desktop: cannot open a display"), std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(runner.data_dir())) << "no core starts without a display";
  }
}

// ---- the desktop interface in the window -------------------------------------------

// Copies the snapshot into the artifacts as `name`.
void keep_artifact_as(const fs::path& file, const std::string& name) {
  std::error_code ec;
  fs::create_directories(VELLIX_WINDOW_ARTIFACTS, ec);
  fs::copy_file(file, fs::path(VELLIX_WINDOW_ARTIFACTS) / name, fs::copy_options::overwrite_existing, ec);
}

// What the page scripts below share: bounded waits, and controls found as a
// person finds them (headings, button texts, labels).
constexpr char kPageSteps[] = R"JS(
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const heading = () => document.querySelector("h1")?.textContent.trim() ?? null;
async function until(what, fn, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    let value = null;
    try { value = await fn(); } catch (e) { value = null; }
    if (value) return value;
    if (Date.now() > end) {
      throw new Error(`${what}: not within ${ms} ms (h1 ${JSON.stringify(heading())}; page: ${document.body.innerText.slice(0, 400)})`);
    }
    await sleep(100);
  }
}
const screen = (name, ms) => until(`the screen ${name}`, () => (typeof name === "string" ? heading() === name : name.test(heading() ?? "")), ms);
const visible = (el) => !!el && el.getClientRects().length > 0;
function buttonNamed(name) {
  return [...document.querySelectorAll("button")].find(
    (b) => visible(b) && (b.getAttribute("aria-label") ?? b.textContent).trim() === name) ?? null;
}
function labelled(name) {
  for (const label of document.querySelectorAll("label")) {
    const text = [...label.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE || n.tagName === "SPAN").map((n) => n.textContent).join("").trim();
    if ((text === name || label.textContent.trim() === name) && label.control && visible(label.control)) return label.control;
  }
  return [...document.querySelectorAll("[aria-label]")].find((e) => e.getAttribute("aria-label") === name && visible(e)) ?? null;
}
async function click(name) {
  const b = await until(`the button ${name}`, () => buttonNamed(name));
  b.click();
}
async function fill(name, value) {
  const el = await until(`the field ${name}`, () => labelled(name));
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
}
async function choose(name) {
  const el = await until(`the choice ${name}`, () => labelled(name));
  if (!el.checked) el.click();
}
await until("the first status shown", () => document.body.dataset.ready === "1");
)JS";

// A personal account and a Physics pack whose first question has a picture
// (an SVG the cloud serves; the window loads it from the learner server
// once the pack is downloaded).
constexpr char kRaySvg[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="240" height="120" viewBox="0 0 240 120">)"
    R"(<rect width="240" height="120" fill="#f4f1e8"/><line x1="10" y1="110" x2="120" y2="20" stroke="#b00" )"
    R"(stroke-width="6"/><rect x="120" y="10" width="12" height="100" fill="#246"/></svg>)";

void seed_personal_cloud(fake::FakeCloud& cloud) {
  cloud.add_account({.id = "stu-ada",
                     .userName = "ada",
                     .password = "ada-pw-1",
                     .firstName = "Ada",
                     .lastName = "Obi",
                     .email = std::nullopt});
  fake::PackSpec physics;
  physics.packId = "jamb:Physics";
  physics.subject = "Physics";
  physics.years = "2022";
  physics.questions = 2;
  physics.items = fake::Json::array({
      {{"question", "The picture shows a ray of light. What does it meet?"},
       {"options", {"A prism", "A mirror", "A lens", "Nothing"}},
       {"answer", "B"},
       {"picture", {{"name", "ray.svg"}, {"base64", base64_encode(kRaySvg)}}}},
      {{"question", "What is the unit of force?"},
       {"options", {"Joule", "Watt", "Pascal", "Newton"}},
       {"answer", "D"}},
  });
  cloud.set_catalogue({physics});
}

// The snapshot of one run: there, at the window's size, not blank.
void expect_snapshot(const WindowRun& run, const std::string& artifact) {
  const fs::path png = run.hook_dir / "window.png";
  ASSERT_TRUE(fs::exists(png)) << read_file(run.hook_dir / "snapshot-error.txt");
  keep_artifact_as(png, artifact);
  PngLook look = look_at_png(png);
  EXPECT_EQ(look.width, 1280);
  EXPECT_EQ(look.height, 820);
  EXPECT_GE(look.colours, 3u);
}

// The desktop interface in the real window (WebKit draws it): Welcome on a
// fresh install, home after signing in against the fake cloud, and the
// exam runner on a picture question whose picture comes from the learner
// server. One run of the program each, on the same data directory.
TEST(Window, TheInterfaceShowsWelcomeHomeAndTheRunnerOnAPictureQuestion) {
  require_tools();
  fake::FakeCloud cloud;
  seed_personal_cloud(cloud);
  WindowRunner runner;

  // Welcome; the cloud address set as the page would.
  WindowRun welcome = runner.run(std::string(kPageSteps) + R"JS(
await screen("Welcome to Vellix");
await window.vellix.invoke("set_api_endpoint", { endpoint: ")JS" +
                                 cloud.endpoint() + R"JS(" });
const status = await window.vellix.invoke("app_status");
return { heading: heading(), mode: status.mode, endpoint: status.apiEndpoint,
         buttons: ["Practise on my own", "Run a CBT centre"].filter((n) => buttonNamed(n) !== null) };
)JS");
  ASSERT_EQ(welcome.process.exit_code, 0) << welcome.output();
  Value result = welcome.result();
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  EXPECT_EQ(result["ok"]["heading"], "Welcome to Vellix");
  EXPECT_EQ(result["ok"]["mode"], "none");
  EXPECT_EQ(result["ok"]["endpoint"], cloud.endpoint());
  EXPECT_EQ(result["ok"]["buttons"], (Value{"Practise on my own", "Run a CBT centre"}));
  expect_snapshot(welcome, "desktop-window-welcome.png");
  expect_no_glib_complaints(welcome.output());

  // Sign in through the page; home; the pack downloaded for the next run.
  WindowRun home = runner.run(std::string(kPageSteps) + R"JS(
await screen("Welcome to Vellix");
await click("Practise on my own");
await screen("Sign in");
await fill("Username", "ada");
await fill("Password", "ada-pw-1");
await click("Sign in");
await screen("Hello, Ada", 30000);
const pack = await window.vellix.invoke("download_pack", { packId: "jamb:Physics" });
await sleep(300);
return { heading: heading(), online: document.body.innerText.includes("Online"), pack: pack.status };
)JS");
  ASSERT_EQ(home.process.exit_code, 0) << home.output();
  result = home.result();
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  EXPECT_EQ(result["ok"]["heading"], "Hello, Ada");
  EXPECT_EQ(result["ok"]["online"], true);
  EXPECT_EQ(cloud.requests("desktopLogin").size(), 1u);
  expect_snapshot(home, "desktop-window-home.png");
  expect_no_glib_complaints(home.output());

  // Signed in already: home, then an exam from the start screen, moved on
  // to the picture question once its picture has loaded.
  WindowRun exam = runner.run(std::string(kPageSteps) + R"JS(
await screen("Hello, Ada");
location.hash = "#/start";
await screen(/^Start/);
await choose("JAMB");
await choose("Physics");
await click("Start exam");
await screen("JAMB practice");
// Questions come in a shuffled order: go to the other one through the
// palette when the first is not the picture question.
const shown = () => until("a question shown", () => {
  const text = document.body.innerText;
  const at = text.match(/Question (\d+) of 2/);
  if (!at) return null;
  if (text.includes("ray of light")) return { n: Number(at[1]), ray: true };
  if (text.includes("unit of force")) return { n: Number(at[1]), ray: false };
  return null;
});
let now = await shown();
if (!now.ray) {
  await click(`Question ${3 - now.n}`);
  await until("the other question", async () => (await shown()).ray);
}
const img = await until("the picture", () => document.querySelector("img.vx-picture"));
await until("the picture loaded", () => img.complete && img.naturalWidth > 0, 15000);
const picture = { src: img.src, width: img.naturalWidth, height: img.naturalHeight };
await sleep(300);
return { heading: heading(), picture, hash: location.hash };
)JS");
  ASSERT_EQ(exam.process.exit_code, 0) << exam.output();
  result = exam.result();
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  EXPECT_EQ(result["ok"]["heading"], "JAMB practice");
  EXPECT_TRUE(std::regex_match(result["ok"]["hash"].get<std::string>(), std::regex("#/exam/.+")))
      << result.dump();
  const Value& picture = result["ok"]["picture"];
  ASSERT_TRUE(picture.is_object()) << result.dump();
  EXPECT_TRUE(
      std::regex_match(picture["src"].get<std::string>(), std::regex(R"(http://127\.0\.0\.1:\d+/assets/.+)")))
      << result.dump();
  EXPECT_EQ(picture["width"], 240);
  EXPECT_EQ(picture["height"], 120);
  expect_snapshot(exam, "desktop-window-exam-picture.png");
  expect_no_glib_complaints(exam.output());
}

}  // namespace
}  // namespace vellix
