// The .xls reader: the Workbook stream of a compound file, in the record format of Excel 97
// and later. The global records give the sheets (names and where their records start) and the
// shared strings; each sheet's records are read from its start when it is asked for.

#include <algorithm>

#include "ask_velkora/tools/binary_cells.h"
#include "ask_velkora/tools/compound_file.h"
#include "ask_velkora/tools/workbook.h"
#include "common/number_text.h"

namespace velkora::ask_velkora {
namespace {

enum Record : uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kArray = 0x0221,
  kTable = 0x0236,
  kSharedFormula = 0x04BC,
  kBof = 0x0809,
};

constexpr uint16_t kBiff8 = 0x0600;
constexpr uint16_t kGlobalsBof = 0x0005;
constexpr uint16_t kChartBof = 0x0020;
constexpr size_t kReadAhead = 64 * 1024;

// The records of a stream from a given offset, read through a buffer.
class RecordCursor {
 public:
  RecordCursor(const CompoundStream& stream, uint64_t offset) : stream_(stream), next_(offset) {}

  // The next record; false at the end of the stream.
  bool next() {
    const auto header = peek_header();
    if (!header)
      return false;
    type_ = header->first;
    body_ = view(next_ + 4, header->second);
    next_ += 4 + header->second;
    return true;
  }
  // The type of the record after the current one, without moving on.
  std::optional<uint16_t> peek_type() {
    const auto header = peek_header();
    return header ? std::optional<uint16_t>(header->first) : std::nullopt;
  }
  uint16_t type() const { return type_; }
  std::string_view body() const { return body_; }

 private:
  std::optional<std::pair<uint16_t, uint16_t>> peek_header() {
    if (next_ >= stream_.size())
      return std::nullopt;
    if (stream_.size() - next_ < 4)
      throw SheetError("the stream ends inside a record");
    const std::string_view h = view(next_, 4);
    const uint16_t type =
        static_cast<uint16_t>(static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8);
    const uint16_t size =
        static_cast<uint16_t>(static_cast<uint8_t>(h[2]) | static_cast<uint8_t>(h[3]) << 8);
    if (stream_.size() - next_ - 4 < size)
      throw SheetError("the stream ends inside a record");
    return std::pair{type, size};
  }

  // `size` bytes at `offset`, all inside the stream; valid until the next call.
  std::string_view view(uint64_t offset, size_t size) {
    if (offset < start_ || offset + size > start_ + buffer_.size()) {
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(std::max(size, kReadAhead), stream_.size() - offset));
      buffer_.resize(want);
      buffer_.resize(stream_.read(offset, buffer_.data(), want));
      start_ = offset;
      if (buffer_.size() < size)
        throw SheetError("the stream ends inside a record");
    }
    return std::string_view(buffer_).substr(static_cast<size_t>(offset - start_), size);
  }

  const CompoundStream& stream_;
  uint64_t next_;
  uint16_t type_ = 0;
  std::string_view body_;
  std::string buffer_;
  uint64_t start_ = 0;
};

// A record's body and the CONTINUE records after it, read as one: fields run on over the
// seams, but where a string's characters break, the continuation repeats the string's flag
// byte (its characters may change between one and two bytes there).
class ContinuedBytes {
 public:
  ContinuedBytes(std::string_view record) : record_(record) {}
  void add(std::string_view piece) {
    bytes_.append(piece);
    ends_.push_back(bytes_.size());
  }
  // Takes the current record and every CONTINUE record that follows it from `cursor`.
  void add_continued(RecordCursor& cursor) {
    add(cursor.body());
    while (cursor.peek_type() == kContinue) {
      cursor.next();
      add(cursor.body());
    }
  }
  size_t left() const { return bytes_.size() - at_; }
  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint16_t u16() {
    const std::string_view b = take(2);
    return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
  }
  uint32_t u32() {
    const uint32_t low = u16();
    return low | static_cast<uint32_t>(u16()) << 16;
  }
  std::string_view take(size_t count) {
    if (count > left())
      fail();
    const std::string_view out = std::string_view(bytes_).substr(at_, count);
    at_ += count;
    return out;
  }

