// velkora-core: the command dispatcher without windows.
//   velkora-core invoke <command> '<json-args>'
// prints every event and then the answer as JSON lines:
//   {"event": name, "payload": …}   for each event
//   {"ok": value}                   on success ({"ok_bytes": "<base64>"} for raw bytes)
//   {"error": "text"}               on failure
// and exits 0 on success, 1 on failure, 2 on a usage error.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/app_data_dir.h"
#include "common/log.h"
#include "common/text_codec.h"
#include "headless/headless_app.h"
#include "shell/dispatcher.h"

namespace {

int usage() {
  velkora::log_error("", "usage: velkora-core invoke <command> '<json-args>'");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velkora;
  if (argc < 3 || std::strcmp(argv[1], "invoke") != 0 || argc > 4)
    return usage();
  const std::string command = argv[2];
  Payload payload = json::object();
  if (argc == 4) {
    try {
      payload = json::parse(argv[3]);
    } catch (const json::exception& e) {
      log_error("", std::string("velkora-core: the arguments are not JSON: ") + e.what());
      return 2;
    }
  }

  static HeadlessApp app(default_app_data_dir());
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
