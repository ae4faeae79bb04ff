// velkora_test_profile: `velkora` with the test profile's build of the page, which reaches the
// stand-in platform. Its web views and the core's HTTP clients trust the stand-in's certificate
// (VELKORA_TEST_TLS_CERT), and its page asks once at start for the stand-in's addresses of this
// run, so that a stand-in on ports chosen at start is reached as one on the profile's fixed ports
// is. VELKORA_TEST_RUN_SETTINGS, when set, overlays settings of config/settings.json for that run
// (a JSON object, as `velkora-core session --settings` takes them): model services and the MCP
// gateway of a journey's own.
#include <cstdlib>
#include <string>

#include "app.h"
#include "common/command_error.h"
#include "common/http_client.h"
#include "common/json_record.h"
#include "common/log.h"
#include "common/run_settings.h"

namespace {

using namespace velkora;

CommandTable test_profile_commands() {
  CommandTable t;
  // The page settings that VELKORA_TEST_PAGE_SETTINGS puts over the built ones (a JSON object,
  // such as the stand-in's ready line names); null without it: the profile's fixed ports.
  t.add("test_profile_page_settings", CommandKind::Sync, [](const Args&, CommandContext&) {
    const char* text = std::getenv("VELKORA_TEST_PAGE_SETTINGS");
    if (text == nullptr || *text == '\0')
      return Answer::null();
    ordered_json overlay;
    try {
      overlay = parse_ordered_json(text);
    } catch (const JsonReadError& e) {
      throw CommandError(std::string("VELKORA_TEST_PAGE_SETTINGS is not JSON: ") + e.what());
    }
    if (!overlay.is_object())
      throw CommandError("VELKORA_TEST_PAGE_SETTINGS is not a JSON object");
    return Answer::of(overlay);
  });
  return t;
}

}  // namespace

int main() {
  if (const char* text = std::getenv("VELKORA_TEST_RUN_SETTINGS");
      text != nullptr && *text != '\0') {
    try {
      overlay_run_settings(json::parse(text));
    } catch (const std::exception& e) {
      log_error("VELKORA_TEST_RUN_SETTINGS", e.what());
      return 2;
    }
  }
  if (const char* cert = std::getenv("VELKORA_TEST_TLS_CERT"); cert != nullptr && *cert != '\0')
    set_process_ca_file(cert);
  static const CommandTable table = test_profile_commands();
  velkora::run_test_profile(table);
}
