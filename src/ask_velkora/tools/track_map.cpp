// read_track_map: a local spreadsheet or text file as text for the model, capped at 200,000
// characters.

#include <sys/stat.h>

#include "ask_velkora/tools/sheet_grid.h"
#include "ask_velkora/tools/tools.h"
#include "ask_velkora/tools/workbook.h"
#include "common/fd_io.h"
#include "common/path_names.h"
#include "common/process.h"
#include "common/text_codec.h"
#include "common/utf8.h"

namespace velkora::ask_velkora {
namespace {

constexpr size_t kCap = CappedText::kCap;
// Both markers are added after the text and are not counted against the cap.
constexpr std::string_view kTextTruncated = "\n\u2026(truncated)";
constexpr std::string_view kSheetTruncated = "\n\u2026(truncated)\n";
// Enough bytes for one character more than the cap, however long its characters are.
constexpr size_t kTextReadBytes = 4 * (kCap + 1);

ToolOutcome failed(std::string_view error) {
  return {to_json_text(json{{"error", error}, {"ok", false}}), true};
}

// The file's extension, ASCII lower-cased, when it has one that is UTF-8.
std::optional<std::string> extension_of(const std::string& path) {
  // No answer here is not a failure: the caller then reads the path as plain text.
  const auto name = path_file_name(path);
  if (!name)
    return std::nullopt;
  const auto extension = name_extension(*name);
  if (!extension || !utf8_valid(*extension))
    return std::nullopt;
  return ascii_lower(*extension);
}

bool is_workbook_extension(const std::optional<std::string>& extension) {
  return extension && (*extension == "xls" || *extension == "ods" || *extension == "xlsx" ||
                       *extension == "xlsm" || *extension == "xlsb");
}

// A path that is not a regular file gives the same text for both readers; only the other errors
// carry the caller's prefix.
UniqueFd open_for_reading(const std::string& path, std::string_view failure_prefix) {
  UniqueFd fd;
  const int err = open_regular_file(path, fd);
  if (err == kNotRegularFile)
    throw TrackMapError("read file: not a regular file");
  if (err != 0)
    throw TrackMapError(std::string(failure_prefix) + os_error_text(err));
  return fd;
}

std::string read_text(const std::string& path) {
  const UniqueFd fd = open_for_reading(path, "read file: ");
  std::string bytes;
  if (const int err = read_up_to(fd.get(), kTextReadBytes, bytes); err != 0)
    throw TrackMapError("read file: " + os_error_text(err));
  // A file that fills the read may go on: only the characters that can be shown are
  // checked.
  const std::string_view shown =
      bytes.size() < kTextReadBytes ? std::string_view(bytes) : utf8_first_chars(bytes, kCap + 1);
  // A full read may end inside a character. Its 800,004 bytes hold at least 200,001 characters of
  // up to four bytes, so such a split lies beyond the part checked here.
  if (!utf8_valid(shown))
    throw TrackMapError("read file: stream did not contain valid UTF-8");
  // Only a file that was read to its end gets through: a full read has kCap + 1 characters in
  // `shown`. Exactly 200,000 characters are returned uncut, without a marker.
  if (utf8_char_count(shown) <= kCap)
    return bytes;
  std::string text(utf8_first_chars(shown, kCap));
  text += kTextTruncated;
  return text;
}

// Each sheet is collected in its own grid and written only after its last row, while `out` carries
// the character count from sheet to sheet, so the cap covers the whole workbook.
std::string read_workbook(const std::string& path, std::string_view extension) {
  UniqueFd fd = open_for_reading(path, "open workbook: ");
  std::unique_ptr<WorkbookReader> reader;
  try {
    reader = open_workbook(std::move(fd), workbook_format(extension));
  } catch (const WorkbookError& e) {
    throw TrackMapError(std::string("open workbook: ") + e.what());
  }
  CappedText out;
  while (const auto name = reader->next_sheet()) {
    const std::string heading = "## Sheet: " + *name;
    // The added one is the heading's line feed. The grid starts its count behind the heading and
    // can stop keeping rows once the cap is filled.
    const size_t heading_chars = utf8_char_count(heading) + 1;
    SheetGrid grid(out.chars() + heading_chars);
    try {
      reader->read_rows(grid);
    } catch (const std::runtime_error& e) {  // SheetError, or a part that cannot be opened
      // Nothing of this sheet has been written yet, so the reason joins the heading on one line.
      // Rows collected before the failure are dropped, and the next sheet is still tried.
      out.append(heading + " (unreadable: " + e.what() + ")\n\n");
      continue;
    }
    if (grid.empty())
      continue;
    out.append(heading + "\n", heading_chars);
    // Past the cap the later sheets are not read at all.
    if (grid.render(out)) {
      out.append(kSheetTruncated);
      return out.take();
    }
    out.append("\n", 1);
  }
  // A heading or an unreadable note already counts as text, so this throws only when every sheet
  // was empty or there was none.
  if (trim_unicode_whitespace(out.text()).empty())
    throw TrackMapError("workbook has no readable cells");
  return out.take();
}

}  // namespace

std::string read_track_map_blocking(const std::string& path) {
  struct stat status;
  // c_str() would end at an embedded NUL and test a different path, so such a path is refused
  // first. Every failure of stat, not only a missing file, is reported as not found.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0)
    throw TrackMapError("file not found: " + shown_path(path));
  const auto extension = extension_of(path);
  if (is_workbook_extension(extension))
    return read_workbook(path, *extension);
  return read_text(path);
}

ToolOutcome read_track_map(const json& input) {
  const json* path = nullptr;
  if (input.is_object()) {
    const auto member = input.find("path");
    if (member != input.end() && member->is_string())
      path = &*member;
  }
  // Trimming serves only this test; the path is opened with its white space intact.
  if (path == nullptr || trim_unicode_whitespace(path->get_ref<const std::string&>()).empty())
    return failed("read_track_map needs a non-empty 'path'.");
  try {
    std::string content = read_track_map_blocking(path->get<std::string>());
    // This handler must precede the one for std::exception, a base of TrackMapError, or these
    // messages would get the "join error" prefix.
    return {to_json_text(json{{"content", std::move(content)}, {"ok", true}}), false};
  } catch (const TrackMapError& e) {
    return failed(e.what());
  } catch (const std::exception& e) {
    return failed(std::string("read_track_map join error: ") + e.what());
  } catch (...) {
    return failed("read_track_map join error: the reading ended abnormally");
  }
}

}  // namespace velkora::ask_velkora
