/*
 * Events become JSON text before the lock is taken, then share one locked writer with plain lines.
 */
#include "headless/headless_app.h"

namespace velkora {

HeadlessApp::HeadlessApp(std::filesystem::path data_dir, std::FILE* out)
    : data_dir_(std::move(data_dir)), out_(out) {}

void HeadlessApp::emit(std::string_view event, const json& payload) {
  json line;
  line["event"] = std::string(event);
  line["payload"] = payload;
  print_line(to_json_text(line));
}

void HeadlessApp::print_line(const std::string& line) {
  // Held through the flush so that concurrent lines can't interleave.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  // Lets a piped reader see each line at once.
  std::fflush(out_);
}

}  // namespace velkora
