/*
 * Picks a spreadsheet reader in two steps, extension to format and format to opener, and turns the
 * stored text of number cells into plain decimals.
 */
#include "ask_velkora/tools/workbook.h"

#include "common/number_text.h"

namespace velkora::ask_velkora {

// Declared here and not in the header, so a changed parameter list in a reader must be repeated
// here or the link fails.
std::unique_ptr<WorkbookReader> open_xlsx(UniqueFd file);
std::unique_ptr<WorkbookReader> open_xlsb(UniqueFd file);
std::unique_ptr<WorkbookReader> open_xls(UniqueFd file);
std::unique_ptr<WorkbookReader> open_ods(UniqueFd file);

WorkbookFormat workbook_format(std::string_view extension) {
  // The match is exact: "XLSX" would end up as Unsupported, so callers lower-case first.
  if (extension == "xlsx" || extension == "xlsm")
    return WorkbookFormat::Xlsx;
  if (extension == "xlsb")
    return WorkbookFormat::Xlsb;
  if (extension == "xls")
    return WorkbookFormat::Xls;
  if (extension == "ods")
    return WorkbookFormat::Ods;
  return WorkbookFormat::Unsupported;
}

std::unique_ptr<WorkbookReader> open_workbook(UniqueFd file, WorkbookFormat format) {
  switch (format) {
    case WorkbookFormat::Xlsx:
      return open_xlsx(std::move(file));
    case WorkbookFormat::Xlsb:
      return open_xlsb(std::move(file));
    case WorkbookFormat::Xls:
      return open_xls(std::move(file));
    case WorkbookFormat::Ods:
      return open_ods(std::move(file));
    case WorkbookFormat::Unsupported:
      break;
  }
  // Reached for Unsupported, since each other case returns its reader.
  throw WorkbookError("unsupported format");
}

std::string number_cell_text(std::string_view stored) {
  std::string_view digits = stored;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!digits.empty() && space(digits.front()))
    digits.remove_prefix(1);
  while (!digits.empty() && space(digits.back()))
    digits.remove_suffix(1);
  // With the sign dropped, " +2.50 " is parsed as "2.50".
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  const auto value = parse_double(digits);
  // The empty test must precede front(), which is undefined on an empty view.
  if (!value || digits.empty() ||
      !(digits.front() == '-' || digits.front() == '.' ||
        (digits.front() >= '0' && digits.front() <= '9'))) {
    // Returns the untrimmed input, surrounding spaces and plus sign included.
    return std::string(stored);  // "inf", "nan" and anything else that is no decimal number
  }
  return plain_decimal_text(*value);
}

}  // namespace velkora::ask_velkora
