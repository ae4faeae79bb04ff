#include "ask_velkora/tools/sheet_grid.h"

#include <algorithm>

#include "common/number_text.h"
#include "common/utf8.h"

namespace velkora::ask_velkora {
namespace {

// No line is longer than this: a line that alone passes the cap is cut there (a row can
// claim millions of repeated cells in a few bytes).
constexpr size_t kMaxLineChars = CappedText::kCap + 1;

uint64_t times(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

void CappedText::append(std::string_view text) {
  append(text, utf8_char_count(text));
}

SheetGrid::Line SheetGrid::line_of(const SheetRow& row) {
  Line line;
  line.index = row.index;
  line.repeat = row.repeat;
  line.first_column = row.cells.front().column;
  // Trailing white space goes: the line ends with the last cell that shows anything, and
  // that cell's last copy loses its own trailing white space.
  size_t last = row.cells.size();
  std::string_view last_text;
  while (last > 0) {
    last_text = trim_trailing_unicode_whitespace(row.cells[last - 1].text);
    if (!last_text.empty())
      break;
    --last;
  }
  if (last == 0)
    return line;  // nothing but white space: an empty line
  uint64_t column = line.first_column;
  const auto room = [&] { return kMaxLineChars - line.chars; };
  const auto add = [&](std::string_view text) {
    if (line.chars >= kMaxLineChars)
      return;
    const size_t chars = utf8_char_count(text);
    if (chars <= room()) {
      line.text.append(text);
      line.chars += chars;
    } else {
      line.text.append(utf8_first_chars(text, room()));
      line.chars = kMaxLineChars;
    }
  };
  const auto add_tabs = [&](uint64_t count) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, room()));
    line.text.append(n, '\t');
    line.chars += n;
  };
  for (size_t i = 0; i < last && line.chars < kMaxLineChars; ++i) {
    const SheetCell& cell = row.cells[i];
    add_tabs(cell.column - column);
    column = cell.column;
    const bool is_last = i + 1 == last;
    for (uint64_t k = 0; k < cell.repeat && line.chars < kMaxLineChars; ++k) {
      if (k > 0) {
        add_tabs(1);
        ++column;
      }
      add(is_last && k + 1 == cell.repeat ? last_text : std::string_view(cell.text));
    }
  }
  return line;
}

void SheetGrid::row(SheetRow&& row) {
  if (row.cells.empty())
    return;
  if (!min_row_)
    min_row_ = row.index;
  const uint64_t first_column = row.cells.front().column;
  if (first_column < min_column_) {
    // Every line kept so far moves right by the difference.
    if (min_column_ != UINT64_MAX)
      edge_tabs_ = saturating_add(edge_tabs_, times(shown_lines_, min_column_ - first_column));
    min_column_ = first_column;
  }
  if (full_)
    return;
  lines_.push_back(line_of(row));
  const Line& line = lines_.back();
  // The rows of the rectangle up to the end of this one, each a line feed.
  const uint64_t rows_so_far = saturating_add(line.index - *min_row_, line.repeat);
  line_feeds_ = rows_so_far;
  if (line.chars > 0) {
    text_chars_ = saturating_add(text_chars_, times(line.chars, line.repeat));
    edge_tabs_ = saturating_add(edge_tabs_, times(line.first_column - min_column_, line.repeat));
    shown_lines_ = saturating_add(shown_lines_, line.repeat);
  }
  const uint64_t total = saturating_add(saturating_add(static_cast<uint64_t>(before_), line_feeds_),
                                        saturating_add(text_chars_, edge_tabs_));
  full_ = total > CappedText::kCap;
}

bool SheetGrid::render(CappedText& out) const {
  if (!min_row_)
    return false;
  uint64_t next_index = *min_row_;
  for (const Line& line : lines_) {
    // The empty rows between kept ones.
    for (uint64_t gap = line.index - next_index; gap > 0; --gap) {
      out.append("\n", 1);
      if (out.over_cap())
        return true;
    }
    std::string text;
    size_t chars = 0;
    if (line.chars > 0) {
      const size_t tabs =
          static_cast<size_t>(std::min<uint64_t>(line.first_column - min_column_, kMaxLineChars));
      text.assign(tabs, '\t');
      const std::string_view rest = utf8_first_chars(line.text, kMaxLineChars - tabs);
      text.append(rest);
      chars = tabs + std::min(line.chars, kMaxLineChars - tabs);
    }
    text += '\n';
    for (uint64_t k = 0; k < line.repeat; ++k) {
      out.append(text, chars + 1);
      if (out.over_cap())
        return true;
    }
    next_index = saturating_add(line.index, line.repeat);
  }
  return false;
}

}  // namespace velkora::ask_velkora
