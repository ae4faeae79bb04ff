#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "build_paths.h"
#include "common/json_text.h"
#include "common/process.h"

namespace velkora::testing {

// The result of one `velkora-core invoke`: its exit code and its JSON lines.
struct HarnessRun {
  int exit_code = -1;
  std::vector<json> lines;
  std::vector<std::string> raw_lines;    // the text of each JSON line, as printed
  std::vector<std::string> other_lines;  // standard output lines that are not JSON: none expected
  std::string stderr_text;               // the diagnostic lines

  std::vector<std::string> stderr_lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < stderr_text.size()) {
      const size_t end = std::min(stderr_text.find('\n', start), stderr_text.size());
      out.push_back(stderr_text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // The last line: {"ok": …} or {"error": …}.
  const json& answer() const { return lines.back(); }
  // The payloads of the events named `name`, in order.
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& l : lines) {
      if (l.contains("event") && l["event"] == name)
        out.push_back(l["payload"]);
    }
    return out;
  }
};

// Each line of `text` parsed as JSON (every line must be).
inline std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Runs the headless harness with the given extra environment (e.g. XDG_DATA_HOME, PATH).
inline HarnessRun invoke_harness(const std::string& command, const std::string& args_json,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessSpec spec{VELKORA_CORE_EXE, {"invoke", command, args_json}, std::move(env)};
  const CapturedOutput out = run_capture(spec);
  HarnessRun run;
  run.exit_code = out.status.signal == 0 ? out.status.code : 128 + out.status.signal;
  run.stderr_text = out.stderr_bytes;
  size_t start = 0;
  while (start < out.stdout_bytes.size()) {
    size_t end = out.stdout_bytes.find('\n', start);
    if (end == std::string::npos)
      end = out.stdout_bytes.size();
    if (end > start) {
      std::string line = out.stdout_bytes.substr(start, end - start);
      json parsed = json::parse(line, nullptr, false);
      if (!line.starts_with('{') || parsed.is_discarded()) {
        run.other_lines.push_back(std::move(line));
      } else {
        run.lines.push_back(std::move(parsed));
        run.raw_lines.push_back(std::move(line));
      }
    }
    start = end + 1;
  }
  if (run.lines.empty()) {
    run.lines.push_back(json::object());
    run.raw_lines.push_back("{}");
  }
  return run;
}

}  // namespace velkora::testing
