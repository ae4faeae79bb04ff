#pragma once

// The spreadsheet readers behind the track-map tool: a workbook is a list of sheets read one
// after the other, each as its rows of cells that hold values. Readers render every cell to its
// text as they go, so a row is only positions and texts. The xlsx/xlsm reader works on the zip
// package (workbook order and relationship targets, shared strings), the xlsb reader on the
// same kind of package holding binary records; the ods reader on content.xml; the xls reader
// on the Workbook stream of a compound file. All of them stream their sheets: no sheet is ever
// held whole, and the size that members may expand to is capped (a zip bomb fails to open).

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd_io.h"

namespace velkora::ask_velkora {

// The workbook cannot be read at all; what() is the description ("Not a zip archive").
class WorkbookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One sheet cannot be read; what() is the description. The other sheets still can.
class SheetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `repeat` neighbouring cells of one row holding the same value, rendered as text.
struct SheetCell {
  uint64_t column = 0;  // 0-based
  uint64_t repeat = 1;
  std::string text;  // never empty: a cell with an empty text holds no value
};

// `repeat` neighbouring rows with the same cells.
struct SheetRow {
  uint64_t index = 0;  // 0-based
  uint64_t repeat = 1;
  std::vector<SheetCell> cells;  // ascending columns, none overlapping
};

// Receives the rows of a sheet that hold at least one value, in ascending order.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void row(SheetRow&& row) = 0;
};

class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  // The name of the next sheet in workbook order, or none after the last. The rows of the
  // previous sheet that were not read are skipped.
  virtual std::optional<std::string> next_sheet() = 0;
  // Hands every row of the current sheet that holds a value to `sink`, top to bottom. Throws
  // SheetError when the sheet cannot be read (after handing over what came before the fault).
  virtual void read_rows(RowSink& sink) = 0;
};

// A reader whose sheets are all known once the workbook is open, in workbook order.
template <class Sheet>
class ListedSheets : public WorkbookReader {
 public:
  std::optional<std::string> next_sheet() override {
    if (next_ >= sheets_.size())
      return std::nullopt;
    current_ = next_++;
    return sheets_[current_].name;
  }

 protected:
  const Sheet& current_sheet() const { return sheets_[current_]; }
  std::vector<Sheet> sheets_;

 private:
  size_t next_ = 0;
  size_t current_ = 0;
};

// The formats, chosen by the file's extension (ASCII lower-cased).
enum class WorkbookFormat { Xlsx, Xlsb, Xls, Ods, Unsupported };
WorkbookFormat workbook_format(std::string_view extension);

// Opens the workbook in `file` (a regular file, owned from now on). Throws WorkbookError.
std::unique_ptr<WorkbookReader> open_workbook(UniqueFd file, WorkbookFormat format);

// The text of a number cell: the shortest decimal that reads back as the same value, in plain
// notation ("3", "0.1", "-2.5"). A text that is no number stays as it is.
std::string number_cell_text(std::string_view stored);

}  // namespace velkora::ask_velkora
