// The xlsx/xlsm reader: the package's workbook part (found through the package
// relationships), its sheets in workbook order with their parts found through the workbook's
// relationships, the shared-string table, and each sheet's rows streamed from its sheetData.

#include <unicode/utf8.h>

#include <algorithm>
#include <map>

#include "ask_velkora/tools/package_parts.h"
#include "ask_velkora/tools/sheet_xml.h"
#include "ask_velkora/tools/workbook.h"
#include "ask_velkora/tools/xml_pieces.h"
#include "ask_velkora/tools/zip_package.h"
#include "common/number_text.h"
#include "common/text_codec.h"

namespace velkora::ask_velkora {
namespace {

// Control characters and others that XML cannot carry are written "_xHHHH_" (UTF-16 code
// units); a literal "_x" that would look like one is written "_x005F_x…".
std::string decode_escapes(std::string text) {
  if (text.find("_x") == std::string::npos)
    return text;
  const auto unit_at = [&](size_t i) -> int32_t {
    if (i + 7 > text.size() || text.compare(i, 2, "_x") != 0 || text[i + 6] != '_')
      return -1;
    int32_t value = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const int digit = hex_digit_value(text[k]);
      if (digit < 0)
        return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int32_t unit = unit_at(i);
    if (unit < 0) {
      out += text[i++];
      continue;
    }
    i += 7;
    UChar32 c = unit;
    if (U16_IS_LEAD(unit)) {
      const int32_t trail = unit_at(i);
      if (trail >= 0 && U16_IS_TRAIL(trail)) {
        c = U16_GET_SUPPLEMENTARY(unit, trail);
        i += 7;
      } else {
        c = 0xFFFD;
      }
    } else if (U16_IS_TRAIL(unit)) {
      c = 0xFFFD;
    }
    char encoded[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(encoded, length, c);
    out.append(encoded, static_cast<size_t>(length));
  }
  return out;
}

// The text of a shared or inline string: its plain text, or its rich-text runs joined. The
// phonetic runs (readings of East Asian text) are not part of the text.
std::string rich_text(pugi::xml_node item) {
  std::string text;
  for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
    const std::string_view name = local_name(child.name());
    if (name == "t")
      text += node_text(child);
    else if (name == "r")
      text += node_text(child_named(child, "t"));
  }
  return decode_escapes(std::move(text));
}

std::string_view trim_ascii_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

// "B12" → column 1; none when the text is no cell reference.
std::optional<uint64_t> reference_column(std::string_view reference) {
  uint64_t column = 0;
  size_t letters = 0;
  for (; letters < reference.size() && letters < 7; ++letters) {
    const char c = reference[letters];
    if (c >= 'A' && c <= 'Z')
      column = column * 26 + static_cast<uint64_t>(c - 'A' + 1);
    else if (c >= 'a' && c <= 'z')
      column = column * 26 + static_cast<uint64_t>(c - 'a' + 1);
    else
      break;
  }
  if (letters == 0 || letters == reference.size())
    return std::nullopt;
  for (size_t i = letters; i < reference.size(); ++i) {
    const char c = reference[i];
    if (c < '0' || c > '9')
      return std::nullopt;
  }
  return column - 1;
}

class XlsxReader : public ListedSheets<SheetPart> {
 public:
  explicit XlsxReader(UniqueFd file) : package_(std::move(file), "xl/workbook.xml") {
    const pugi::xml_document document = parse_whole(package_.zip(), package_.workbook());
    for (pugi::xml_node sheet : child_named(document.document_element(), "sheets").children()) {
      if (local_name(sheet.name()) == "sheet") {
        sheets_.push_back(package_.sheet(sheet.attribute("name").value(),
                                         attribute_named(sheet, "id", true).value()));
      }
    }
    package_.check_sizes(sheets_);
    if (package_.shared_strings())
      read_shared_strings(*package_.shared_strings());
  }

  void read_rows(RowSink& sink) override {
    const SheetPart& entry = current_sheet();
    if (!entry.part)
      throw SheetError(entry.missing);
    XmlScanner scanner(package_.zip().stream(*entry.part), entry.part->name);
    // Everything before the cells (views, columns) is passed over; a sheet without cell data
    // (a chart sheet) has no rows.
    if (!find_element(scanner, "sheetData"))
      return;
    RowState state;
    take_children(scanner, "row",
                  [&](pugi::xml_node rows) { hand_over(rows, state, sink, scanner); });
  }

