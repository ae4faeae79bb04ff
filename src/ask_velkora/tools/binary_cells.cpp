/*
 * Decodes the little-endian fields of binary sheet records and gathers their cells into rows.
 * FieldReader moves through one record and throws when it is too short, the text functions turn
 * raw values into cell text, and RowAssembler passes a row to the sink when the next row begins or
 * finish() is called. The caller must therefore call finish() after the last cell.
 */
#include "ask_velkora/tools/binary_cells.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/number_text.h"

namespace velkora::ask_velkora {

uint8_t FieldReader::u8() {
  return static_cast<uint8_t>(take(1)[0]);
}

uint16_t FieldReader::u16() {
  const std::string_view b = take(2);
  // Low byte first: 34 12 gives 0x1234. The casts keep a signed char from spreading its sign into
  // the high bits.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
}

uint32_t FieldReader::u32() {
  // A statement of its own fixes the order; within one expression the compiler could read the high
  // half first.
  const uint32_t low = u16();
  return low | static_cast<uint32_t>(u16()) << 16;
}

double FieldReader::f64() {
  const uint64_t low = u32();
  const uint64_t bits = low | static_cast<uint64_t>(u32()) << 32;
  return std::bit_cast<double>(bits);
}

std::string_view FieldReader::take(size_t count) {
  if (count > left())
    fail();
  const std::string_view out = bytes_.substr(at_, count);
  at_ += count;
  return out;
}

void FieldReader::fail() const {
  throw SheetError("a " + std::string(record_) + " record ends early");
}

// Bit 0 means divide by 100 and bit 1 means a signed 30-bit integer; otherwise the rest is the top
// half of a double. 0x134B gives 1234 / 100 = 12.34, and 0x3FF00000 gives 1.
std::string rk_text(uint32_t rk) {
  const bool hundredths = (rk & 1) != 0;
  if ((rk & 2) != 0) {
    const int32_t whole = static_cast<int32_t>(rk) >> 2;
    if (!hundredths)
      return int_text(whole);
    return number_text(static_cast<double>(whole) / 100);
  }
  const double value = std::bit_cast<double>(static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32);
  return number_text(hundredths ? value / 100 : value);
}

std::string number_text(double value) {
  return plain_decimal_text(value);
}

std::string error_text(uint8_t code, uint32_t row, uint32_t column) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#DATA!";
    default:
      throw SheetError("the cell at row " + int_text(uint64_t{row} + 1) + ", column " +
                       int_text(uint64_t{column} + 1) + " holds an unknown error code " +
                       int_text(unsigned{code}));
  }
}

void append_utf16(std::u16string_view units, std::string& out) {
  const int32_t length = static_cast<int32_t>(units.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units.data(), i, length, c);
    // A lone surrogate becomes U+FFFD, because U8_APPEND_UNSAFE encodes without checking.
    if (U_IS_SURROGATE(c))
      c = 0xFFFD;
    char encoded[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, c);
    out.append(encoded, static_cast<size_t>(n));
  }
}

void RowAssembler::cell(uint32_t row, uint32_t column, std::string text) {
  if (row_ && row != *row_) {
    if (row < *row_) {
      throw SheetError("row " + int_text(uint64_t{row} + 1) + " comes after row " +
                       int_text(uint64_t{*row_} + 1));
    }
    finish();
  }
  row_ = row;
  if (text.empty())
    return;
  if (!cells_.empty() && column <= cells_.back().column)
    ordered_ = false;
  cells_.push_back(SheetCell{column, 1, std::move(text)});
}

void RowAssembler::finish() {
  if (cells_.empty())
    return;
  if (!ordered_) {
    // The stable sort keeps equal columns in arrival order, so the last one wins: columns 2, 0, 2
    // become 0 and the later 2.
    std::stable_sort(cells_.begin(), cells_.end(),
                     [](const SheetCell& a, const SheetCell& b) { return a.column < b.column; });
    std::vector<SheetCell> unique;
    for (auto& c : cells_) {
      if (!unique.empty() && unique.back().column == c.column)
        unique.back() = std::move(c);
      else
        unique.push_back(std::move(c));
    }
    cells_ = std::move(unique);
  }
  sink_.row(SheetRow{*row_, 1, std::move(cells_)});
  cells_.clear();
  ordered_ = true;
}

}  // namespace velkora::ask_velkora
