/*
 * Checks the join QR encoder from several sides: the version, module size, SVG text and format
 * bits that render_join_qr produces; how plan_qr_segments splits text into numeric, alphanumeric
 * and byte segments, against hand-worked plans and an exhaustive search; the version limits; and a
 * round trip through external tools. Helpers read a rendered SVG path back into a module grid and
 * pull the error-correction level out of it, so the drawing is checked as a QR symbol and not only
 * as text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>

#include "base/error.hpp"
#include "base/process.hpp"
#include "lan/join_qr.hpp"
#include "support/temp_dir.hpp"

namespace vellix::lan {
namespace {

using Mode = QrSegmentPlan::Mode;

}  // namespace

// Lets GoogleTest print a plan as {mode number, "text"} in failure messages. It sits in
// vellix::lan, outside the anonymous namespace, so argument-dependent lookup finds it next to
// QrSegmentPlan.
void PrintTo(const QrSegmentPlan& p, std::ostream* os) {
  *os << "{" << static_cast<int>(p.mode) << ", \"" << p.text << "\"}";
}

namespace {

// The dark modules of a drawn code, read back from its path.
std::vector<std::vector<bool>> modules_of(const QrSvg& q) {
  // The grid is indexed [y][x] and stays light until a subpath marks a module dark.
  std::vector<std::vector<bool>> m(q.modules, std::vector<bool>(q.modules, false));
  // Each dark module is drawn as its own square subpath: a move to the corner, h and v by one
  // module, then H and V back to the start.
  static const std::regex sub("M(\\d+) (\\d+)h(\\d+)v(\\d+)H(\\d+)V(\\d+)");
  // Starting the search at the path's d attribute keeps the regex away from the numbers in the
  // header.
  auto start = q.svg.find(" d=\"");
  for (std::sregex_iterator it(q.svg.begin() + start, q.svg.end(), sub), end; it != end; ++it) {
    // Pixel offsets become module indices once the four-module quiet zone is dropped. With
    // module_px 7, M28 28 is module (0, 0).
    int x = std::stoi((*it)[1]) / q.module_px - 4;
    int y = std::stoi((*it)[2]) / q.module_px - 4;
    // These checks make every subpath exactly one module wide and closed back at its own corner.
    // The v length is not compared.
    EXPECT_EQ(std::stoi((*it)[3]), q.module_px);
    EXPECT_EQ((*it)[1], (*it)[5]);
    EXPECT_EQ((*it)[2], (*it)[6]);
    m.at(y).at(x) = true;
  }
  return m;
}

// The error-correction level in the code's format information: 0 is M,
// 1 L, 2 H, 3 Q.
int ecc_level(const std::vector<std::vector<bool>>& m) {
  // at(x, y) is 1 for a dark module at column x, row y.
  auto at = [&](int x, int y) { return m[y][x] ? 1 : 0; };
  int bits = 0;
  // Gathers the 15 format bits from the copy beside the top-left finder: down column 8 over rows 0
  // to 8, then back along row 8 over columns 7 and 5 to 0. Row 6 and column 6 are skipped because
  // the QR layout gives them to the timing patterns.
  for (int i = 0; i < 6; ++i) bits |= at(8, i) << i;
  bits |= at(8, 7) << 6;
  bits |= at(8, 8) << 7;
  bits |= at(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= at(14 - i, 8) << i;
  // The XOR removes the fixed mask that the QR standard lays over the format bits, and bits 13 and
  // 14 then hold the two level bits.
  return ((bits ^ 0x5412) >> 13) & 3;
}

// The expected version, module size in pixels and full side in pixels for one input.
struct QrCase {
  std::string data;
  int version;
  int module_px;
  int side_px;
};

TEST(JoinQrTest, VersionSizeAndDrawing) {
  // The side is (17 + 4 × version + 8 quiet-zone modules) × module_px: version 2 gives 33 × 7 =
  // 231, and version 1 gives 29 × 8 = 232.
  const QrCase cases[] = {
      {"http://192.168.1.20:8080", 2, 7, 231},
      {"", 1, 8, 232},
      // In bytes alone this needs version 3; mixed segments fit version 2.
      {"http://192.168.100.200:8080", 2, 7, 231},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    QrSvg q = render_join_qr(c.data);
    EXPECT_EQ(q.version, c.version);
    EXPECT_EQ(q.modules, 17 + 4 * c.version);
    EXPECT_EQ(q.module_px, c.module_px);
    EXPECT_EQ(q.side_px, c.side_px);
    const std::string w = std::to_string(c.side_px);
    // The exact SVG prefix up to where the path data begins, with the side used as width, height
    // and viewBox.
    const std::string head =
        "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
        "version=\"1.1\" width=\"" +
        w + "\" height=\"" + w + "\" viewBox=\"0 0 " + w + " " + w +
        "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + w +
        "\" fill=\"#ffffff\"/><path fill=\"#222D3F\" d=\"";
    ASSERT_EQ(q.svg.substr(0, head.size()), head);
    EXPECT_TRUE(q.svg.ends_with("\"/></svg>"));
    // The whole drawing must be a single line of text.
    EXPECT_EQ(q.svg.find('\n'), std::string::npos);
    // The first dark module is the top-left corner of a finder pattern,
    // just inside the quiet zone.
    const std::string s = std::to_string(c.module_px), o = std::to_string(4 * c.module_px);
    const std::string first = "M" + o + " " + o + "h" + s + "v" + s + "H" + o + "V" + o;
    EXPECT_EQ(q.svg.compare(head.size(), first.size(), first), 0) << q.svg.substr(head.size(), 40);
    // At version 2 a module is 7 px, so the quiet zone ends at 4 × 7 = 28.
    if (c.version == 2) EXPECT_EQ(first, "M28 28h7v7H28V28");
    // Level M as asked: the first URL would also fit at Q, which an encoder
    // that raises the level would pick.
    EXPECT_EQ(ecc_level(modules_of(q)), 0);
  }
}

TEST(JoinQrTest, SegmentsTakeTheFewestBits) {
  struct Case {
    std::string data;
    std::vector<QrSegmentPlan> plan;
  } cases[] = {
      {"", {}},
      {"0123456789", {{Mode::numeric, "0123456789"}}},
      {"HTTP://A.B:80", {{Mode::alphanumeric, "HTTP://A.B:80"}}},
      {"http://192.168.1.20:8080", {{Mode::byte, "http"}, {Mode::alphanumeric, "://192.168.1.20:8080"}}},
      {"abc1234567890123def", {{Mode::byte, "abc"}, {Mode::numeric, "1234567890123"}, {Mode::byte, "def"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Version 1 fixes the widths of the count fields used to price each split.
    EXPECT_EQ(plan_qr_segments(c.data, 1), c.plan);
  }
  // The optional third argument receives the planned total in bits.
  int bits = 0;
  plan_qr_segments("http://192.168.100.200:8080", 2, &bits);
  // The 27 characters as one byte segment cost a 4-bit mode, an 8-bit count and 216 data bits, 228
  // in all, which is over the 224 available. The mixed plan must fit at or under that limit.
  EXPECT_LE(bits, 28 * 8);            // version 2 at M holds 28 data codewords
  EXPECT_GT(4 + 8 + 27 * 8, 28 * 8);  // bytes alone do not
}

// Fewest bits over every split into segments and every mode per segment.
int brute_force_bits(const std::string& s, int version) {
  const int n = static_cast<int>(s.size());
  if (n == 0) return 0;
  // Which characters each mode may carry. Byte mode takes anything, so every segment has a finite
  // price.
  auto ok = [](Mode m, char c) {
    if (m == Mode::numeric) return c >= '0' && c <= '9';
    if (m == Mode::alphanumeric)
      return std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:").find(c) !=
             std::string_view::npos;
    return true;
  };
  auto cost = [&](Mode m, const std::string& seg) {
    for (char c : seg)
      if (!ok(m, c)) return 1 << 20;
    int k = static_cast<int>(seg.size());
    // The character-count field width depends on the version range: 1–9, 10–26 or 27–40.
    int cc = m == Mode::numeric        ? (version <= 9    ? 10
                                          : version <= 26 ? 12
                                                          : 14)
             : m == Mode::alphanumeric ? (version <= 9    ? 9
                                          : version <= 26 ? 11
                                                          : 13)
                                       : (version <= 9 ? 8 : 16);
    // Numeric packs 3 digits into 10 bits, with 4 or 7 bits for a leftover 1 or 2 digits.
    // Alphanumeric packs 2 characters into 11 bits, with 6 bits for a leftover one. Bytes take 8
    // bits each. For example, five digits at version 1 cost 4 + 10 + 17 = 31 bits.
    int data = m == Mode::numeric        ? 10 * (k / 3) + (k % 3 == 1   ? 4
                                                           : k % 3 == 2 ? 7
                                                                        : 0)
               : m == Mode::alphanumeric ? 11 * (k / 2) + 6 * (k % 2)
                                         : 8 * k;
    return 4 + cc + data;
  };
  int best = 1 << 30;
  // When bit i−1 of cuts is set, a new segment starts before character i, so all 2^(n−1) splits
  // are tried; with n at most 11 that is 1024 splits.
  for (int cuts = 0; cuts < (1 << (n - 1)); ++cuts) {
    std::vector<std::string> segs(1);
    for (int i = 0; i < n; ++i) {
      if (i > 0 && (cuts >> (i - 1)) & 1) segs.emplace_back();
      segs.back() += s[i];
    }
    int total = 0;
    for (const auto& seg : segs) {
      total += std::min({cost(Mode::numeric, seg), cost(Mode::alphanumeric, seg), cost(Mode::byte, seg)});
    }
    best = std::min(best, total);
  }
  return best;
}

TEST(JoinQrTest, SegmenterMatchesExhaustiveSearch) {
  // A fixed seed keeps the 300 random strings the same on every run.
  std::mt19937 rng(20260301);
  // Digits, capitals and : / . - are alphanumeric, while lowercase a forces byte mode, so all
  // three modes compete.
  const std::string alphabet = "0123456789ABZ:/.a-";
  for (int round = 0; round < 300; ++round) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 11);
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    // One version from each count-width range.
    for (int version : {1, 10, 27}) {
      int bits = 0;
      auto plan = plan_qr_segments(s, version, &bits);
      std::string joined;
      for (const auto& p : plan) joined += p.text;
      // The plan must cover the input exactly and in order before its bit count is compared with
      // the exhaustive minimum.
      ASSERT_EQ(joined, s);
      ASSERT_EQ(bits, brute_force_bits(s, version)) << s << " at version " << version;
    }
  }
}

TEST(JoinQrTest, VersionRangesAndTooLongData) {
  // Version 9 at M holds 182 data codewords (1456 bits): 432 digits take
  // 1454 bits there; 433 need version 10, whose count field is wider.
  EXPECT_EQ(render_join_qr(std::string(432, '7')).version, 9);
  EXPECT_EQ(render_join_qr(std::string(433, '7')).version, 10);
  try {
    // 3000 bytes are more than the largest version holds at level M, so rendering must throw.
    render_join_qr(std::string(3000, 'x'));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

// The drawn code as a phone camera would see it: rendered to pixels and
// read back by a decoder.
TEST(JoinQrTest, ADecoderReadsTheUrlBack) {
  vellix::testing::TempDir dir;
  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.capture_stderr = true;
  // Each URL is rendered, converted to PNG with rsvg-convert and decoded with zbarimg; both tools
  // must be on the PATH.
  for (const std::string url :
       {"http://192.168.1.20:8080", "http://192.168.100.200:8080", "http://10.0.0.5:8099"}) {
    SCOPED_TRACE(url);
    std::ofstream(dir.file("qr.svg"), std::ios::binary) << render_join_qr(url).svg;
    auto png =
        system_process_runner().run({"rsvg-convert", "-o", dir.file("qr.png"), dir.file("qr.svg")}, opts);
    ASSERT_EQ(png.exit_code, 0) << png.text();
    // stderr is left out for the decoder so that output holds only the decoded text, which zbarimg
    // --raw ends with a newline.
    ProcessOptions quiet = opts;
    quiet.capture_stderr = false;
    auto read = system_process_runner().run({"zbarimg", "--raw", "-q", dir.file("qr.png")}, quiet);
    ASSERT_EQ(read.exit_code, 0) << read.text();
    EXPECT_EQ(read.output, url + "\n");
  }
}

}  // namespace
}  // namespace vellix::lan
