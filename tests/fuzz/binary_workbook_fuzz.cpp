// The .xls and .xlsb readers over damaged files: whatever the bytes, a reader either opens the
// workbook or fails with WorkbookError, and each sheet either reads or fails with a runtime
// error; nothing is read outside its buffer, nothing loops, and the rendered text stays within
// the cap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "ask_velkora/tools/sheet_grid.h"
#include "ask_velkora/tools/workbook.h"
#include "common/fd_io.h"

using namespace velkora;
using namespace velkora::ask_velkora;

// Input: one byte choosing the format (even: .xls, odd: .xlsb), then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const WorkbookFormat format = data[0] % 2 == 0 ? WorkbookFormat::Xls : WorkbookFormat::Xlsb;
  UniqueFd fd(::memfd_create("workbook", MFD_CLOEXEC));
  if (!fd || write_all(fd.get(),
                       std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)) != 0) {
    std::abort();
  }
  std::unique_ptr<WorkbookReader> reader;
  try {
    reader = open_workbook(std::move(fd), format);
  } catch (const WorkbookError&) {
    return 0;
  }
  CappedText out;
  while (const auto name = reader->next_sheet()) {
    SheetGrid grid(out.chars());
    try {
      reader->read_rows(grid);
    } catch (const std::runtime_error&) {
      continue;
    }
    if (grid.render(out))
      break;
  }
  if (out.chars() > 2 * CappedText::kCap + 2)
    std::abort();
  return 0;
}
