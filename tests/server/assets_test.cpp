// The question pictures under /assets and the embedded learner application
// as the fallback, over real HTTP with raw targets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "server/learner_assets.hpp"
#include "server/pictures.hpp"
#include "server/server_fixture.hpp"

namespace vellix::server::testing {
namespace {

// The temporary stream closes at the end of the statement, so the file is complete on disk before
// the server starts. Binary mode keeps the bytes unchanged.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The policies as the learner server must send them, written out here so
// that a slip in the program's own constants shows.
constexpr std::string_view kPicturesPolicyText =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";
// The expected learner-page policy: scripts, connections and fonts come only from the same origin.
// Images may also come from data: or any http or https address, and no other page may frame it.
constexpr std::string_view kPagePolicyText =
    "default-src 'self'; script-src 'self'; connect-src 'self'; font-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: http: https:; frame-ancestors 'none'";

// A picture that holds a script. It must come back byte for byte, with the sandbox policy, so the
// script cannot run even when the picture is opened as a page.
constexpr std::string_view kScriptedSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>fetch('/x?'+localStorage.token)</script></svg>";

class PicturesTest : public ServerTest {
 protected:
  // Fills the pictures folder before the server starts: image and non-image files, a nested
  // folder, a link to a file outside the folder, a link to a folder and a named pipe. Each is a
  // case the /assets tests expect to be served or refused.
  void SetUp() override {
    auto pics = app->pictures_dir;
    std::filesystem::create_directories(pics / "sub");
    write_file(pics / "3f2a9c.png", "PNGDATA");
    write_file(pics / "photo.JPG", "JPEGDATA");
    write_file(pics / "odd.xyz", "XYZ");
    write_file(pics / "drawn.svg", kScriptedSvg);
    write_file(pics / "page.html", "<script>parent.stolen = localStorage.token</script>");
    write_file(pics / "noext", "?");
    write_file(pics / "sub" / "inner.png", "INNER");
    write_file(dir.path() / "outside.png", "SECRET");
    std::filesystem::create_symlink(dir.path() / "outside.png", pics / "link.png");
    std::filesystem::create_directory_symlink(dir.path(), pics / "up");
    // The pipe has a .png name, so only its file kind, not its extension, can explain the refusal.
    ASSERT_EQ(::mkfifo((pics / "pipe.png").c_str(), 0600), 0);
    start();
  }
};

// Pictures come from outside: an image type is served as that type, inside
// a sandbox that runs no script even when the picture is opened as a page;
// anything else only as a download.
TEST_F(PicturesTest, APlainNameOfARegularFileIsServedInertWithItsType) {
  struct Case {
    std::string_view target;
    std::string_view type;
    std::string_view body;
    bool download;
  };
  // Only image extensions, matched regardless of case, are served inline, and a query string is
  // ignored. .xyz, .html and a name without an extension come back as application/octet-stream
  // with an attachment header, so HTML sent from here is never shown as a page.
  const Case cases[] = {
      {"/assets/3f2a9c.png", "image/png", "PNGDATA", false},
      {"/assets/photo.JPG", "image/jpeg", "JPEGDATA", false},
      {"/assets/3f2a9c.png?v=2", "image/png", "PNGDATA", false},
      {"/assets/drawn.svg", "image/svg+xml", kScriptedSvg, false},
      {"/assets/odd.xyz", "application/octet-stream", "XYZ", true},
      {"/assets/page.html", "application/octet-stream", "<script>parent.stolen = localStorage.token</script>",
       true},
      {"/assets/noext", "application/octet-stream", "?", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = fetch(get(c.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("Content-Type"), c.type);
    // Checks that the header appears exactly once, not merely that the first copy matches.
    EXPECT_EQ(r->count("Content-Type"), 1u);
    EXPECT_EQ(r->header("Content-Disposition"),
              c.download ? std::optional<std::string>("attachment") : std::nullopt);
    EXPECT_EQ(r->header("Content-Security-Policy"), kPicturesPolicyText);
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->body, c.body);
  }
  auto head = fetch(request("HEAD", "/assets/3f2a9c.png", ""), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  // The HEAD answer reports the length of the 7-byte PNGDATA body that a GET would send.
  EXPECT_EQ(head->header("Content-Length"), "7");
}

TEST_F(PicturesTest, AnythingButAPlainNameOfARegularFileIsNotFoundWithAnEmptyBody) {
  // Each target resolves to something other than one plain name of a regular file directly in the
  // folder. The list covers dot segments, encoded slashes and dots, links, folders, the pipe,
  // empty and doubled slashes, a trailing slash, backslashes, a NUL byte and a name that differs
  // only in case.
  for (std::string_view target : {
           "/assets/missing.png",
           "/assets/..",
           "/assets/%2e%2e",
           "/assets/.",
           "/assets/a%2fb",
           "/assets/link.png",       // a symbolic link leading outside
           "/assets/up",             // a link to a folder
           "/assets/sub",            // a folder
           "/assets/sub/inner.png",  // two segments
           "/assets/pipe.png",       // not a regular file (and must not block)
           "/assets/../outside.png",
           "/assets/..%2foutside.png",
           "/assets/%2e%2e%2foutside.png",
           "/assets/up/outside.png",
           "/assets//3f2a9c.png",
           "/assets/3f2a9c.png/",
           "/assets/",
           "/assets",
           "/assets/3f2a9c%2epng",
           "/assets/\\..\\outside.png",
           "/assets/%00.png",
           "/assets/~",
           "/assets/3F2A9C.png",
       }) {
    SCOPED_TRACE(target);
    auto r = fetch(get(target));
    ASSERT_TRUE(r);
    // Every refusal looks the same, a 404 with an empty body and a zero length, whatever rule
    // rejected the name.
    EXPECT_EQ(r->status, 404u);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_EQ(r->header("Content-Security-Policy"), kPicturesPolicyText);
  }
}

TEST_F(PicturesTest, OnlyGetAndHeadAreServed) {
  // Methods other than GET and HEAD get a 405 with an Allow header, and they still carry the
  // pictures policy.
  for (std::string_view method : {"POST", "PUT", "DELETE", "PATCH"}) {
    auto r = fetch(request(method, "/assets/3f2a9c.png", ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405u);
    EXPECT_EQ(r->header("Allow"), "GET, HEAD");
    EXPECT_EQ(r->header("Content-Security-Policy"), kPicturesPolicyText);
  }
}

// A name may start with dots or be made only of dots, as long as it is neither . nor .. itself. A
// name is rejected if it is empty or holds a separator, a space, a percent sign, a byte outside
// ASCII or a NUL.
TEST(PictureNames, OnlyOnePlainNameIsAccepted) {
  for (std::string_view ok : {"a", "3f2a9c.png", "A-b_c.d", "...", ".hidden", "x..y"})
    EXPECT_TRUE(is_plain_picture_name(ok)) << ok;
  // The three-byte view keeps the embedded NUL, where a plain literal would end at it.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "a\\b", "a b", "a%2e", "\xc3\xa9.png", std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_plain_picture_name(bad)) << bad;
}

// ---- the learner application -----------------------------------------------

constexpr std::string_view kLearnerPage = "<html>learner</html>";
constexpr std::string_view kIndex = "<html>index</html>";
constexpr std::string_view kScript = "console.log(1)";
constexpr std::string_view kFont = "wOF2";

// Sorted by path in byte order, which puts README first; the built-in table is later required to
// have this order. Paths carry no leading slash.
const AssetEntry kTable[] = {
    {"README", "plain"},
    {"app/index-4f9a.js", kScript},
    {"app/katex-9b.woff", "wOFF"},
    {"app/lato-bold-2c.woff2", kFont},
    {"exams/jamb.webp", "RIFF"},
    {"learner.html", kLearnerPage},
    {"questions/triangle.svg", "<svg/>"},
    {"vellix-mark.png", "PNG"},
};
// kWithIndex holds both pages, to show that index.html wins. kNoPage holds neither page, to reach
// the built-in one.
const AssetEntry kWithIndex[] = {{"index.html", kIndex}, {"learner.html", kLearnerPage}};
const AssetEntry kNoPage[] = {{"app/index-4f9a.js", kScript}};

// One target, with the body, Content-Type and Cache-Control it must get back.
struct AppCase {
  std::string_view target;
  std::string_view body;
  std::string_view type;
  std::optional<std::string_view> cache;
};

constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kYear = "public, max-age=31536000, immutable";
constexpr std::string_view kPageType = "text/html; charset=utf-8";

// Leading slashes and any query are dropped, and a target naming a table file exactly gets that
// file. Anything else, including a difference in case or percent-encoding and a bare folder, gets
// the page as text/html; charset=utf-8. Only app/ files named with forward slashes get the
// year-long cache; the backslash spelling gets the file with no-cache. A page reached by its own
// name is plain text/html.
const AppCase kAppCases[] = {
    {"/", kLearnerPage, kPageType, kNoCache},
    {"", kLearnerPage, kPageType, kNoCache},
    {"/exam/123", kLearnerPage, kPageType, kNoCache},
    {"/api/nope", kLearnerPage, kPageType, kNoCache},
    {"/app/index-4f9a.js", kScript, "text/javascript", kYear},
    {"//app/index-4f9a.js", kScript, "text/javascript", kYear},
    {"///app/index-4f9a.js?x=1", kScript, "text/javascript", kYear},
    {"/app\\index-4f9a.js", kScript, "text/javascript", kNoCache},
    {"/App/index-4f9a.js", kLearnerPage, kPageType, kNoCache},
    {"/app/index-4f9a.JS", kLearnerPage, kPageType, kNoCache},
    {"/app/index%2D4f9a.js", kLearnerPage, kPageType, kNoCache},
    {"/app/lato-bold-2c.woff2", kFont, "font/woff2", kYear},
    {"/app/katex-9b.woff", "wOFF", "application/font-woff", kYear},
    {"/exams/jamb.webp", "RIFF", "image/webp", kNoCache},
    {"/questions/triangle.svg", "<svg/>", "image/svg+xml", kNoCache},
    {"/vellix-mark.png", "PNG", "image/png", kNoCache},
    {"/README", "plain", "application/octet-stream", kNoCache},
    {"/learner.html", kLearnerPage, "text/html", kNoCache},
    {"/learner.html?x=1", kLearnerPage, "text/html", kNoCache},
    {"/app/", kLearnerPage, kPageType, kNoCache},
};

// serve_learner_app is called directly, with no server, so the empty target can be tried as well.
TEST(LearnerApp, AnswersFilesAndThePageByTheRules) {
  for (const AppCase& c : kAppCases) {
    SCOPED_TRACE(c.target);
    Response r = serve_learner_app(kTable, c.target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body_view(), c.body);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Cache-Control"), c.cache);
    EXPECT_EQ(r.header("Content-Security-Policy"), kPagePolicyText);
  }
}

TEST(LearnerApp, ThePageIsIndexBeforeLearnerAndTheBuiltInPageOnlyWithoutEither) {
  Response r = serve_learner_app(kWithIndex, "/nothing");
  EXPECT_EQ(r.body_view(), kIndex);
  EXPECT_EQ(r.header("Content-Type"), kPageType);

  // With neither index.html nor learner.html, every target that is not a table file, app/ paths
  // included, gets the built-in page, sent with no Cache-Control.
  for (std::string_view target : {"/", "/exam/1", "/app/other.js"}) {
    Response b = serve_learner_app(kNoPage, target);
    EXPECT_EQ(b.status, 200u);
    EXPECT_EQ(b.body_view(), builtin_learner_page());
    EXPECT_EQ(b.header("Content-Type"), kPageType);
    EXPECT_FALSE(b.header("Cache-Control"));
    // The policy lets its inline style through.
    EXPECT_EQ(b.header("Content-Security-Policy"), kPagePolicyText);
    EXPECT_NE(kPagePolicyText.find("style-src 'self' 'unsafe-inline'"), std::string_view::npos);
  }
  // A file that is in the table is still served when no page exists.
  EXPECT_EQ(serve_learner_app(kNoPage, "/app/index-4f9a.js").body_view(), kScript);

  std::string_view page = builtin_learner_page();
  // The built-in page must carry its title, the message about the missing student app build, the
  // build command and its three colour values.
  for (std::string_view part : {"<title>Vellix</title>", "Vellix centre", "width=device-width",
                                "The centre computer is running, but the student app was not built into it.",
                                "<code>pnpm --dir ui build</code>", "#1787CC", "#f6f8fb", "#222D3F"})
    EXPECT_NE(page.find(part), std::string_view::npos) << part;
}

// Lookup takes a path without a leading slash and matches it exactly. A backslash counts as a
// slash, but a shorter name or one with a trailing space does not match, and an empty table finds
// nothing.
TEST(LearnerApp, LookupTurnsBackslashesAndIsExact) {
  EXPECT_EQ(asset_lookup(kTable, "app\\index-4f9a.js"), kScript);
  EXPECT_EQ(asset_lookup(kTable, "app/index-4f9a.js"), kScript);
  EXPECT_FALSE(asset_lookup(kTable, "/app/index-4f9a.js"));
  EXPECT_FALSE(asset_lookup(kTable, "learner.htm"));
  EXPECT_FALSE(asset_lookup(kTable, "learner.html "));
  EXPECT_FALSE(asset_lookup({}, "learner.html"));
}

TEST(LearnerApp, ContentTypesByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.html", "text/html"},
      {"a.HTM", "application/octet-stream"},
      {"a.css", "text/css"},
      {"a.js", "text/javascript"},
      {"a.png", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"a.webp", "image/webp"},
      {"a.ttf", "font/ttf"},
      {"a.woff", "application/font-woff"},
      {"a.WOFF2", "font/woff2"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.bmp", "image/bmp"},
      {"a.ico", "image/x-icon"},
      {"a", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"x/y.tar.gz", "application/octet-stream"},
  };
  // Only the last extension counts, compared regardless of case, and only when a name comes before
  // the dot in the final path segment. So .png, a., a folder named dir.png and .tar.gz all fall
  // back to application/octet-stream, and .HTM maps to nothing.
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(LearnerApp, TheBuiltInTableIsSortedAndHasAPage) {
  AssetTable table = learner_assets();
  ASSERT_FALSE(table.empty());
  // The table must be sorted by path and hold a page, and no path may start with a slash or
  // contain a backslash, since lookup compares paths exactly.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
  EXPECT_TRUE(asset_lookup(table, "learner.html") || asset_lookup(table, "index.html"));
  for (const AssetEntry& e : table) {
    EXPECT_FALSE(e.path.starts_with('/')) << e.path;
    EXPECT_EQ(e.path.find('\\'), std::string_view::npos) << e.path;
  }
}

// The table this program was built with (the built application, or the
// placeholder of a checkout built without Node): page routes answer the page,
// the hashed files under app/ are cached for good, and every /app/ file the
// page names is in the table, so a deep link like /exam/ID loads.
TEST(LearnerApp, TheBuiltInTableServesItsPageAndItsHashedFiles) {
  AssetTable table = learner_assets();
  auto page = asset_lookup(table, "index.html");
  // index.html is tried first, the same order the server uses, so the expected page is the one it
  // would choose.
  if (!page) page = asset_lookup(table, "learner.html");
  ASSERT_TRUE(page);
  for (std::string_view target : {"/", "/exam/x", "/results/1?from=home"}) {
    Response r = serve_learner_app(table, target);
    EXPECT_EQ(r.body_view(), *page) << target;
    EXPECT_EQ(r.header("Content-Type"), kPageType) << target;
    EXPECT_EQ(r.header("Cache-Control"), kNoCache) << target;
  }
  for (const AssetEntry& e : table) {
    if (!e.path.starts_with("app/")) continue;
    // Each hashed file under app/ is fetched by its own path; it must come back at full length
    // with the year-long cache.
    Response r = serve_learner_app(table, "/" + std::string(e.path));
    EXPECT_EQ(r.body_view().size(), e.data.size()) << e.path;
    EXPECT_EQ(r.header("Cache-Control"), kYear) << e.path;
  }
  // Scans the page for each quoted string starting with /app/ and checks that the path after the
  // slash is a table entry. With the quote at at, at + 2 skips the quote and the slash, so
  // "/app/x.js" yields app/x.js.
  for (std::size_t at = page->find("\"/app/"); at != std::string_view::npos;
       at = page->find("\"/app/", at + 1)) {
    std::size_t end = page->find('"', at + 1);
    ASSERT_NE(end, std::string_view::npos);
    std::string_view named = page->substr(at + 2, end - at - 2);
    EXPECT_TRUE(asset_lookup(table, named)) << named;
  }
}

class LearnerAppHttpTest : public ServerTest {};

TEST_F(LearnerAppHttpTest, TheServerAnswersEveryOtherPathFromTheTable) {
  ServerOptions o;
  o.assets = AssetTable(kTable);
  start(std::move(o));
  for (const AppCase& c : kAppCases) {
    // An empty target cannot be sent as an HTTP request line, so that case is left to the direct
    // test above.
    if (c.target.empty()) continue;
    SCOPED_TRACE(c.target);
    auto r = fetch(get(c.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Content-Type"), c.type);
    EXPECT_EQ(r->header("Cache-Control"), c.cache);
  }
  // Every method is served alike.
  auto post = fetch(request("POST", "/exam/1", "x"));
  // A POST to a page route gets the page too, with its body ignored.
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, kLearnerPage);

  // The server restarts with a table that has no page, so the root falls back to the built-in page
  // over HTTP as well.
  stop();
  ServerOptions none;
  none.assets = AssetTable(kNoPage);
  start(std::move(none));
  auto built_in = fetch(get("/"));
  ASSERT_TRUE(built_in);
  EXPECT_EQ(built_in->body, builtin_learner_page());
}

// Whatever answers, and however the request went, the browser is told not to
// guess a type of its own; the page and the pictures carry their policies.
TEST_F(LearnerAppHttpTest, EveryAnswerForbidsSniffingAndThePageAndPicturesCarryTheirPolicies) {
  ServerOptions o;
  o.assets = AssetTable(kTable);
  start(std::move(o));
  // This fixture adds no pictures before start, so the folder and one picture are made here.
  std::filesystem::create_directories(app->pictures_dir);
  write_file(app->pictures_dir / "p.png", "PNG");
  struct Case {
    std::string raw;
    unsigned status;
    std::optional<std::string_view> policy;
  };
  // Answers come from every handler and from the request parser itself: the page and its files, a
  // picture found and one missing, an API route with a wrong method, a preflight and a wrong
  // content type. The parser cases are a length of 1048577, one byte over 1 MiB, and a negative
  // length. Only page and picture answers carry a policy.
  const Case cases[] = {
      {get("/"), 200, kPagePolicyText},
      {get("/exam/1"), 200, kPagePolicyText},
      {get("/app/index-4f9a.js"), 200, kPagePolicyText},
      {get("/assets/p.png"), 200, kPicturesPolicyText},
      {get("/assets/none.png"), 404, kPicturesPolicyText},
      {get("/api/health"), 200, std::nullopt},
      {get("/api/sign-in"), 405, std::nullopt},
      {request("OPTIONS", "/api/sign-in", ""), 200, std::nullopt},
      {request("POST", "/api/sign-in", "{}", "Content-Type: text/plain\r\n"), 415, std::nullopt},
      {"POST /api/sign-in HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n", 413, std::nullopt},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    auto r = fetch(c.raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->count("X-Content-Type-Options"), 1u);
    // nullopt means the answer must carry no Content-Security-Policy header at all.
    EXPECT_EQ(r->header("Content-Security-Policy"), c.policy);
  }
}

}  // namespace
}  // namespace vellix::server::testing