  // A string: its character count (one or two bytes), flags, and the characters; in the
  // shared-string table (`extended`) the formatting runs and phonetic data after them are
  // passed over.
  std::string unicode_string(bool wide_count, bool extended = false) {
    const size_t count = wide_count ? u16() : u8();
    const uint8_t flags = u8();
    const size_t runs = extended && (flags & 0x08) != 0 ? u16() : 0;
    const size_t phonetic = extended && (flags & 0x04) != 0 ? u32() : 0;
    std::u16string units;
    bool wide = (flags & 0x01) != 0;
    for (size_t remaining = count; remaining > 0;) {
      if (at_ < bytes_.size() && std::binary_search(ends_.begin(), ends_.end(), at_))
        wide = (u8() & 0x01) != 0;
      const auto seam = std::upper_bound(ends_.begin(), ends_.end(), at_);
      const size_t end = seam == ends_.end() ? bytes_.size() : *seam;
      const size_t n = std::min(remaining, (end - at_) / (wide ? 2 : 1));
      if (n == 0)
        fail();
      const std::string_view chars = take(n * (wide ? 2 : 1));
      for (size_t i = 0; i < n; ++i) {
        units += wide ? static_cast<char16_t>(static_cast<uint8_t>(chars[2 * i]) |
                                              static_cast<uint8_t>(chars[2 * i + 1]) << 8)
                      : static_cast<char16_t>(static_cast<uint8_t>(chars[i]));
      }
      remaining -= n;
    }
    take(4 * runs);
    take(phonetic);
    std::string out;
    append_utf16(units, out);
    return out;
  }

 private:
  [[noreturn]] void fail() const {
    throw SheetError("a " + std::string(record_) + " record ends early");
  }

  std::string_view record_;
  std::string bytes_;
  std::vector<size_t> ends_;
  size_t at_ = 0;
};

struct SheetEntry {
  std::string name;
  uint32_t offset = 0;
};

class XlsReader : public ListedSheets<SheetEntry> {
 public:
  explicit XlsReader(UniqueFd file) : file_(std::move(file)) {
    auto stream = file_.root_stream("Workbook");
    if (!stream) {
      if (file_.root_stream("Book"))
        throw WorkbookError("workbooks older than Excel 97 cannot be read");
      throw WorkbookError("the compound file holds no Workbook stream");
    }
    stream_ = std::move(*stream);
    try {
      read_globals();
    } catch (const SheetError& e) {
      throw WorkbookError(e.what());
    }
  }

  void read_rows(RowSink& sink) override {
    RecordCursor cursor(stream_, current_sheet().offset);
    if (!cursor.next() || cursor.type() != kBof)
      throw SheetError("its records do not start where the workbook says");
    {
      FieldReader bof(cursor.body(), "BOF");
      bof.u16();
      // A chart sheet's number records are the chart's cached data, not cells.
      if (bof.u16() == kChartBof)
        return;
    }
    RowAssembler rows(sink);
    uint64_t depth = 1;  // charts embedded in the sheet bring their own BOF and EOF
    std::optional<std::pair<uint32_t, uint32_t>> formula_string;
    while (cursor.next()) {
      const uint16_t type = cursor.type();
      if (type == kBof) {
        ++depth;
        continue;
      }
      if (type == kEof) {
        if (--depth == 0) {
          rows.finish();
          return;
        }
        continue;
      }
      if (depth != 1)
        continue;
      if (type == kString) {
        // The text result of the formula right before it.
        ContinuedBytes bytes("STRING");
        bytes.add_continued(cursor);
        std::string text = bytes.unicode_string(true);
        if (formula_string)
          rows.cell(formula_string->first, formula_string->second, std::move(text));
        formula_string.reset();
        continue;
      }
      // A formula's text comes right after it, with only its shared or array formula between.
      if (type != kSharedFormula && type != kArray && type != kTable)
        formula_string.reset();
      cell_record(cursor, type, rows, formula_string);
    }
    throw SheetError("its records end before the end of the sheet");
  }

