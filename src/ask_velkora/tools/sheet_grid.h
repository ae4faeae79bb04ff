#pragma once

// A sheet as the model reads it: the rectangle of its cells that hold values, one line per
// row, cells joined by tabs, trailing white space removed. The rectangle's left edge is only
// known once the last row is in, so rows are kept until then; but only as many as the text
// cap can still show: once the kept rows would fill it, later rows count only for the edge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask_velkora/tools/workbook.h"

namespace velkora::ask_velkora {

// The characters of the tool's answer, and whether it passed its cap.
class CappedText {
 public:
  static constexpr size_t kCap = 200'000;
  void append(std::string_view text, size_t chars) {
    text_.append(text);
    chars_ += chars;
  }
  void append(std::string_view text);  // counts the characters itself
  size_t chars() const { return chars_; }
  bool over_cap() const { return chars_ > kCap; }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  size_t chars_ = 0;
};

class SheetGrid : public RowSink {
 public:
  // `before`: the characters that the answer holds before this sheet's first row.
  explicit SheetGrid(size_t before) : before_(before) {}

  void row(SheetRow&& row) override;
  bool empty() const { return !min_row_; }

  // Appends the rows, each with a line feed, checking the cap after each; true when the cap
  // was passed (the rest of the sheet is then left out).
  bool render(CappedText& out) const;

 private:
  struct Line {
    uint64_t index = 0;
    uint64_t repeat = 1;
    uint64_t first_column = 0;
    std::string text;  // from the row's own first cell, trailing white space removed
    size_t chars = 0;
  };
  // The row's text from its first cell on, at most one more character than the cap.
  static Line line_of(const SheetRow& row);

  size_t before_;
  std::optional<uint64_t> min_row_;
  uint64_t min_column_ = UINT64_MAX;
  std::vector<Line> lines_;
  bool full_ = false;  // the kept lines already pass the cap
  // What the kept lines cost with the current left edge, saturating.
  uint64_t line_feeds_ = 0;   // one per row of the rectangle, gaps included
  uint64_t text_chars_ = 0;   // the lines' own texts
  uint64_t edge_tabs_ = 0;    // tabs before each line's first cell
  uint64_t shown_lines_ = 0;  // lines with any text (blank ones get no tabs)
};

}  // namespace velkora::ask_velkora
