#pragma once

// The process's diagnostic lines: "[tag] text", always to standard error (standard output
// belongs to the headless harness's JSON lines). Each line leaves with one write() under a
// lock, so lines of different threads never mix; callable from any thread.

#include <string_view>

namespace velkora {

enum class LogLevel { Debug, Info, Warning, Error };

// Lines below the threshold are dropped. The threshold starts at the level named by the
// environment variable VELKORA_LOG ("debug", "info", "warning", "error"), else Info.
void set_log_threshold(LogLevel level);
LogLevel log_threshold();

// Writes "[tag] text\n"; with an empty tag, "text\n". `text` may hold several lines.
void log_line(LogLevel level, std::string_view tag, std::string_view text);

inline void log_debug(std::string_view tag, std::string_view text) {
  log_line(LogLevel::Debug, tag, text);
}
inline void log_info(std::string_view tag, std::string_view text) {
  log_line(LogLevel::Info, tag, text);
}
inline void log_warning(std::string_view tag, std::string_view text) {
  log_line(LogLevel::Warning, tag, text);
}
inline void log_error(std::string_view tag, std::string_view text) {
  log_line(LogLevel::Error, tag, text);
}

}  // namespace velkora
