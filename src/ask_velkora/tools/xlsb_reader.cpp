// The .xlsb reader: a zip package like .xlsx whose workbook, shared strings and sheets are
// binary records (a type and a size, each in one to four 7-bit groups, then the body). The
// workbook part names the sheets and their relationship ids; sheets are streamed.

#include <algorithm>
#include <map>

#include "ask_velkora/tools/binary_cells.h"
#include "ask_velkora/tools/package_parts.h"
#include "ask_velkora/tools/sheet_xml.h"
#include "ask_velkora/tools/workbook.h"
#include "ask_velkora/tools/zip_package.h"
#include "common/number_text.h"

namespace velkora::ask_velkora {
namespace {

enum Record : uint32_t {
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kCellRichString = 62,
  kBeginSheetData = 145,
  kEndSheetData = 146,
  kBundleSheet = 156,
};

// A body is only held when the reader wants it; none that it wants comes near this.
constexpr uint32_t kMaxHeldRecord = 16u << 20;
constexpr size_t kReadAhead = 64 * 1024;

class RecordStream {
 public:
  RecordStream(std::unique_ptr<ByteSource> source, std::string part)
      : source_(std::move(source)), part_(std::move(part)) {}

  // The next record's type and size; false at the end of the part.
  bool next() {
    if (!held_) {
      skip(size_);  // the body of the record before, when it was not asked for
    }
    held_ = false;
    if (!fill(1))
      return false;
    type_ = 0;
    for (int i = 0;; ++i) {
      const uint8_t b = byte();
      type_ |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0)
        break;
      if (i == 1)
        fail("a record type is longer than two bytes");
    }
    size_ = 0;
    for (int i = 0;; ++i) {
      const uint8_t b = byte();
      size_ |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0)
        break;
      if (i == 3)
        fail("a record size is longer than four bytes");
    }
    return true;
  }
  uint32_t type() const { return type_; }

  // The current record's body; valid until the next call.
  std::string_view body() {
    if (size_ > kMaxHeldRecord)
      fail("record " + int_text(type_) + " is too large");
    if (!fill(size_))
      fail("the data ends inside a record");
    held_ = true;
    const std::string_view out = std::string_view(buffer_).substr(at_, size_);
    at_ += size_;
    return out;
  }

  const std::string& part() const { return part_; }
  [[noreturn]] void fail(const std::string& why) const { throw SheetError(part_ + ": " + why); }

 private:
  uint8_t byte() {
    if (!fill(1))
      fail("the data ends inside a record");
    return static_cast<uint8_t>(buffer_[at_++]);
  }
  // Makes `count` bytes available from `at_`; false when the part ends first.
  bool fill(size_t count) {
    if (buffer_.size() - at_ >= count)
      return true;
    buffer_.erase(0, at_);
    at_ = 0;
    while (buffer_.size() < count) {
      const size_t had = buffer_.size();
      buffer_.resize(had + std::max(kReadAhead, count - had));
      const size_t got = source_->read(buffer_.data() + had, buffer_.size() - had);
      buffer_.resize(had + got);
      if (got == 0)
        return false;
    }
    return true;
  }
  void skip(uint64_t count) {
    while (count > 0) {
      if (at_ == buffer_.size() && !fill(1))
        fail("the data ends inside a record");
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count, buffer_.size() - at_));
      at_ += n;
      count -= n;
    }
  }

  std::unique_ptr<ByteSource> source_;
  std::string part_;
  std::string buffer_;
  size_t at_ = 0;
  uint32_t type_ = 0;
  uint32_t size_ = 0;
  bool held_ = true;
};

