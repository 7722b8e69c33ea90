/*
 * Turns the join URL into an SVG QR code. plan_qr_segments runs a shortest-path dynamic program
 * over byte positions to split the text into the numeric, alphanumeric and byte segments with the
 * fewest bits. render_join_qr plans once per version range and hands the segments to qrcodegen at
 * level M, moving to the next range when they do not fit. It then draws every dark module as a
 * square in one SVG path.
 */
#include "lan/join_qr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <optional>
#include <qrcodegen.hpp>

#include "base/error.hpp"

namespace vellix::lan {
namespace {

using Mode = QrSegmentPlan::Mode;
constexpr Mode kModes[] = {Mode::numeric, Mode::alphanumeric, Mode::byte};

bool encodable(Mode m, unsigned char c) {
  switch (m) {
    case Mode::numeric:
      return c >= '0' && c <= '9';
    case Mode::alphanumeric:
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' ||
             c == '*' || c == '+' || c == '-' || c == '.' || c == '/' || c == ':';
    case Mode::byte:
      return true;
  }
  return false;
}

// Width of the character-count field.
int count_bits(Mode m, int version) {
  // Rows follow the Mode order and columns the version ranges 1-9, 10-26 and 27-40, so the enum
  // must keep the order numeric, alphanumeric, byte.
  int range = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  static constexpr int kWidths[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
  return kWidths[static_cast<int>(m)][range];
}

// Bits of the data of a segment of `n` characters.
int data_bits(Mode m, int n) {
  switch (m) {
    case Mode::numeric:
      // Three digits take 10 bits, and a leftover one or two digits take 4 or 7, so five digits
      // give 10 + 7 = 17.
      return 10 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 == 1 ? 4 : 7);
    case Mode::alphanumeric:
      return 11 * (n / 2) + 6 * (n % 2);
    case Mode::byte:
      return 8 * n;
  }
  return 0;
}

qrcodegen::QrSegment make_segment(const QrSegmentPlan& p) {
  switch (p.mode) {
    case Mode::numeric:
      return qrcodegen::QrSegment::makeNumeric(p.text.c_str());
    case Mode::alphanumeric:
      return qrcodegen::QrSegment::makeAlphanumeric(p.text.c_str());
    case Mode::byte:
      break;
  }
  return qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(p.text.begin(), p.text.end()));
}

}  // namespace

std::vector<QrSegmentPlan> plan_qr_segments(std::string_view data, int version, int* bits) {
  // best[i]: fewest bits for the first i bytes; from[i]: the last segment
  // of that best split (its start and mode).
  const std::size_t n = data.size();
  std::vector<long long> best(n + 1, LLONG_MAX);
  std::vector<std::pair<std::size_t, Mode>> from(n + 1, {0, Mode::byte});
  best[0] = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    for (Mode m : kModes) {
      const int cc = count_bits(m, version);
      const std::size_t max_len = (std::size_t{1} << cc) - 1;
      // Every start j of a run of m-characters ending at i.
      for (std::size_t j = i; j-- > 0;) {
        // Walking j leftwards, the first character this mode cannot hold ends the search, so every
        // candidate segment holds only characters of mode m.
        if (!encodable(m, static_cast<unsigned char>(data[j])) || i - j > max_len) break;
        if (best[j] == LLONG_MAX) continue;
        // A segment costs a 4-bit mode indicator, the count field and its data: five digits at
        // version 1 cost 4 + 10 + 17 = 31 bits, against 4 + 8 + 40 = 52 as bytes.
        long long cost = best[j] + 4 + cc + data_bits(m, static_cast<int>(i - j));
        if (cost < best[i]) {
          best[i] = cost;
          from[i] = {j, m};
        }
      }
    }
  }
  std::vector<QrSegmentPlan> plan;
  // Walks from[] back from the end, so segments come out last first and are reversed below; empty
  // data gives an empty plan and 0 bits.
  for (std::size_t i = n; i > 0;) {
    auto [j, m] = from[i];
    plan.push_back(QrSegmentPlan{m, std::string(data.substr(j, i - j))});
    i = j;
  }
  std::reverse(plan.begin(), plan.end());
  if (bits) *bits = static_cast<int>(best[n]);
  return plan;
}

QrSvg render_join_qr(std::string_view data) {
  static constexpr int kRanges[3][2] = {{1, 9}, {10, 26}, {27, 40}};
  std::optional<qrcodegen::QrCode> code;
  std::string too_long;
  // A plan fits only one range's count widths, so each range is planned separately and the
  // smallest is tried first; only the last range's overflow message is kept.
  for (const auto& r : kRanges) {
    std::vector<qrcodegen::QrSegment> segs;
    for (const auto& p : plan_qr_segments(data, r[0])) segs.push_back(make_segment(p));
    try {
      code.emplace(
          qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::MEDIUM, r[0], r[1], -1, false));
      break;
    } catch (const qrcodegen::data_too_long& e) {
      too_long = e.what();
    }
  }
  if (!code) throw Error(too_long);

  QrSvg out;
  out.version = code->getVersion();
  out.modules = code->getSize();
  const int side = out.modules + 8;
  // The side is the ceiling of 220 over the module count plus the 4-module quiet zone on each
  // side: 29 modules give 37, so 6 px each and 222 px wide.
  out.module_px = std::max(1, (220 + side - 1) / side);
  out.side_px = side * out.module_px;
  const int s = out.module_px;
  const int w = out.side_px;

  std::string& svg = out.svg;
  svg.reserve(static_cast<std::size_t>(out.modules * out.modules) * 12 + 400);
  svg += "<?xml version=\"1.0\" standalone=\"yes\"?>";
  svg += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 "
      "{0} {0}\" "
      "shape-rendering=\"crispEdges\">",
      w);
  svg += fmt::format("<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>", w);
  svg += "<path fill=\"#222D3F\" d=\"";
  for (int y = 0; y < out.modules; ++y) {
    for (int x = 0; x < out.modules; ++x) {
      if (!code->getModule(x, y)) continue;
      const int px = (x + 4) * s;
      const int py = (y + 4) * s;
      // Each dark module becomes a square subpath that returns to its corner, and crispEdges keeps
      // neighbouring squares from showing seams.
      fmt::format_to(std::back_inserter(svg), "M{} {}h{}v{}H{}V{}", px, py, s, s, px, py);
    }
  }
  svg += "\"/></svg>";
  return out;
}

}  // namespace vellix::lan
