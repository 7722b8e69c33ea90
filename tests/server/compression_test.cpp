// The learner application sent gzip-compressed to browsers that accept it:
// the Accept-Encoding rules, and every file of the built table over real
// HTTP, with and without compression, to GET and to HEAD.

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "server/learner_assets.hpp"
#include "server/server_fixture.hpp"

namespace vellix::server::testing {
namespace gzip_test {

// The bytes a gzip stream holds, or none when it is not one whole, valid
// stream.
std::optional<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  std::vector<char> chunk(64 * 1024);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

Headers accept_headers(const std::vector<std::string_view>& values) {
  Headers h;
  h.add("Host", "test");
  for (std::string_view v : values) h.add("Accept-Encoding", v);
  return h;
}

TEST(AcceptEncoding, GzipIsSentOnlyWhereTheRequestAcceptsIt) {
  struct Case {
    std::vector<std::string_view> values;  // one Accept-Encoding header each
    bool gzip;
  };
  const Case cases[] = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br, zstd"}, true},
      {{"br;q=1.0, gzip;q=0.8, *;q=0.1"}, true},
      {{" deflate ,\tgzip ; q=0.001 "}, true},
      {{"gzip;q=1"}, true},
      {{"gzip;q=1.000"}, true},
      {{"gzip;level=9"}, true},
      {{"gzip;Q=0.5"}, true},
      {{"*"}, true},
      {{"identity, *;q=0.5"}, true},
      {{"br", "gzip"}, true},
      {{"identity"}, false},
      {{"br, deflate, zstd"}, false},
      {{"gzipx, xgzip, gz"}, false},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;Q=0"}, false},
      {{"*;q=0"}, false},
      {{"*, gzip;q=0"}, false},
      {{"gzip;q=0, *"}, false},
      {{"gzip", "gzip;q=0"}, false},
      {{"gzip;q=0", "*"}, false},
      {{"gzip;q=0.0001"}, false},  // four decimals: no weight
      {{"gzip;q=1.5"}, false},
      {{"gzip;q=abc"}, false},
      {{"gzip;q="}, false},
      {{"gzip;q=-1"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (std::string_view v : c.values) shown += "[" + std::string(v) + "]";
    EXPECT_EQ(accepts_gzip(accept_headers(c.values)), c.gzip) << shown;
  }
  // Other headers never count.
  Headers other;
  other.add("Accept", "gzip");
  other.add("TE", "gzip");
  EXPECT_FALSE(accepts_gzip(other));
}

// Formats that gzip cannot shrink (fonts already compressed, pictures).
bool precompressed(std::string_view path) {
  for (std::string_view ext : {".woff2", ".woff", ".png", ".jpg", ".jpeg", ".gif", ".webp"})
    if (path.ends_with(ext)) return true;
  return false;
}

TEST(LearnerAppGzip, TheBuiltTableHoldsAReproducibleSmallerCopyOfWhatCompresses) {
  AssetTable table = learner_assets();
  ASSERT_FALSE(table.empty());
  int copies = 0;
  for (const AssetEntry& e : table) {
    SCOPED_TRACE(e.path);
    if (precompressed(e.path)) {
      EXPECT_TRUE(e.gzip.empty());
      continue;
    }
    // The page, its scripts and styles always compress.
    if (e.path.ends_with(".html") || e.path.ends_with(".js") || e.path.ends_with(".css"))
      EXPECT_FALSE(e.gzip.empty());
    if (e.gzip.empty()) continue;
    ++copies;
    EXPECT_LT(e.gzip.size(), e.data.size());
    EXPECT_EQ(gunzip(e.gzip), std::string(e.data));
    // gzip -n: no file name and no time stamp in the header, so a build
    // of the same files gives the same bytes.
    ASSERT_GE(e.gzip.size(), 10u);
    EXPECT_EQ(e.gzip[3] & 0x08, 0) << "a file name is stored";
    EXPECT_EQ(e.gzip.substr(4, 4), std::string_view("\0\0\0\0", 4)) << "a time stamp is stored";
  }
  EXPECT_GT(copies, 0);
}

// Whether any Vary header of `r` lists Accept-Encoding (letter case ignored).
bool varies_by_encoding(const Reply& r) {
  for (const auto& [name, value] : r.headers) {
    if (!iequals(name, "Vary")) continue;
    for (std::size_t at = 0; at <= value.size();) {
      std::size_t comma = std::min(value.find(',', at), value.size());
      std::string_view item = std::string_view(value).substr(at, comma - at);
      while (item.starts_with(' ')) item.remove_prefix(1);
      while (item.ends_with(' ')) item.remove_suffix(1);
      if (iequals(item, "accept-encoding")) return true;
      at = comma + 1;
    }
  }
  return false;
}

class LearnerAppGzipHttpTest : public ServerTest {};

// Every file of the built table (and the page at a deep link): the plain
// bytes without Accept-Encoding or with gzip refused, the copy (which
// gunzips to the plain bytes) with gzip accepted, and HEAD answering the
// same heads with no body. Type, cache rules and policy stay as they are.
TEST_F(LearnerAppGzipHttpTest, EveryFileIsSentPlainOrCompressedAsTheRequestAccepts) {
  start();
  AssetTable table = learner_assets();
  const AssetEntry* page = asset_find(table, "index.html");
  if (!page) page = asset_find(table, "learner.html");
  ASSERT_TRUE(page);

  std::vector<std::pair<std::string, const AssetEntry*>> targets;
  for (const AssetEntry& e : table) targets.emplace_back("/" + std::string(e.path), &e);
  targets.emplace_back("/exam/1?from=home", page);

  struct Ask {
    std::string_view extra;  // header lines
    bool gzip;               // whether these headers accept gzip
  };
  const Ask asks[] = {
      {"", false},
      {"Accept-Encoding: gzip, deflate, br\r\n", true},
      {"Accept-Encoding: gzip;q=0\r\n", false},
      {"Accept-Encoding: *\r\n", true},
      {"Accept-Encoding: *, gzip;q=0\r\n", false},
  };
  for (const auto& [target, entry] : targets) {
    SCOPED_TRACE(target);
    auto plain = fetch(get(target));
    ASSERT_TRUE(plain);
    for (const Ask& ask : asks) {
      SCOPED_TRACE(ask.extra);
      const bool compressed = ask.gzip && !entry->gzip.empty();
      const std::string_view sent = compressed ? entry->gzip : entry->data;
      for (bool head : {false, true}) {
        SCOPED_TRACE(head ? "HEAD" : "GET");
        auto r = head ? fetch(request("HEAD", target, "", ask.extra), true) : fetch(get(target, ask.extra));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->header("Content-Length"), std::to_string(sent.size()));
        EXPECT_EQ(r->body, head ? std::string() : std::string(sent));
        if (compressed && !head) EXPECT_EQ(gunzip(r->body), std::string(entry->data));
        EXPECT_EQ(r->header("Content-Encoding"),
                  compressed ? std::optional<std::string>("gzip") : std::nullopt);
        EXPECT_EQ(r->count("Content-Encoding"), compressed ? 1u : 0u);
        // A file with a copy varies by Accept-Encoding in both forms.
        EXPECT_EQ(varies_by_encoding(*r), !entry->gzip.empty());
        for (std::string_view name : {"Content-Type", "Cache-Control", "Content-Security-Policy"})
          EXPECT_EQ(r->header(name), plain->header(name)) << name;
        // An entity tag, should one come, names one form only.
        if (compressed && plain->header("ETag")) EXPECT_NE(r->header("ETag"), plain->header("ETag"));
      }
    }
  }
}

// The copies are no paths of their own: "<file>.gz" is an unknown path,
// answered as every unknown path is (the page, compressed only when the
// request accepts gzip), never with the file's copy.
TEST_F(LearnerAppGzipHttpTest, ACopyIsNeverReachedByItsOwnPath) {
  start();
  AssetTable table = learner_assets();
  const std::string_view asks[] = {"", "Accept-Encoding: gzip\r\n"};
  std::vector<Reply> unknown;
  for (std::string_view extra : asks) {
    auto r = fetch(get("/app/no-such-file.js", extra));
    ASSERT_TRUE(r);
    unknown.push_back(*r);
  }
  int tried = 0;
  for (const AssetEntry& e : table) {
    if (e.gzip.empty()) continue;
    ++tried;
    std::string target = "/" + std::string(e.path) + ".gz";
    SCOPED_TRACE(target);
    for (std::size_t i = 0; i < std::size(asks); ++i) {
      auto r = fetch(get(target, asks[i]));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, unknown[i].status);
      EXPECT_EQ(r->body, unknown[i].body);
      for (std::string_view name : {"Content-Type", "Content-Encoding", "Cache-Control"})
        EXPECT_EQ(r->header(name), unknown[i].header(name)) << name;
    }
    // Asked plainly, no gzip stream comes back.
    EXPECT_FALSE(fetch(get(target))->body.starts_with("\x1f\x8b"));
  }
  EXPECT_GT(tried, 0);
}

// A table whose files have no copies (the desktop window's, a test's) is
// answered plain whatever the request accepts, with no Vary of its own.
TEST_F(LearnerAppGzipHttpTest, FilesWithoutACopyAreSentPlainToEveryone) {
  static constexpr AssetEntry kPlainTable[] = {{"app/a.js", "let a = 1;"},
                                               {"learner.html", "<!doctype html>"}};
  ServerOptions o;
  o.assets = AssetTable(kPlainTable);
  start(std::move(o));
  for (std::string_view target : {"/app/a.js", "/", "/app/a.js.gz"}) {
    auto r = fetch(get(target, "Accept-Encoding: gzip\r\n"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->header("Content-Encoding")) << target;
    EXPECT_FALSE(varies_by_encoding(*r)) << target;
    EXPECT_EQ(r->body, target == "/app/a.js" ? "let a = 1;" : "<!doctype html>") << target;
  }
}

}  // namespace gzip_test
}  // namespace vellix::server::testing
