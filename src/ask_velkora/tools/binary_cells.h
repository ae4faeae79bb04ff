#pragma once

// What the two binary readers (.xls and .xlsb) share: little-endian fields read from a record
// that is checked to hold them, the numbers and error codes they store cells in, UTF-16 text,
// a table of shared strings, and the assembly of cells into rows in the order a sheet sink
// wants them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask_velkora/tools/workbook.h"

namespace velkora::ask_velkora {

// A record's body read front to back. Every read checks what remains and throws SheetError
// naming the record otherwise.
class FieldReader {
 public:
  FieldReader(std::string_view bytes, std::string_view record) : bytes_(bytes), record_(record) {}
  size_t left() const { return bytes_.size() - at_; }
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  double f64();
  std::string_view take(size_t count);
  void skip(size_t count) { (void)take(count); }
  [[noreturn]] void fail() const;

 private:
  std::string_view bytes_;
  std::string_view record_;
  size_t at_ = 0;
};

// An RK number (a 30-bit integer or the upper 30 bits of a double, either possibly scaled by
// 1/100) rendered as a number cell.
std::string rk_text(uint32_t rk);
// A stored double rendered as a number cell.
std::string number_text(double value);
// The text of the error cell at (row, column), both 0-based; throws SheetError for a code
// that no spreadsheet writes.
std::string error_text(uint8_t code, uint32_t row, uint32_t column);

// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
void append_utf16(std::u16string_view units, std::string& out);

// Strings referred to by index, kept in one block of text.
class StringTable {
 public:
  void add(std::string_view text) {
    text_.append(text);
    ends_.push_back(text_.size());
  }
  size_t size() const { return ends_.size(); }
  std::string_view at(size_t index) const {
    const size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// Cells in the order a sheet stores them, handed to the sink a row at a time: cells of one
// row in any order (of two in the same place the later wins), rows top to bottom.
class RowAssembler {
 public:
  explicit RowAssembler(RowSink& sink) : sink_(sink) {}
  // A cell with an empty text holds no value and is left out.
  void cell(uint32_t row, uint32_t column, std::string text);
  void finish();

 private:
  RowSink& sink_;
  std::optional<uint32_t> row_;
  std::vector<SheetCell> cells_;
  bool ordered_ = true;
};

}  // namespace velkora::ask_velkora
