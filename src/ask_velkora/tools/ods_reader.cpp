// The OpenDocument spreadsheet reader: the tables of content.xml in document order, their rows
// streamed with repeated rows and cells kept as counts (a sheet's trailing 1,048,576 empty
// rows are one element, never a million), cells rendered from their value attributes, text
// cells from their paragraphs.

#include <map>

#include "ask_velkora/tools/sheet_xml.h"
#include "ask_velkora/tools/workbook.h"
#include "ask_velkora/tools/xml_pieces.h"
#include "ask_velkora/tools/zip_package.h"
#include "common/number_text.h"

namespace velkora::ask_velkora {
namespace {

constexpr std::string_view kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kTableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kCalcExtNs =
    "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0";

// No more of a cell's text than this many bytes is kept: at least 200,001 characters, more
// than can ever be shown, and a bound on what a few bytes of markup may expand to (a run of
// spaces written as one element with a count).
constexpr size_t kMaxCellTextBytes = 4 * 200'001;

// Lists nested deeper than this in a cell are not read (nobody writes them; a crafted file
// must not exhaust the stack).
constexpr int kMaxListDepth = 32;

// The element and attribute names as this document spells them: the prefixes that its root
// element declares for the OpenDocument namespaces (the usual ones when it declares none).
struct OdsNames {
  explicit OdsNames(const std::map<std::string, std::string, std::less<>>& prefixes) {
    const auto q = [&](std::string_view ns, std::string_view usual, std::string_view local) {
      std::string prefix(usual);
      for (const auto& [p, uri] : prefixes) {
        if (uri == ns) {
          prefix = p;
          break;
        }
      }
      return prefix.empty() ? std::string(local) : prefix + ":" + std::string(local);
    };
    body = q(kOfficeNs, "office", "body");
    spreadsheet = q(kOfficeNs, "office", "spreadsheet");
    annotation = q(kOfficeNs, "office", "annotation");
    value_type = q(kOfficeNs, "office", "value-type");
    value = q(kOfficeNs, "office", "value");
    date_value = q(kOfficeNs, "office", "date-value");
    time_value = q(kOfficeNs, "office", "time-value");
    boolean_value = q(kOfficeNs, "office", "boolean-value");
    string_value = q(kOfficeNs, "office", "string-value");
    table = q(kTableNs, "table", "table");
    table_name = q(kTableNs, "table", "name");
    row = q(kTableNs, "table", "table-row");
    row_group = q(kTableNs, "table", "table-row-group");
    header_rows = q(kTableNs, "table", "table-header-rows");
    rows = q(kTableNs, "table", "table-rows");
    rows_repeated = q(kTableNs, "table", "number-rows-repeated");
    cell = q(kTableNs, "table", "table-cell");
    covered_cell = q(kTableNs, "table", "covered-table-cell");
    columns_repeated = q(kTableNs, "table", "number-columns-repeated");
    p = q(kTextNs, "text", "p");
    h = q(kTextNs, "text", "h");
    s = q(kTextNs, "text", "s");
    c = q(kTextNs, "text", "c");
    tab = q(kTextNs, "text", "tab");
    line_break = q(kTextNs, "text", "line-break");
    list = q(kTextNs, "text", "list");
    list_item = q(kTextNs, "text", "list-item");
    list_header = q(kTextNs, "text", "list-header");
    note = q(kTextNs, "text", "note");
    calc_value_type = q(kCalcExtNs, "calcext", "value-type");
  }

