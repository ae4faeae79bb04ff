/*
 * Pane rectangles, overlay coordinates, drawtext clauses and colour filters are compared here as
 * plain values and strings. The checks build on one another: first the layout of the 1280x720
 * canvas, then the corner and line coordinates, then the clauses that join those coordinates to
 * escaped text and a timecode, and last the translation of CSS looks. Tables of cases name the
 * current row with SCOPED_TRACE, so a failure shows which input caused it. The tests share only
 * constants and a helper without state, so they can run in any order.
 */
#include "media/render/multicam_grid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds the expected rectangles row by row from the index alone: the remainder gives the column
// and the quotient the row. With 3 columns of 426x360, index 4 lands in column 1, row 1, at (426,
// 360). The column count must not be zero.
std::vector<PaneRect> grid(uint32_t columns, uint32_t cell_w, uint32_t cell_h, size_t n) {
  std::vector<PaneRect> out;
  for (uint32_t i = 0; i < n; ++i) {
    out.push_back({(i % columns) * cell_w, (i / columns) * cell_h, cell_w, cell_h});
  }
  return out;
}

// No panes give no rectangles. Three panes are the uneven case: the first keeps the full height of
// the left half, and the other two share the right half.
TEST(McLayout, FixedArrangementsForUpToFourPanes) {
  EXPECT_TRUE(mc_layout(0).empty());
  EXPECT_EQ(mc_layout(1), (std::vector<PaneRect>{{0, 0, 1280, 720}}));
  EXPECT_EQ(mc_layout(2), (std::vector<PaneRect>{{0, 0, 640, 720}, {640, 0, 640, 720}}));
  EXPECT_EQ(mc_layout(3),
            (std::vector<PaneRect>{{0, 0, 640, 720}, {640, 0, 640, 360}, {640, 360, 640, 360}}));
  EXPECT_EQ(mc_layout(4),
            (std::vector<PaneRect>{
                {0, 0, 640, 360}, {640, 0, 640, 360}, {0, 360, 640, 360}, {640, 360, 640, 360}}));
}

// A third of 1280 is 426.67, so cells are cut to 426 whole pixels and three of them end at 1278.
// The last row is neither stretched nor centred when it is short.
TEST(McLayout, FivePanesLeaveTheRightEdgeAndTheSixthCellEmpty) {
  EXPECT_EQ(mc_layout(5), (std::vector<PaneRect>{{0, 0, 426, 360},
                                                 {426, 0, 426, 360},
                                                 {852, 0, 426, 360},
                                                 {0, 360, 426, 360},
                                                 {426, 360, 426, 360}}));
}

TEST(McLayout, UniformGridsFillRowsFromTheTopLeft) {
  struct Case {
    size_t n;
    uint32_t columns, cell_w, cell_h;
  };
  // The counts sit on both sides of each change of grid. Going from 9 to 10 panes adds a fourth
  // column and keeps three rows of 240; going from 12 to 13 keeps four columns and adds a row, so
  // the height drops to 720 / 4 = 180.
  const Case cases[] = {{5, 3, 426, 360},  {6, 3, 426, 360},  {7, 3, 426, 240},  {8, 3, 426, 240},
                        {9, 3, 426, 240},  {10, 4, 320, 240}, {12, 4, 320, 240}, {13, 4, 320, 180},
                        {16, 4, 320, 180}, {17, 5, 256, 180}, {20, 5, 256, 180}, {21, 5, 256, 144},
                        {25, 5, 256, 144}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(mc_layout(c.n), grid(c.columns, c.cell_w, c.cell_h, c.n));
  }
}

TEST(McLayout, GridsOfFiveToNinePanesSpan1278Pixels) {
  for (size_t n = 5; n <= 9; ++n) {
    uint32_t right = 0;
    uint32_t bottom = 0;
    // The furthest right and bottom edges are taken over the whole layout, because the last pane
    // of a short row does not reach the right edge of the grid.
    for (const PaneRect& r : mc_layout(n)) {
      right = std::max(right, r.x + r.width);
      bottom = std::max(bottom, r.y + r.height);
    }
    EXPECT_EQ(right, 1278u) << n;
    EXPECT_EQ(bottom, 720u) << n;
  }
}

TEST(McOverlayXy, CornersAndLines) {
  struct Case {
    const char* corner;
    uint32_t line;
    const char* x;
    const char* y;
  };
  const Case cases[] = {
      {"tl", 0, "14", "14"},           {"tl", 1, "14", "54"},           {"tr", 0, "w-tw-14", "14"},
      {"tr", 1, "w-tw-14", "54"},      {"bl", 0, "14", "h-th-14"},      {"bl", 1, "14", "h-th-54"},
      {"br", 0, "w-tw-14", "h-th-14"}, {"br", 1, "w-tw-14", "h-th-54"}, {"BR", 0, "14", "14"},
      {"tl", 2, "14", "94"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.corner) + " " + std::to_string(c.line));
    const OverlayXy xy = mc_overlay_xy(c.corner, c.line);
    EXPECT_EQ(xy.x, c.x);
    EXPECT_EQ(xy.y, c.y);
  }
}

