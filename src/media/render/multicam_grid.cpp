/*
 * Computes where panes and burned-in texts go and writes the matching FFmpeg filter text. Corner
 * names are normalized before they are compared or placed, and labels and font paths pass through
 * the escaping helpers before they enter a clause. The CSS side reads one function at a time from
 * the list, falls back to its neutral value when it is absent or unreadable, and writes a filter
 * just for what differs from neutral. Results depend on the arguments alone, so calls may come in
 * any order.
 */
#include "media/render/multicam_grid.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/number_text.h"
#include "common/path_names.h"
#include "common/utf8.h"
#include "media/render/filter_escape.h"

namespace velkora {

namespace {

constexpr uint64_t kOverlayMargin = 14;
constexpr uint64_t kOverlayLineStep = 40;

// Font size, colours and box shared by every burn-in clause.
constexpr std::string_view kBurnInStyle =
    ":fontsize=24:fontcolor=white@0.85:box=1:boxcolor=black@0.45:boxborderw=6";

// Folds unknown names into "tl" before corners are compared; otherwise "tl" and an unknown name
// would count as different corners and both texts would land on the same spot.
std::string_view normalized_corner(std::string_view corner) {
  if (corner == "tr" || corner == "bl" || corner == "br")
    return corner;
  return "tl";
}

std::string two_digits(uint64_t value) {
  std::string text = int_text(value);
  if (text.size() < 2)
    text.insert(0, 1, '0');
  return text;
}

// Frames per second as the whole rate of a non-drop-frame timecode: rounded, at least 1.
uint64_t timecode_rate(double fps) {
  // NaN needs its own test: it compares false with 1 and would slip through the check below.
  if (std::isnan(fps))
    return 1;
  const double rounded = std::round(fps);
  if (rounded < 1)
    return 1;
  return saturating_cast<uint64_t>(rounded);
}

// "HH\:MM\:SS\:FF" for `start_sec` at `rate`, wrapping after 24 hours.
std::string timecode_text(double start_sec, uint64_t rate) {
  const double start = (std::isnan(start_sec) || start_sec < 0) ? 0.0 : start_sec;
  using wide = unsigned __int128;
  // The rate can be as large as 64 bits allow, so its product with 86400 is formed in 128 bits.
  const wide frames_per_day = wide{rate} * 86400;
  // 3661.5 s at 25 fps is 91537.5, rounded to 91538 frames: 1 hour (90000), 1 minute (1500), 1
  // second (25) and 13 frames, giving 01, 01, 01 and 13.
  const wide total =
      wide{saturating_cast<uint64_t>(std::round(start * static_cast<double>(rate)))} %
      frames_per_day;
  const wide per_hour = wide{rate} * 3600;
  const wide per_minute = wide{rate} * 60;
  const auto hours = static_cast<uint64_t>(total / per_hour);
  const auto minutes = static_cast<uint64_t>((total % per_hour) / per_minute);
  const auto seconds = static_cast<uint64_t>((total % per_minute) / rate);
  const auto frames = static_cast<uint64_t>(total % rate);
  // The colons carry a backslash because this text goes into an option value, where a bare colon
  // would end the option.
  return two_digits(hours) + "\\:" + two_digits(minutes) + "\\:" + two_digits(seconds) +
         "\\:" + two_digits(frames);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal floating-point number: optional sign, digits with an optional fraction, optional
// exponent. No infinities, NaNs or hexadecimal forms; a value beyond the range of a double does
// not parse either.
std::optional<double> parse_decimal(std::string_view text) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && is_digit(text[i]))
      ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  size_t mantissa_digits = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa_digits += digits();
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, while "." and a lone sign
  // do not.
  if (mantissa_digits == 0)
    return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      ++i;
    if (digits() == 0)
      return std::nullopt;
  }
  // Trailing text makes the whole number invalid, so "1.2x" is refused instead of read as 1.2.
  if (i != text.size())
    return std::nullopt;

  // from_chars does not accept a leading plus sign, which the grammar above allows.
  std::string_view number = text;
  if (number.front() == '+')
    number.remove_prefix(1);
  double value = 0;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), value);
  if (r.ec != std::errc() || r.ptr != number.data() + number.size())
    return std::nullopt;
  return value;
}

bool remove_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix))
    return false;
  text.remove_suffix(suffix.size());
  return true;
}

// The argument of the first `name(…)` in `text` (name matched without regard to ASCII case),
// with "deg" and "%" units removed; a percentage stands for its hundredth.
std::optional<double> css_function_value(std::string_view text, std::string_view name) {
  // The name is looked up in a lowered copy, but the argument is cut from the original text; this
  // works because changing ASCII case leaves offsets as they are.
  const std::string lower = ascii_lower(text);
  const size_t at = lower.find(std::string(name) + "(");
  if (at == std::string::npos)
    return std::nullopt;
  const size_t open = at + name.size() + 1;
  const size_t close = text.find(')', open);
  if (close == std::string_view::npos)
    return std::nullopt;

  std::string_view argument = trim_unicode_whitespace(text.substr(open, close - open));
  // Units come off before parsing, since parse_decimal wants nothing but a number: "-3deg" gives
  // -3, and "110%" gives 110 and then 1.1.
  while (remove_suffix(argument, "deg")) {
  }
  bool percent = false;
  while (remove_suffix(argument, "%"))
    percent = true;
  argument = trim_unicode_whitespace(argument);

  const std::optional<double> value = parse_decimal(argument);
  if (!value)
    return std::nullopt;
  return percent ? *value / 100.0 : *value;
}

}  // namespace