 private:
  void read_globals() {
    RecordCursor cursor(stream_, 0);
    if (!cursor.next() || cursor.type() != kBof)
      throw WorkbookError("the Workbook stream does not start with a BOF record");
    {
      FieldReader bof(cursor.body(), "BOF");
      const uint16_t version = bof.u16();
      const uint16_t kind = bof.u16();
      if (version != kBiff8)
        throw WorkbookError("workbooks older than Excel 97 cannot be read");
      if (kind != kGlobalsBof)
        throw WorkbookError("the Workbook stream does not start with the workbook's records");
    }
    while (cursor.next()) {
      switch (cursor.type()) {
        case kEof:
          return;
        case kFilePass:
          throw WorkbookError("encrypted");
        case kBoundSheet: {
          ContinuedBytes bytes("BOUNDSHEET");
          bytes.add(cursor.body());
          SheetEntry entry;
          entry.offset = bytes.u32();
          bytes.take(2);  // visibility and sheet type
          entry.name = bytes.unicode_string(false);
          sheets_.push_back(std::move(entry));
          break;
        }
        case kSst: {
          ContinuedBytes bytes("SST");
          bytes.add_continued(cursor);
          bytes.u32();  // references to strings in the workbook
          const uint32_t unique = bytes.u32();
          // The count is not trusted for room: every string takes at least three bytes.
          for (uint32_t i = 0; i < unique && bytes.left() > 0; ++i)
            shared_.add(bytes.unicode_string(true, true));
          break;
        }
        default:
          break;
      }
    }
    throw WorkbookError("the workbook's records end before their EOF record");
  }

  void cell_record(RecordCursor& cursor, uint16_t type, RowAssembler& rows,
                   std::optional<std::pair<uint32_t, uint32_t>>& formula_string) {
    switch (type) {
      case kNumber: {
        FieldReader r(cursor.body(), "NUMBER");
        const uint16_t row = r.u16(), column = r.u16();
        r.u16();
        rows.cell(row, column, number_text(r.f64()));
        break;
      }
      case kRk: {
        FieldReader r(cursor.body(), "RK");
        const uint16_t row = r.u16(), column = r.u16();
        r.u16();
        rows.cell(row, column, rk_text(r.u32()));
        break;
      }
      case kMulRk: {
        FieldReader r(cursor.body(), "MULRK");
        const uint16_t row = r.u16(), first = r.u16();
        if (r.left() < 2 || (r.left() - 2) % 6 != 0)
          r.fail();
        const size_t count = (r.left() - 2) / 6;
        for (size_t i = 0; i < count; ++i) {
          r.u16();
          rows.cell(row, first + static_cast<uint32_t>(i), rk_text(r.u32()));
        }
        break;
      }
      case kLabelSst: {
        FieldReader r(cursor.body(), "LABELSST");
        const uint16_t row = r.u16(), column = r.u16();
        r.u16();
        const uint32_t index = r.u32();
        if (index >= shared_.size())
          throw SheetError("shared string " + int_text(index) + " does not exist");
        rows.cell(row, column, std::string(shared_.at(index)));
        break;
      }
      case kLabel:
      case kRString: {
        ContinuedBytes bytes(type == kLabel ? "LABEL" : "RSTRING");
        bytes.add(cursor.body());
        const uint16_t row = bytes.u16(), column = bytes.u16();
        bytes.u16();
        // Formatting runs after the characters are not part of the text.
        std::string text = bytes.unicode_string(true);
        rows.cell(row, column, std::move(text));
        break;
      }
      case kBoolErr: {
        FieldReader r(cursor.body(), "BOOLERR");
        const uint16_t row = r.u16(), column = r.u16();
        r.u16();
        const uint8_t value = r.u8();
        if (r.u8() == 0)
          rows.cell(row, column, value != 0 ? "true" : "false");
        else
          rows.cell(row, column, error_text(value, row, column));
        break;
      }
      case kFormula: {
        FieldReader r(cursor.body(), "FORMULA");
        const uint16_t row = r.u16(), column = r.u16();
        r.u16();
        const std::string_view result = r.take(8);
        if (static_cast<uint8_t>(result[6]) != 0xFF || static_cast<uint8_t>(result[7]) != 0xFF) {
          FieldReader number(result, "FORMULA");
          rows.cell(row, column, number_text(number.f64()));
          break;
        }
        const uint8_t value = static_cast<uint8_t>(result[2]);
        switch (result[0]) {
          case 0:  // text, in the STRING record that follows
            formula_string = std::pair<uint32_t, uint32_t>{row, column};
            break;
          case 1:
            rows.cell(row, column, value != 0 ? "true" : "false");
            break;
          case 2:
            rows.cell(row, column, error_text(value, row, column));
            break;
          default:  // an empty text
            rows.cell(row, column, {});
            break;
        }
        break;
      }
      default:
        break;
    }
  }

  CompoundFile file_;
  CompoundStream stream_;
  StringTable shared_;
};

}  // namespace

std::unique_ptr<WorkbookReader> open_xls(UniqueFd file) {
  return std::make_unique<XlsReader>(std::move(file));
}

}  // namespace velkora::ask_velkora