constexpr const char* kStyle =
    ":fontsize=24:fontcolor=white@0.85:box=1:boxcolor=black@0.45:boxborderw=6";

TEST(McOverlayDrawtext, NameAndTimecodeSharingACorner) {
  const std::string out =
      mc_overlay_drawtext("tl", "tl", "/fonts/mono.ttf", "Cam A", 3600, 25, true);
  EXPECT_EQ(out, std::string(",drawtext=fontfile='/fonts/mono.ttf':text='Cam A':x=14:y=54") +
                     kStyle +
                     ",drawtext=fontfile='/fonts/mono.ttf':timecode='01\\:00\\:00\\:00'"
                     ":timecode_rate=25:x=14:y=14" +
                     kStyle);
}

TEST(McOverlayDrawtext, CornersAreNormalisedBeforeLinesAreShared) {
  struct Case {
    const char* name_corner;
    const char* tc_corner;
    const char* name_xy;
    const char* tc_xy;
  };
  const Case cases[] = {
      // Distinct corners: both texts on the line nearest their corner.
      {"tl", "tr", ":x=14:y=14:", ":x=w-tw-14:y=14:"},
      {"br", "bl", ":x=w-tw-14:y=h-th-14:", ":x=14:y=h-th-14:"},
      // Shared bottom corner: the name moves up, above the timecode.
      {"br", "br", ":x=w-tw-14:y=h-th-54:", ":x=w-tw-14:y=h-th-14:"},
      // Unknown spellings are top left, and so share the corner with a "tl" timecode.
      {"TR", "tl", ":x=14:y=54:", ":x=14:y=14:"},
      {"top-right", "", ":x=14:y=54:", ":x=14:y=14:"},
      {"", "tr", ":x=14:y=14:", ":x=w-tw-14:y=14:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name_corner) + "/" + c.tc_corner);
    const std::string out = mc_overlay_drawtext(c.name_corner, c.tc_corner, "f", "N", 0, 25, true);
    // The output is split where the timecode clause starts, so that each coordinate is looked for
    // in its own clause and swapped positions cannot pass.
    const size_t tc_at = out.find(",drawtext=fontfile='f':timecode=");
    // This must stop the test, since substr with npos as its start would throw.
    ASSERT_NE(tc_at, std::string::npos) << out;
    EXPECT_THAT(out.substr(0, tc_at), HasSubstr(c.name_xy));
    EXPECT_THAT(out.substr(tc_at), HasSubstr(c.tc_xy));
  }
}

TEST(McOverlayDrawtext, BlankLabelsAndNoTimecodeDrawNothing) {
  EXPECT_EQ(mc_overlay_drawtext("tl", "tr", "f", std::nullopt, 0, 25, false), "");
  EXPECT_EQ(mc_overlay_drawtext("tl", "tr", "f", "   ", 0, 25, false), "");
  EXPECT_EQ(mc_overlay_drawtext("tl", "tr", "f", "\t\u00a0\u3000", 0, 25, false), "");
  // The label is trimmed of Unicode white space; the timecode alone keeps its own corner.
  EXPECT_EQ(mc_overlay_drawtext("tl", "tr", "f", "\u00a0 Cam B \n", 0, 25, false),
            std::string(",drawtext=fontfile='f':text='Cam B':x=14:y=14") + kStyle);
  const std::string only_tc = mc_overlay_drawtext("tl", "tl", "f", " ", 0, 25, true);
  EXPECT_THAT(only_tc, Not(HasSubstr(":text=")));
  EXPECT_THAT(only_tc, HasSubstr(":x=14:y=14:"));
}

TEST(McOverlayDrawtext, TimecodeStartAndRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double start;
    double fps;
    const char* expected;
  };
  // The rate is rounded to a whole number of at least 1, and the fraction of the second is
  // multiplied by it to give the frame: 86399.96 at 25 leaves 0.96 * 25 = 24. Negative and NaN
  // starts count as zero. An infinite rate saturates at the largest 64-bit unsigned value.
  const Case cases[] = {
      {3600, 25, "timecode='01\\:00\\:00\\:00':timecode_rate=25:"},
      {3600, 29.97, "timecode='01\\:00\\:00\\:00':timecode_rate=30:"},
      {3661.5, 25, "timecode='01\\:01\\:01\\:13':timecode_rate=25:"},  // 12.5 frames round up
      {90000, 25, "timecode='01\\:00\\:00\\:00':timecode_rate=25:"},   // wraps after 24 hours
      {86399.96, 25, "timecode='23\\:59\\:59\\:24':timecode_rate=25:"},
      {-5, 25, "timecode='00\\:00\\:00\\:00':timecode_rate=25:"},
      {nan, 25, "timecode='00\\:00\\:00\\:00':timecode_rate=25:"},
      {10, 23.5, "timecode='00\\:00\\:10\\:00':timecode_rate=24:"},  // halves away from zero
      {10, 0.4, "timecode='00\\:00\\:10\\:00':timecode_rate=1:"},
      {10, nan, "timecode='00\\:00\\:10\\:00':timecode_rate=1:"},
      {10, -30, "timecode='00\\:00\\:10\\:00':timecode_rate=1:"},
      {1, 120, "timecode='00\\:00\\:01\\:00':timecode_rate=120:"},
      {1.5, 120, "timecode='00\\:00\\:01\\:60':timecode_rate=120:"},
      {inf, inf, "timecode_rate=18446744073709551615:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " @ " + std::to_string(c.fps));
    // Without a label the timecode is the only clause. The colon that ends each expected text pins
    // the whole rate, so that "1" cannot match the start of "120".
    EXPECT_THAT(mc_overlay_drawtext("tl", "tr", "f", std::nullopt, c.start, c.fps, true),
                HasSubstr(c.expected));
  }
}

TEST(McOverlayDrawtext, LabelsAndFontPathsAreEscapedForEveryGraphLevel) {
  struct Case {
    const char* label;
    const char* text_option;
  };
  // A label passes three levels: drawtext expansion, option value and graph quoting. The backslash
  // is doubled by the first two, giving four. The quote in "It's" becomes \' as an option value,
  // and the graph level then closes the quotes, adds \' and reopens them. Brackets, commas and
  // semicolons are already protected by the quotes.
  const Case cases[] = {
      {"It's", "text='It\\'\\''s'"},
      {"a:b", "text='a\\:b'"},
      {"back\\slash", "text='back\\\\\\\\slash'"},
      {"100%", "text='100\\\\%'"},
      {"%{pts}", "text='\\\\%{pts}'"},
      {"[v0];[x]", "text='[v0];[x]'"},
      {"a,b", "text='a,b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(mc_overlay_drawtext("tl", "tr", "f", c.label, 0, 25, false),
                HasSubstr(std::string(":") + c.text_option + ":x="));
  }
  // A font path is not expanded by drawtext, so it passes only the option and graph levels; its
  // colon gets one backslash.
  EXPECT_THAT(mc_overlay_drawtext("tl", "tr", "/a b/it's:x.ttf", "L", 0, 25, true),
              HasSubstr("fontfile='/a b/it\\'\\''s\\:x.ttf':timecode="));
}

TEST(McCssFilterToFfmpeg, Looks) {
  struct Case {
    const char* css;
    std::optional<std::string> expected;
  };
  // CSS brightness is a factor while eq takes an offset, so 0.94 becomes 0.94 - 1 = -0.060.
  // Changes of about 0.001 or less are dropped, and eq is written with its three values as soon as
  // one differs. The first of two equal functions wins, a name is also found inside a longer word,
  // and a value that is not a finite number or lacks its closing bracket is ignored.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"none", std::nullopt},
      {" NONE ", std::nullopt},
      {"contrast(1.0) saturate(1)", std::nullopt},
      {"contrast(1.0009)", std::nullopt},
      {"contrast(1.002)", "eq=contrast=1.002:saturation=1.000:brightness=0.000"},
      {"brightness(0.998)", "eq=contrast=1.000:saturation=1.000:brightness=-0.002"},
      {"hue-rotate(0.001deg)", std::nullopt},
      {"hue-rotate(0.002deg)", "hue=h=0.00"},
      {"contrast(1.4) saturate(1.5) brightness(0.94)",
       "eq=contrast=1.400:saturation=1.500:brightness=-0.060"},
      {"contrast(1.3) saturate(1.25) brightness(0.97) hue-rotate(-3deg)",
       "eq=contrast=1.300:saturation=1.250:brightness=-0.030,hue=h=-3.00"},
      {"hue-rotate(90deg) sepia(0.2)", "hue=h=90.00"},
      {"sepia(0.5)", std::nullopt},
      {"Contrast(120%)", "eq=contrast=1.200:saturation=1.000:brightness=0.000"},
      {"SATURATE( 50 % )", "eq=contrast=1.000:saturation=0.500:brightness=0.000"},
      {"hue-rotate(+45.5)", "hue=h=45.50"},
      {"hue-rotate(1e1degdeg)", "hue=h=10.00"},
      {"hue-rotate(1rad)", std::nullopt},
      {"hue-rotate(0.25turn)", std::nullopt},
      {"hue-rotate(5DEG)", std::nullopt},  // units are matched in the text as written
      {"contrast(abc)", std::nullopt},
      {"contrast(1.2", std::nullopt},
      {"contrast(inf)", std::nullopt},
      {"contrast(nan)", std::nullopt},
      {"contrast(1e999)", std::nullopt},
      {"contrast(2) contrast(3)", "eq=contrast=2.000:saturation=1.000:brightness=0.000"},
      {"xcontrast(2)", "eq=contrast=2.000:saturation=1.000:brightness=0.000"},
      {"contrast(.5)", "eq=contrast=0.500:saturation=1.000:brightness=0.000"},
      // Only the recognised numbers reach the graph; no other text from the look is copied.
      {"contrast(1.1);[in]drawtext=text=x[out] brightness(1)",
       "eq=contrast=1.100:saturation=1.000:brightness=0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.css);
    EXPECT_EQ(mc_css_filter_to_ffmpeg(c.css), c.expected);
  }
}

}  // namespace
}  // namespace velkora