std::vector<PaneRect> mc_layout(size_t pane_count) {
  constexpr uint32_t W = kMulticamCanvasWidth;
  constexpr uint32_t H = kMulticamCanvasHeight;
  switch (pane_count) {
    case 0:
      return {};
    case 1:
      return {{0, 0, W, H}};
    case 2:
      return {{0, 0, W / 2, H}, {W / 2, 0, W / 2, H}};
    case 3:
      // Pane 0 keeps the full height on the left; panes 1 and 2 share the right half, one above
      // the other.
      return {{0, 0, W / 2, H}, {W / 2, 0, W / 2, H / 2}, {W / 2, H / 2, W / 2, H / 2}};
    case 4:
      return {{0, 0, W / 2, H / 2},
              {W / 2, 0, W / 2, H / 2},
              {0, H / 2, W / 2, H / 2},
              {W / 2, H / 2, W / 2, H / 2}};
    default:
      break;
  }
  // The column count is the square root rounded up, and the rows follow by rounding up. Five panes
  // give 3 columns and 2 rows of 426 × 360 cells, with pane 4 at (426, 360). Whole-pixel division
  // leaves the last 2 pixel columns of the canvas uncovered.
  const size_t columns = std::max<size_t>(
      1, static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(pane_count)))));
  const size_t rows = (pane_count + columns - 1) / columns;
  const auto cell_width = static_cast<uint32_t>(W / columns);
  const auto cell_height = static_cast<uint32_t>(H / rows);
  std::vector<PaneRect> rects;
  rects.reserve(pane_count);
  for (size_t i = 0; i < pane_count; ++i) {
    rects.push_back({static_cast<uint32_t>((i % columns) * cell_width),
                     static_cast<uint32_t>((i / columns) * cell_height), cell_width, cell_height});
  }
  return rects;
}

OverlayXy mc_overlay_xy(std::string_view corner, uint32_t line) {
  const uint64_t offset = kOverlayMargin + kOverlayLineStep * line;
  const bool right = corner == "tr" || corner == "br";
  const bool bottom = corner == "bl" || corner == "br";
  return {right ? "w-tw-" + int_text(kOverlayMargin) : int_text(kOverlayMargin),
          bottom ? "h-th-" + int_text(offset) : int_text(offset)};
}

std::string mc_overlay_drawtext(std::string_view name_corner, std::string_view timecode_corner,
                                std::string_view font_file, std::optional<std::string_view> label,
                                double timecode_start_sec, double fps, bool burn_timecode) {
  const std::string_view name_at = normalized_corner(name_corner);
  const std::string_view timecode_at = normalized_corner(timecode_corner);
  const bool shared = name_at == timecode_at;
  const std::string font = quoted_filter_value(font_file);

  std::string out;
  // A missing label and one of white space alone are treated alike: no name clause is written.
  const std::string_view name = label ? trim_unicode_whitespace(*label) : std::string_view();
  if (!name.empty()) {
    // With both texts in "tl", the name is drawn at y = 54 and the timecode at y = 14.
    const OverlayXy xy = mc_overlay_xy(name_at, shared ? 1 : 0);
    out += ",drawtext=fontfile='" + font + "':text='" + quoted_drawtext_text(name) + "':x=" + xy.x +
           ":y=" + xy.y;
    out += kBurnInStyle;
  }
  if (burn_timecode) {
    const OverlayXy xy = mc_overlay_xy(timecode_at, 0);
    const uint64_t rate = timecode_rate(fps);
    // The timecode goes in without the escaping helpers: it consists of digits and colons that
    // timecode_text has already escaped, and a second escape would corrupt it.
    out += ",drawtext=fontfile='" + font + "':timecode='" +
           timecode_text(timecode_start_sec, rate) + "':timecode_rate=" + int_text(rate) +
           ":x=" + xy.x + ":y=" + xy.y;
    out += kBurnInStyle;
  }
  return out;
}

std::optional<std::string> mc_css_filter_to_ffmpeg(std::string_view css_filter) {
  const std::string_view text = trim_unicode_whitespace(css_filter);
  if (text.empty() || ascii_lower(text) == "none")
    return std::nullopt;

  const double contrast = css_function_value(text, "contrast").value_or(1.0);
  const double saturation = css_function_value(text, "saturate").value_or(1.0);
  // CSS brightness is a factor with 1 as neutral, while FFmpeg's eq takes an offset with 0 as
  // neutral. Hence brightness(120%) becomes 0.2.
  const std::optional<double> brightness = css_function_value(text, "brightness");
  const double brightness_offset = brightness ? *brightness - 1.0 : 0.0;
  const double hue = css_function_value(text, "hue-rotate").value_or(0.0);

  // Differences up to this size count as neutral, so rounding noise does not add a filter.
  constexpr double kNeutral = 0.001;
  std::string out;
  // One changed value writes all three: "saturate(110%)" gives
  // eq=contrast=1.000:saturation=1.100:brightness=0.000.
  if (std::abs(contrast - 1.0) > kNeutral || std::abs(saturation - 1.0) > kNeutral ||
      std::abs(brightness_offset) > kNeutral) {
    out += "eq=contrast=" + fixed_text(contrast, 3) + ":saturation=" + fixed_text(saturation, 3) +
           ":brightness=" + fixed_text(brightness_offset, 3);
  }
  if (std::abs(hue) > kNeutral) {
    if (!out.empty())
      out += ",";
    out += "hue=h=" + fixed_text(hue, 2);
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

}  // namespace velkora