 private:
  struct RowState {
    std::optional<uint64_t> last_row;
  };

  void read_shared_strings(const ZipMember& member) {
    try {
      XmlScanner scanner(package_.zip().stream(member), member.name);
      if (!find_element(scanner, "sst"))
        return;
      take_children(scanner, "si", [&](pugi::xml_node items) {
        for (pugi::xml_node item : items.children())
          shared_.push_back(rich_text(item));
      });
    } catch (const SheetError& e) {
      throw WorkbookError(e.what());
    }
  }

  std::string cell_text(pugi::xml_node cell, const XmlScanner& scanner) const {
    const std::string_view type = cell.attribute("t").value();
    if (type == "inlineStr") {
      if (const pugi::xml_node inline_string = child_named(cell, "is"))
        return rich_text(inline_string);
      return decode_escapes(node_text(child_named(cell, "v")));
    }
    const pugi::xml_node value_node = child_named(cell, "v");
    if (!value_node)
      return {};  // a formula that was never calculated, or a formatted empty cell
    std::string value = node_text(value_node);
    if (type == "s") {
      // An empty value refers to no string: the cell is empty, the sheet no less readable.
      if (trim_ascii_space(value).empty())
        return {};
      const auto index = parse_integer_text<uint64_t>(trim_ascii_space(value));
      if (!index || *index >= shared_.size())
        scanner.fail("shared string " + value + " does not exist");
      return shared_[*index];
    }
    if (type == "str")
      return decode_escapes(std::move(value));
    if (type == "b") {
      const std::string_view flag = trim_ascii_space(value);
      if (flag == "1" || flag == "true")
        return "true";
      if (flag == "0" || flag == "false")
        return "false";
      return value;
    }
    if (type == "e" || type == "d")
      return value;
    return number_cell_text(value);
  }

  void hand_over(pugi::xml_node rows, RowState& state, RowSink& sink,
                 const XmlScanner& scanner) const {
    for (pugi::xml_node row : rows.children()) {
      if (row.type() != pugi::node_element)
        continue;
      uint64_t index = state.last_row ? *state.last_row + 1 : 0;
      if (const pugi::xml_attribute r = row.attribute("r")) {
        const auto number = parse_integer_text<uint64_t>(trim_ascii_space(r.value()));
        if (!number || *number == 0)
          scanner.fail("row number \"" + std::string(r.value()) + "\" is not valid");
        index = *number - 1;
      }
      if (state.last_row && index <= *state.last_row) {
        scanner.fail("row " + int_text(index + 1) + " comes after row " +
                     int_text(*state.last_row + 1));
      }
      state.last_row = index;

      SheetRow out;
      out.index = index;
      std::optional<uint64_t> last_column;
      bool ordered = true;
      for (pugi::xml_node cell : row.children()) {
        if (cell.type() != pugi::node_element || local_name(cell.name()) != "c")
          continue;
        uint64_t column = last_column ? *last_column + 1 : 0;
        if (const pugi::xml_attribute r = cell.attribute("r")) {
          const auto parsed = reference_column(trim_ascii_space(r.value()));
          if (!parsed)
            scanner.fail("cell reference \"" + std::string(r.value()) + "\" is not valid");
          column = *parsed;
        }
        if (last_column && column <= *last_column)
          ordered = false;
        last_column = column;
        std::string text = cell_text(cell, scanner);
        if (!text.empty())
          out.cells.push_back(SheetCell{column, 1, std::move(text)});
      }
      if (!ordered) {
        // Cells out of order: sort them; of two with the same reference the later one wins.
        std::stable_sort(
            out.cells.begin(), out.cells.end(),
            [](const SheetCell& a, const SheetCell& b) { return a.column < b.column; });
        std::vector<SheetCell> unique;
        for (auto& cell : out.cells) {
          if (!unique.empty() && unique.back().column == cell.column)
            unique.back() = std::move(cell);
          else
            unique.push_back(std::move(cell));
        }
        out.cells = std::move(unique);
      }
      if (!out.cells.empty())
        sink.row(std::move(out));
    }
  }

  WorkbookPackage package_;
  std::vector<std::string> shared_;
};

}  // namespace

std::unique_ptr<WorkbookReader> open_xlsx(UniqueFd file) {
  return std::make_unique<XlsxReader>(std::move(file));
}

}  // namespace velkora::ask_velkora
