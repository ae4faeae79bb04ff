/*
 * Drops lines below a process-wide atomic threshold, then builds the whole line before taking the
 * lock, so threads wait on each other only for the write itself.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/fd_io.h"

namespace velkora {
namespace {

LogLevel level_from_environment() {
  const char* name = std::getenv("VELKORA_LOG");
  const std::string_view text = name != nullptr ? name : "";
  if (text == "debug")
    return LogLevel::Debug;
  if (text == "warning")
    return LogLevel::Warning;
  if (text == "error")
    return LogLevel::Error;
  // An unset, empty or unknown name ends here; matching is case-sensitive, so "DEBUG" gives Info
  // too.
  return LogLevel::Info;
}

std::atomic<LogLevel>& threshold() {
  // The environment is read once, on first use; later changes to it have no effect.
  static std::atomic<LogLevel> level{level_from_environment()};
  return level;
}

// Never destroyed: detached tasks may still log while the process exits.
std::mutex& write_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

void set_log_threshold(LogLevel level) {
  threshold().store(level);
}

LogLevel log_threshold() {
  return threshold().load();
}

void log_line(LogLevel level, std::string_view tag, std::string_view text) {
  if (level < log_threshold())
    return;
  std::string line;
  // The 4 covers the two brackets, the space and the newline.
  line.reserve(tag.size() + text.size() + 4);
  if (!tag.empty()) {
    line += '[';
    line += tag;
    line += "] ";
  }
  line += text;
  line += '\n';
  std::lock_guard lock(write_mutex());
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace velkora
