#pragma once
// The join QR code: the learner URL as a QR code (error-correction level M,
// smallest version that holds it) drawn as one SVG document.

#include <string>
#include <string_view>
#include <vector>

namespace vellix::lan {

// One segment of a QR code's data.
struct QrSegmentPlan {
  enum class Mode { numeric, alphanumeric, byte };
  Mode mode;
  std::string text;  // the bytes the segment carries

  bool operator==(const QrSegmentPlan&) const = default;
};

// Splits `data` into numeric, alphanumeric and byte segments that take the
// fewest bits for a code of `version` (versions with the same count-field
// widths share one plan: 1-9, 10-26, 27-40). `bits`, when given, gets the
// total. Kanji never applies: the join URL is ASCII.
std::vector<QrSegmentPlan> plan_qr_segments(std::string_view data, int version, int* bits = nullptr);

struct QrSvg {
  int version = 0;
  int modules = 0;    // per side, without the quiet zone
  int module_px = 0;  // pixels per module
  int side_px = 0;    // image width and height
  std::string svg;
};

// Encodes `data` at level M (never raised) in the smallest version from 1
// to 40 that holds it, with the mask chosen by the penalty rules, and draws
// it: a quiet zone of 4 modules, modules of the smallest whole size that
// makes the image at least 220 px wide, dark "#222D3F" on "#ffffff".
// Throws Error with the encoder's text when the data does not fit.
QrSvg render_join_qr(std::string_view data);

}  // namespace vellix::lan
