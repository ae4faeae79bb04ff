#pragma once

// Receiving the browser's redirect of an Auth0 sign-in on 127.0.0.1: a minimal responder that
// waits for the requests of its connections side by side, looks at the first line of each,
// answers the callback with a short page (anything else with a bare 404), checks the state and
// hands back the authorisation code.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/json_record.h"
#include "shell/dispatcher.h"

namespace velkora {

struct Auth0LoopbackRequest {
  std::string expected_state;            // the callback must carry exactly this state
  uint16_t port = 0;                     // listened on at 127.0.0.1
  std::optional<uint64_t> timeout_secs;  // the longest wait for everything; none: 300

  static constexpr const char* kRecordName = "Auth0LoopbackRequest";
  static constexpr auto fields() {
    return std::tuple{field("expectedState", &Auth0LoopbackRequest::expected_state),
                      field("port", &Auth0LoopbackRequest::port),
                      field("timeoutSecs", &Auth0LoopbackRequest::timeout_secs)};
  }
};

struct Auth0LoopbackResult {
  std::string code;   // empty when the callback carried none
  std::string state;  // equal to the expected state
};

struct LoopbackListenOptions {
  // How long one connection may take to send its request. A client that sends nothing in
  // that time is answered as a request that is not the callback; meanwhile the requests of
  // other connections are read as they arrive.
  std::chrono::milliseconds read_timeout{10000};
};

// Listens on 127.0.0.1:`port` (bound before the wait begins) until the first request whose
// first line holds "/callback?", under one deadline for the whole exchange. The listener is
// closed when this returns. Fails with "loopback bind 127.0.0.1:{port} failed: {e}", "timed out
// waiting for the Auth0 callback", "accept failed: {e}", "read failed: {e}", "Auth0 returned an
// error: {error}[ — {error_description}]" or "state mismatch (possible CSRF) — sign-in aborted".
Auth0LoopbackResult auth0_loopback_listen(const Auth0LoopbackRequest& request,
                                          const LoopbackListenOptions& options = {});

// The command: `request_json` is the JSON text of an Auth0LoopbackRequest ("bad loopback
// request: {e}" when it does not read); answers {code, state} in that order.
ordered_json auth0_loopback_listen(const std::string& request_json);

void register_auth0_loopback_commands(CommandTable& table);

}  // namespace velkora
