// velkora-core: the command dispatcher without windows.
//   velkora-core invoke <command> '<json-args>'
//   velkora-core invoke <command> @<file>      (the JSON arguments read from a file, for
//                                             arguments longer than a command line may be)
// prints every event and then the answer as JSON lines:
//   {"event": name, "payload": …}   for each event
//   {"ok": value}                   on success ({"ok_bytes": "<base64>"} for raw bytes)
//   {"error": "text"}               on failure
// and exits 0 on success, 1 on failure, 2 on a usage error.
//
//   velkora-core session [--settings FILE] [--host-answers FILE]
// runs one command per standard input line in this one process (headless/session_runner.h
// has the line formats); --host-answers names a file of JSON lines, the page's replies to the
// assistant's host calls in order; --settings a JSON file shaped like config/settings.json
// whose members replace run settings for this run (common/run_settings.h).
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/app_data_dir.h"
#include "common/fd_io.h"
#include "common/log.h"
#include "common/process.h"
#include "common/run_settings.h"
#include "common/text_codec.h"
#include "common/utf8.h"
#include "headless/headless_app.h"
#include "headless/session_runner.h"
#include "shell/dispatcher.h"

namespace {

int usage() {
  velkora::log_error("",
                     "usage: velkora-core invoke <command> ['<json-args>' | @<file>]\n"
                     "       velkora-core session [--settings FILE] [--host-answers FILE]");
  return 2;
}

int refuse(const std::string& text) {
  velkora::log_error("", "velkora-core: " + text);
  return 2;
}

int session_main(int argc, char** argv) {
  using namespace velkora;
  std::optional<std::string> settings_file;
  std::optional<std::string> replies_file;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    std::optional<std::string>* target = flag == "--settings"       ? &settings_file
                                         : flag == "--host-answers" ? &replies_file
                                                                    : nullptr;
    if (target == nullptr || target->has_value() || i + 1 >= argc)
      return usage();
    *target = argv[++i];
  }

  SessionOptions options;
  if (settings_file) {
    std::string text;
    if (const int err = read_file(*settings_file, text); err != 0)
      return refuse("cannot read " + *settings_file + ": " + os_error_text(err));
    const json overlay = json::parse(text, nullptr, false);
    if (overlay.is_discarded())
      return refuse(*settings_file + " is not JSON");
    try {
      overlay_run_settings(overlay);
    } catch (const std::invalid_argument& e) {
      return refuse(*settings_file + ": " + e.what());
    }
  }
  if (replies_file) {
    std::string text;
    if (const int err = read_file(*replies_file, text); err != 0)
      return refuse("cannot read " + *replies_file + ": " + os_error_text(err));
    size_t line_number = 0;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line(text.data() + start, end - start);
      ++line_number;
      start = end + 1;
      if (trim_unicode_whitespace(line).empty())
        continue;
      json reply = json::parse(line, nullptr, false);
      if (reply.is_discarded())
        return refuse(*replies_file + ": line " + std::to_string(line_number) + " is not JSON");
      options.host_replies.push_back(std::move(reply));
    }
  }

  static HeadlessApp app(default_app_data_dir());
  make_app_data_dir_private(app.app_data_dir());
  static ManagedStates states;
  const int code = run_session(0, command_table(), states, app, std::move(options));
  std::fflush(stdout);
  // Detached tasks and a session's gateway may still run; they must not hold the process open.
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velkora;
  if (argc >= 2 && std::strcmp(argv[1], "session") == 0)
    return session_main(argc, argv);
  if (argc < 3 || std::strcmp(argv[1], "invoke") != 0 || argc > 4)
    return usage();
  const std::string command = argv[2];
  Payload payload = json::object();
  if (argc == 4) {
    std::string args_text = argv[3];
    if (args_text.starts_with('@')) {
      const std::string file = args_text.substr(1);
      if (const int err = read_file(file, args_text); err != 0) {
        log_error("", "velkora-core: cannot read " + file + ": " + os_error_text(err));
        return 2;
      }
    }
    try {
      payload = json::parse(args_text);
    } catch (const json::exception& e) {
      log_error("", std::string("velkora-core: the arguments are not JSON: ") + e.what());
      return 2;
    }
  }

  static HeadlessApp app(default_app_data_dir());
  make_app_data_dir_private(app.app_data_dir());
  static ManagedStates states;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Answer> answer;

  const bool routed = dispatch_command(command_table(), CommandContext{app, states}, command,
                                       std::move(payload), [&](Answer a) {
                                         std::lock_guard lock(mutex);
                                         answer = std::move(a);
                                         cv.notify_all();
                                       });
  if (!routed)
    answer = Answer::failure(command_not_found_text(command));
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return answer.has_value(); });
  }
  switch (answer->kind) {
    case Answer::Kind::Json:
      app.print_line("{\"ok\":" + answer->text + "}");
      break;
    case Answer::Kind::Bytes:
      app.print_line("{\"ok_bytes\":\"" + base64_encode(answer->bytes) + "\"}");
      break;
    case Answer::Kind::Failure:
      app.print_line(to_json_text(json{{"error", answer->text}}));
      break;
  }
  std::fflush(stdout);
  // Detached tasks may still run; they must not hold the process open.
  std::_Exit(answer->kind == Answer::Kind::Failure ? 1 : 0);
}
