#pragma once

// The geometry and burn-in texts shared by the multicam renders: panes on a fixed 1280 × 720
// canvas, drawtext clauses for camera names and a running timecode, and the conversion of a
// CSS filter list into FFmpeg colour filters. Pure functions: no process, no file, no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

inline constexpr uint32_t kMulticamCanvasWidth = 1280;
inline constexpr uint32_t kMulticamCanvasHeight = 720;

// One pane on the canvas, in pixels from the top-left corner.
struct PaneRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;

  bool operator==(const PaneRect&) const = default;
};

// The rectangles of `pane_count` panes, pane 0 first: fixed arrangements for one to four panes,
// a uniform grid filled row by row from the top left for five or more.
std::vector<PaneRect> mc_layout(size_t pane_count);

// The x and y expressions of a drawtext filter for a text in `corner` ("tl", "tr", "bl" or
// "br"; anything else counts as top left), `line` 0 being the line nearest the corner.
struct OverlayXy {
  std::string x;
  std::string y;
};
OverlayXy mc_overlay_xy(std::string_view corner, uint32_t line);

// The burn-in clauses to append to a pane's video filter chain: the camera name (when `label`
// is not blank) and, when `burn_timecode` is set, a running timecode starting at
// `timecode_start_sec` at the rounded `fps`. Each clause begins with ","; the empty text means
// nothing is drawn. Corners other than "tr", "bl" and "br" count as "tl"; when both texts share
// a corner the timecode sits nearest to it. The label and the font path are escaped so that
// they are drawn and opened exactly as written.
std::string mc_overlay_drawtext(std::string_view name_corner, std::string_view timecode_corner,
                                std::string_view font_file, std::optional<std::string_view> label,
                                double timecode_start_sec, double fps, bool burn_timecode);

// The FFmpeg filters ("eq=…", "hue=…" or both, joined by ",") for a CSS filter list such as
// "contrast(1.2) saturate(110%) hue-rotate(-3deg)"; nothing when the look is neutral. Only
// contrast, saturate, brightness and hue-rotate are read; all other text is ignored.
std::optional<std::string> mc_css_filter_to_ffmpeg(std::string_view css_filter);

}  // namespace velkora