// A string of UTF-16 code units after their 32-bit count; none for the count that marks a
// missing one.
std::optional<std::string> wide_string(FieldReader& r) {
  const uint32_t count = r.u32();
  if (count == 0xFFFFFFFF)
    return std::nullopt;
  if (uint64_t{count} * 2 > r.left())
    r.fail();
  const std::string_view bytes = r.take(size_t{count} * 2);
  std::u16string units(count, u'\0');
  for (size_t i = 0; i < count; ++i) {
    units[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                     static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  }
  std::string out;
  append_utf16(units, out);
  return out;
}

class XlsbReader : public ListedSheets<SheetPart> {
 public:
  explicit XlsbReader(UniqueFd file) : package_(std::move(file), "xl/workbook.bin") {
    try {
      read_sheet_list();
      package_.check_sizes(sheets_);
      if (package_.shared_strings())
        read_shared_strings(*package_.shared_strings());
    } catch (const SheetError& e) {
      throw WorkbookError(e.what());
    }
  }

  void read_rows(RowSink& sink) override {
    const SheetPart& entry = current_sheet();
    if (!entry.part)
      throw SheetError(entry.missing);
    RecordStream records(package_.zip().stream(*entry.part), entry.part->name);
    RowAssembler rows(sink);
    bool in_data = false;
    uint32_t row = 0;
    while (records.next()) {
      const uint32_t type = records.type();
      if (type == kBeginSheetData) {
        in_data = true;
        continue;
      }
      if (type == kEndSheetData)
        break;
      if (!in_data)
        continue;
      if (type == kRowHeader) {
        FieldReader r(records.body(), "row header");
        row = r.u32();
      } else if (type <= kFormulaError || type == kCellRichString) {
        cell(records, type, row, rows);
      }
    }
    rows.finish();
  }

 private:
  void read_sheet_list() {
    const ZipMember& workbook = package_.workbook();
    RecordStream records(package_.zip().stream(workbook), workbook.name);
    while (records.next()) {
      if (records.type() != kBundleSheet)
        continue;
      FieldReader r(records.body(), "sheet");
      r.u32();  // visibility
      r.u32();  // tab id
      const std::string id = wide_string(r).value_or(std::string());
      sheets_.push_back(package_.sheet(wide_string(r).value_or(std::string()), id));
    }
  }

  void read_shared_strings(const ZipMember& member) {
    RecordStream records(package_.zip().stream(member), member.name);
    while (records.next()) {
      if (records.type() != kSharedStringItem)
        continue;
      FieldReader r(records.body(), "shared string");
      r.u8();  // whether runs and phonetic text follow the string
      shared_.add(wide_string(r).value_or(std::string()));
    }
  }

  void cell(RecordStream& records, uint32_t type, uint32_t row, RowAssembler& rows) const {
    if (type == kCellBlank)
      return;
    FieldReader r(records.body(), "cell");
    const uint32_t column = r.u32();
    r.u32();  // style and flags
    switch (type) {
      case kCellRk:
        rows.cell(row, column, rk_text(r.u32()));
        break;
      case kCellError:
      case kFormulaError: {
        rows.cell(row, column, error_text(r.u8(), row, column));
        break;
      }
      case kCellBool:
      case kFormulaBool:
        rows.cell(row, column, r.u8() != 0 ? "true" : "false");
        break;
      case kCellReal:
      case kFormulaNumber:
        rows.cell(row, column, number_text(r.f64()));
        break;
      case kCellString:
      case kFormulaString:
        rows.cell(row, column, wide_string(r).value_or(std::string()));
        break;
      case kCellRichString:
        r.u8();  // whether runs and phonetic text follow the string
        rows.cell(row, column, wide_string(r).value_or(std::string()));
        break;
      case kCellSharedString: {
        const uint32_t index = r.u32();
        if (index >= shared_.size())
          records.fail("shared string " + int_text(index) + " does not exist");
        rows.cell(row, column, std::string(shared_.at(index)));
        break;
      }
      default:
        break;
    }
  }

  WorkbookPackage package_;
  StringTable shared_;
};

}  // namespace

std::unique_ptr<WorkbookReader> open_xlsb(UniqueFd file) {
  return std::make_unique<XlsbReader>(std::move(file));
}

}  // namespace velkora::ask_velkora
