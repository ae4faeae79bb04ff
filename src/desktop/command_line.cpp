/*
 * Reads the process's own arguments back from /proc on each call, so callers need no argv handed
 * down from main.
 */
#include "desktop/command_line.h"

#include "common/fd_io.h"

namespace velkora::desktop {

std::vector<std::string> process_arguments() {
  // Unreadable, it reads as a start without arguments.
  std::string all;
  (void)read_file("/proc/self/cmdline", all);
  std::vector<std::string> out;
  size_t start = 0;
  // Arguments are NUL-terminated: "prog\0-a\0" splits into "prog" and "-a", and an empty argument
  // stays as an empty string.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!out.empty())
    out.erase(out.begin());
  return out;
}

bool has_process_flag(std::string_view flag) {
  for (const auto& arg : process_arguments()) {
    if (arg == flag)
      return true;
  }
  return false;
}

}  // namespace velkora::desktop
