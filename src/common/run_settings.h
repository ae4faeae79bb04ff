#pragma once

// The settings that code reads while it runs (service addresses, executables, time limits).
// Their values are the build's settings (config/settings.json); only the headless harness may
// overlay some of them for one run (`velkora-core session --settings FILE`), so that the core
// can be checked against stand-in services. The application never overlays anything.
//
// Adding one: a member here, its default in run_settings.cpp from build_settings.h, and a row
// in the overlay table there under the group and key that config/settings.json uses.

#include <cstdint>
#include <string>

#include "common/json_text.h"

namespace velkora {

struct RunSettings {
  // askVelkora.*
  std::string anthropic_base_url;
  std::string gemini_base_url;
  std::string grok_base_url;
  int model_connect_timeout_seconds = 0;
  int model_total_timeout_seconds = 0;
  std::string gateway_path;
  int gateway_handshake_timeout_seconds = 0;
  int gateway_message_limit_mib = 0;
  int host_call_timeout_seconds = 0;
  // page.brokerEndpoint
  std::string broker_endpoint;
  // responseBodyLimits.*: the most a call keeps of a response body, in bytes
  uint64_t text_transfer_body_bytes = 0;
  uint64_t platform_api_body_bytes = 0;
  uint64_t sign_in_body_bytes = 0;
  uint64_t flow_capture_body_bytes = 0;
  uint64_t refusal_body_bytes = 0;
};

// A copy of the settings in force. Callable from any thread.
RunSettings run_settings();

// Overlays the members of `overlay`, an object shaped like config/settings.json ({"askVelkora":
// {"gatewayPath": …}}), on the settings in force. Throws std::invalid_argument naming the first
// member that is not an overlayable setting or has the wrong type; nothing changes then.
void overlay_run_settings(const json& overlay);

}  // namespace velkora
