// The pieces under the workbook readers: the streaming XML scanner, whatever sizes the bytes
// arrive in, and the sheet grid against a plain rendering of the whole rectangle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ask_velkora/tools/sheet_grid.h"
#include "ask_velkora/tools/xml_pieces.h"
#include "common/utf8.h"

namespace velkora::ask_velkora {
namespace {

// Hands out a text in pieces of at most `piece` bytes.
class TextSource : public ByteSource {
 public:
  TextSource(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {}
  size_t read(char* out, size_t size) override {
    const size_t n = std::min({size, piece_, text_.size() - at_});
    std::memcpy(out, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t piece_;
  size_t at_ = 0;
};

// What a scan sees: every tag's kind and name, and every `row` element taken whole.
std::vector<std::string> scan(const std::string& xml, size_t piece) {
  XmlScanner scanner(std::make_unique<TextSource>(xml, piece), "part.xml");
  std::vector<std::string> seen;
  for (;;) {
    const XmlTag tag = scanner.next_tag();
    if (tag.kind == TagKind::EndOfDocument)
      return seen;
    if (tag.kind == TagKind::Start && local_name(tag.name) == "row") {
      std::string element;
      scanner.take_element(element);
      seen.push_back("row " + element);
    } else if (tag.kind == TagKind::Start && tag.name == "skip") {
      scanner.skip_element();
      seen.push_back("skipped");
    } else {
      const char* kind = tag.kind == TagKind::Start ? "start "
                         : tag.kind == TagKind::End ? "end "
                                                    : "empty ";
      seen.push_back(kind + std::string(tag.name));
    }
  }
}

TEST(XmlScanner, SeesTheSameWhateverPiecesTheBytesArriveIn) {
  const std::string row1 =
      "<x:row r=\"1\"><!-- </x:row> --><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c>"
      "<x:c a='>' b=\"'\"><x:is><x:t><![CDATA[</x:row> <b>]]></x:t></x:is></x:c></x:row>";
  const std::string row2 = "<x:row r=\"2\"><x:c><x:v>" + std::string(100'000, 'z') +
                           "</x:v></x:c><?pi </x:row>?></x:row>";
  std::string xml =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE w [<!ENTITY e \"<a>\">]>\n"
      "<w xmlns:x=\"urn:x\">text &amp; more<x:sheetData>" +
      row1 + "\n  " + row2 + "<x:row r=\"3\"/><skip><row><row/></row></skip>";
  std::vector<std::string> expected = {
      "start w", "start x:sheetData", "row " + row1, "row " + row2, "empty x:row", "skipped",
  };
  // Many small rows, so that tags of every kind straddle the ends of the pieces.
  for (int i = 4; i < 3000; ++i) {
    const std::string small = "<x:row r=\"" + std::to_string(i) + "\"><x:c><x:v>" +
                              std::to_string(i) + "</x:v></x:c></x:row>";
    xml += small + "<!--c--><?p?>";
    expected.push_back("row " + small);
  }
  xml += "</x:sheetData></w>";
  expected.push_back("end x:sheetData");
  expected.push_back("end w");
  for (const size_t piece : {1, 2, 7, 13, 100, 1000, 4096, 65536, 1 << 20})
    EXPECT_EQ(scan(xml, piece), expected) << "pieces of " << piece;
}

TEST(XmlScanner, BrokenDocumentsFailNamingThePart) {
  struct Case {
    std::string xml;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"<w><row><c>", "part.xml: the document ends inside an element"},
      {"<w><row a=\"1>", "part.xml: the document ends inside a tag"},
      {"<w><!-- never closed", "part.xml: the document ends inside markup"},
      {"<w>< row/>", "part.xml: malformed tag"},
      {"<w><row <c>", "part.xml: malformed tag"},
      {std::string("<\0w\0>\0", 6), "part.xml: only UTF-8 documents can be read"},
  };
  for (const Case& c : cases) {
    try {
      scan(c.xml, 3);
      ADD_FAILURE() << "no failure for " << c.xml;
    } catch (const SheetError& e) {
      EXPECT_EQ(e.what(), c.failure) << c.xml;
    }
  }
}

TEST(XmlBatch, ParsesTakenElementsTogether) {
  XmlBatch batch(16);
  batch.text() += "<row r=\"1\"><c>a &amp; b</c></row>";
  EXPECT_TRUE(batch.full());
  const pugi::xml_node rows = batch.parse("part.xml");
  EXPECT_STREQ(rows.first_child().child_value("c"), "a & b");
  EXPECT_TRUE(batch.empty());
  batch.text() += "<row><c></row>";
  EXPECT_THROW(batch.parse("part.xml"), SheetError);
}

// ---- the grid --------------------------------------------------------------------------------

SheetRow row(uint64_t index, std::vector<SheetCell> cells, uint64_t repeat = 1) {
  return SheetRow{index, repeat, std::move(cells)};
}

// The sheet as the model reads it, done the plain way: every row of the rectangle expanded,
// its cells joined, trailing white space trimmed, the cap checked after each row.
std::string plainly(const std::vector<SheetRow>& rows, size_t before) {
  uint64_t left = UINT64_MAX;
  for (const auto& r : rows)
    left = std::min(left, r.cells.front().column);
  std::string out(before, '.');
  size_t chars = before;
  const auto passes_cap = [&](std::string_view line) {
    out.append(line).append("\n");
    chars += utf8_char_count(line) + 1;
    return chars > CappedText::kCap;
  };
  uint64_t next_row = rows.front().index;
  for (const auto& r : rows) {
    for (; next_row < r.index; ++next_row) {
      if (passes_cap(""))
        return out + "<cap>";
    }
    std::string line;
    uint64_t next_column = left;
    for (const auto& cell : r.cells) {
      for (uint64_t k = 0; k < cell.repeat; ++k) {
        const uint64_t column = cell.column + k;
        for (; next_column < column; ++next_column) {
          if (next_column > left)
            line += '\t';
        }
        if (column > left)
          line += '\t';
        line += cell.text;
        next_column = column + 1;
      }
    }
    for (uint64_t k = 0; k < r.repeat; ++k) {
      if (passes_cap(trim_trailing_unicode_whitespace(line)))
        return out + "<cap>";
    }
    next_row = r.index + r.repeat;
  }
  return out;
}

std::string gridded(const std::vector<SheetRow>& rows, size_t before) {
  SheetGrid grid(before);
  for (const auto& r : rows)
    grid.row(SheetRow(r));
  CappedText out;
  out.append(std::string(before, '.'));
  if (grid.render(out))
    return out.take() + "<cap>";
  return out.take();
}

TEST(SheetGrid, RendersTheRectangleOfValues) {
  const std::string wide(1000, 'w');
  std::vector<std::vector<SheetRow>> sheets = {
      // Gaps between rows; cells apart; repeated cells and rows; trailing blanks.
      {row(4, {{2, 1, "a"}, {5, 2, "b"}}), row(7, {{3, 3, " "}}, 2),
       row(9, {{2, 1, "\u00e9 \u00a0"}, {4, 1, "  "}})},
      // The rectangle's left edge shows up only in the last row.
      {row(0, {{6, 1, "x"}}), row(1, {{9, 1, "y"}}), row(2, {{1, 1, "z"}})},
  };
  // Kept lines fill the cap long before the last row moves the left edge by 40 columns,
  // which makes every earlier line longer and the cut come sooner.
  std::vector<SheetRow> late_edge;
  for (uint64_t i = 0; i < 400; ++i)
    late_edge.push_back(row(i, {{50, 1, wide}}));
  late_edge.push_back(row(5000, {{10, 1, "edge"}}));
  sheets.push_back(late_edge);
  // A row repeated many times, then a gap of millions of empty rows.
  sheets.push_back({row(0, {{0, 3, "rep"}}, 100'000), row(10'000'000, {{0, 1, "end"}})});
  sheets.push_back({row(3, {{0, 1, "a"}}), row(5'000'000'000, {{0, 1, "far"}})});
  for (size_t i = 0; i < sheets.size(); ++i) {
    for (const size_t before : {size_t(0), size_t(150'000)})
      EXPECT_TRUE(gridded(sheets[i], before) == plainly(sheets[i], before))
          << "sheet " << i << ", " << before << " before";
  }
}

TEST(SheetGrid, ALineNeverGrowsPastTheCap) {
  // A few bytes of a file can claim a row of a trillion cells.
  SheetGrid grid(0);
  grid.row(row(0, {{0, 1'000'000'000'000, "x"}}));
  grid.row(row(1, {{999'999'999, 1, "y"}}));
  CappedText out;
  EXPECT_TRUE(grid.render(out));
  EXPECT_EQ(out.chars(), CappedText::kCap + 2);  // the line cut one past the cap, its line feed
  EXPECT_TRUE(out.text().starts_with("x\tx\tx"));
}

}  // namespace
}  // namespace velkora::ask_velkora
