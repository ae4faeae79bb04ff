#include "media/scripts/script_input.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/command_error.h"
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

bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ScriptInput::ScriptInput(std::string_view prefix, std::string_view text) {
  const std::string stem = std::string(prefix) + std::to_string(::getpid());
  std::string pattern = (temp_base() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    fail(errno);
  folder_ = pattern;
  file_ = folder_ / (stem + ".json");

  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (!write_whole(fd, text))
      err = errno;
    if (::close(fd) != 0 && err == 0)
      err = errno;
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