  std::string body, spreadsheet, annotation, value_type, value, date_value, time_value,
      boolean_value, string_value;
  std::string table, table_name, row, row_group, header_rows, rows, rows_repeated, cell,
      covered_cell, columns_repeated;
  std::string p, h, s, c, tab, line_break, list, list_item, list_header, note;
  std::string calc_value_type;
};

// A repetition count: a positive integer, 1 when absent or unreadable.
uint64_t repeat_count(pugi::xml_attribute attribute) {
  if (!attribute)
    return 1;
  const auto count = parse_integer_text<uint64_t>(attribute.value());
  return count && *count > 0 ? *count : 1;
}

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class OdsReader : public WorkbookReader {
 public:
  explicit OdsReader(UniqueFd file) : package_(std::move(file)) {
    const auto content = package_.find("content.xml");
    if (!content)
      throw WorkbookError("content.xml is missing");
    if (content->size > kMaxStreamedPartBytes) {
      throw WorkbookError("content.xml expands to more than " + std::string(kMaxStreamedPartText));
    }
    try {
      scanner_.emplace(package_.stream(*content), content->name);
      const XmlTag root = scanner_->next_tag();
      if (root.kind != TagKind::Start)
        scanner_->fail("the document holds no spreadsheet");
      std::map<std::string, std::string, std::less<>> prefixes;
      const pugi::xml_document attributes = scanner_->tag_attributes(root);
      for (pugi::xml_attribute a : attributes.first_child().attributes()) {
        const std::string_view name = a.name();
        if (name == "xmlns")
          prefixes.emplace("", a.value());
        else if (name.starts_with("xmlns:"))
          prefixes.emplace(std::string(name.substr(6)), a.value());
      }
      names_.emplace(prefixes);
      // Down to the spreadsheet's children, passing over styles, scripts and the like.
      enter(names_->body);
      enter(names_->spreadsheet);
    } catch (const SheetError& e) {
      throw WorkbookError(e.what());
    }
  }

  std::optional<std::string> next_sheet() override {
    if (broken_)
      return std::nullopt;
    try {
      // The rest of the previous table, when its rows were not all read.
      while (table_depth_ > 0) {
        const XmlTag tag = scanner_->next_tag();
        if (tag.kind == TagKind::Start)
          ++table_depth_;
        else if (tag.kind == TagKind::End)
          --table_depth_;
        else if (tag.kind == TagKind::EndOfDocument)
          scanner_->fail("the document ends inside a table");
      }
      for (;;) {
        const XmlTag tag = scanner_->next_tag();
        if (tag.kind == TagKind::End || tag.kind == TagKind::EndOfDocument) {
          broken_ = true;  // the spreadsheet ends: no more tables
          return std::nullopt;
        }
        if (tag.name != names_->table) {
          if (tag.kind == TagKind::Start)
            scanner_->skip_element();
          continue;
        }
        const pugi::xml_document attributes = scanner_->tag_attributes(tag);
        std::string name = attributes.first_child().attribute(names_->table_name.c_str()).value();
        table_depth_ = tag.kind == TagKind::Start ? 1 : 0;
        return name;
      }
    } catch (const SheetError&) {
      broken_ = true;
      return std::nullopt;
    }
  }

  void read_rows(RowSink& sink) override {
    XmlBatch batch;
    uint64_t next_row = 0;
    while (table_depth_ > 0) {
      const XmlTag tag = scanner_->next_tag();
      switch (tag.kind) {
        case TagKind::EndOfDocument:
          scanner_->fail("the document ends inside a table");
        case TagKind::End:
          --table_depth_;
          break;
        case TagKind::Start:
          if (tag.name == names_->row)
            scanner_->take_element(batch.text());
          else if (tag.name == names_->row_group || tag.name == names_->header_rows ||
                   tag.name == names_->rows)
            ++table_depth_;
          else
            scanner_->skip_element();
          break;
        case TagKind::Empty:
          if (tag.name == names_->row)
            batch.text().append(tag.raw);  // a row without cells still takes its place
          break;
      }
      if (batch.full())
        hand_over(batch.parse(scanner_->part_name()), next_row, sink);
    }
    if (!batch.empty())
      hand_over(batch.parse(scanner_->part_name()), next_row, sink);
  }

 private:
  // Reads on to the start of the element named `name`, skipping the elements before it.
  void enter(const std::string& name) {
    for (;;) {
      const XmlTag tag = scanner_->next_tag();
      if (tag.kind == TagKind::Start && tag.name == name)
        return;
      if (tag.kind == TagKind::Start)
        scanner_->skip_element();
      else if (tag.kind != TagKind::Empty)
        scanner_->fail("the document holds no spreadsheet");
    }
  }

  void hand_over(pugi::xml_node rows, uint64_t& next_row, RowSink& sink) const {
    const OdsNames& n = *names_;
    for (pugi::xml_node row : rows.children(n.row.c_str())) {
      const uint64_t repeat = repeat_count(row.attribute(n.rows_repeated.c_str()));
      SheetRow out;
      out.index = next_row;
      out.repeat = repeat;
      uint64_t column = 0;
      for (pugi::xml_node cell : row.children()) {
        if (cell.type() != pugi::node_element ||
            (cell.name() != n.cell && cell.name() != n.covered_cell)) {
          continue;
        }
        const uint64_t span = repeat_count(cell.attribute(n.columns_repeated.c_str()));
        std::string text = cell_text(cell);
        if (!text.empty())
          out.cells.push_back(SheetCell{column, span, std::move(text)});
        column = saturating_add(column, span);
      }
      if (!out.cells.empty())
        sink.row(std::move(out));
      next_row = saturating_add(next_row, repeat);
    }
  }

  std::string cell_text(pugi::xml_node cell) const {
    const OdsNames& n = *names_;
    if (std::string_view(cell.attribute(n.calc_value_type.c_str()).value()) == "error")
      return paragraphs(cell);
    const std::string_view type = cell.attribute(n.value_type.c_str()).value();
    if (type == "float" || type == "percentage" || type == "currency") {
      if (const pugi::xml_attribute value = cell.attribute(n.value.c_str()))
        return number_cell_text(value.value());
      return paragraphs(cell);
    }
    if (type == "boolean") {
      const std::string_view value = cell.attribute(n.boolean_value.c_str()).value();
      if (value == "true" || value == "1")
        return "true";
      if (value == "false" || value == "0")
        return "false";
      return std::string(value);
    }
    if (type == "date")
      return cell.attribute(n.date_value.c_str()).value();
    if (type == "time")
      return cell.attribute(n.time_value.c_str()).value();
    if (type == "void")
      return {};
    if (type == "string") {
      if (const pugi::xml_attribute value = cell.attribute(n.string_value.c_str()))
        return value.value();
    }
    return paragraphs(cell);
  }

  // The cell's paragraphs (in lists too), one line each; notes and shapes are not its text.
  std::string paragraphs(pugi::xml_node cell) const {
    const OdsNames& n = *names_;
    std::string text;
    bool first = true;
    const auto walk = [&](pugi::xml_node parent, int depth, const auto& self) -> void {
      if (depth > kMaxListDepth)
        return;
      for (pugi::xml_node child : parent.children()) {
        if (child.type() != pugi::node_element)
          continue;
        if (child.name() == n.p || child.name() == n.h) {
          if (!first)
            text += '\n';
          first = false;
          append_paragraph(child, text);
        } else if (child.name() == n.list || child.name() == n.list_item ||
                   child.name() == n.list_header) {
          self(child, depth + 1, self);
        }
      }
    };
    walk(cell, 0, walk);
    return text;
  }

  // A paragraph's text: white space in the markup collapses to one blank and none at the
  // start; spaces, tabs and line breaks that the document spells out as elements stay.
  void append_paragraph(pugi::xml_node paragraph, std::string& text) const {
    const OdsNames& n = *names_;
    bool after_space = true;
    pugi::xml_node node = paragraph.first_child();
    while (node && text.size() < kMaxCellTextBytes) {
      bool descend = false;
      if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
        for (const char* c = node.value(); *c != '\0'; ++c) {
          if (!is_xml_space(*c)) {
            text += *c;
            after_space = false;
          } else if (!after_space) {
            text += ' ';
            after_space = true;
          }
        }
      } else if (node.type() == pugi::node_element) {
        const std::string_view name = node.name();
        if (name == n.s) {
          const uint64_t count = repeat_count(node.attribute(n.c.c_str()));
          text.append(static_cast<size_t>(std::min<uint64_t>(
                          count, kMaxCellTextBytes - std::min(text.size(), kMaxCellTextBytes))),
                      ' ');
          after_space = false;
        } else if (name == n.tab) {
          text += '\t';
          after_space = false;
        } else if (name == n.line_break) {
          text += '\n';
          after_space = false;
        } else if (name != n.note && name != n.annotation) {
          descend = true;  // spans, links and the like hold text of the paragraph
        }
      }
      if (descend && node.first_child()) {
        node = node.first_child();
        continue;
      }
      while (node && node != paragraph && !node.next_sibling())
        node = node.parent();
      if (!node || node == paragraph)
        break;
      node = node.next_sibling();
    }
    if (text.size() > kMaxCellTextBytes) {
      size_t end = kMaxCellTextBytes;
      while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;  // never half a character
      text.resize(end);
    }
  }

  ZipPackage package_;
  std::optional<XmlScanner> scanner_;
  std::optional<OdsNames> names_;
  uint64_t table_depth_ = 0;  // inside the current table, how deep
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<WorkbookReader> open_ods(UniqueFd file) {
  return std::make_unique<OdsReader>(std::move(file));
}

}  // namespace velkora::ask_velkora
