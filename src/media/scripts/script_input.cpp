/*
 * Writes a text into a new private folder and deletes the folder with the object. The constructor
 * either ends with the file complete and closed, or removes the folder itself before throwing,
 * because no destructor runs for an object whose constructor threw.
 */
#include "media/scripts/script_input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/process.h"

namespace velkora {
namespace {

// The system's temporary folder as the environment names it; not checked here, so that a
// missing folder fails in mkdtemp with the system's own reason.
std::filesystem::path temp_base() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] != '\0')
    return tmp;
  return "/tmp";
}

[[noreturn]] void fail(int err) {
  throw CommandError("Failed to write temp JSON: " + os_error_text(err));
}

}  // namespace

ScriptInput::ScriptInput(std::string_view prefix, std::string_view text) {
  const std::string stem = std::string(prefix) + std::to_string(::getpid());
  std::string pattern = (temp_base() / (stem + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so afterwards the pattern holds the real folder
  // name.
  if (::mkdtemp(pattern.data()) == nullptr)
    fail(errno);
  folder_ = pattern;
  file_ = folder_ / (stem + ".json");

  UniqueFd file(::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       S_IRUSR | S_IWUSR));
  int err = file ? 0 : errno;
  if (file) {
    err = write_all(file.get(), text);
    // The close is checked as well, since a write error may surface only there; an earlier write
    // error takes precedence.
    if (const int close_err = close_checked(file); err == 0)
      err = close_err;
  }
  if (err != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    fail(err);
  }
}

ScriptInput::~ScriptInput() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace velkora
