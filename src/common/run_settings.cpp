/*
 * Holds one process-wide set of run settings that starts from the build's constants and can be
 * overlaid while the program runs. A table ties a group and key of the JSON overlay to a member of
 * RunSettings, and the type of that member decides which JSON values are accepted. Readers take a
 * copy and an overlay replaces the whole set at once, both under the same mutex, so a reader sees
 * the settings from before or after an overlay, not a mixture.
 */
#include "common/run_settings.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "build_settings.h"

namespace velkora {
namespace {

struct Row {
  std::string_view group;
  std::string_view key;
  // The alternative held here selects the check in overlay_run_settings: text, a whole number up
  // to 1,000,000, or a byte count.
  std::variant<std::string RunSettings::*, int RunSettings::*, uint64_t RunSettings::*> member;
  std::string_view unit = "seconds";  // of a whole number
};

// Keep the count equal to the number of rows: a smaller one does not compile, a larger one leaves
// blank rows that find_row would also search.
constexpr std::array<Row, 15> kOverlayable = {{
    {"askVelkora", "anthropicBaseUrl", &RunSettings::anthropic_base_url},
    {"askVelkora", "geminiBaseUrl", &RunSettings::gemini_base_url},
    {"askVelkora", "grokBaseUrl", &RunSettings::grok_base_url},
    {"askVelkora", "modelConnectTimeoutSeconds", &RunSettings::model_connect_timeout_seconds},
    {"askVelkora", "modelTotalTimeoutSeconds", &RunSettings::model_total_timeout_seconds},
    {"askVelkora", "gatewayPath", &RunSettings::gateway_path},
    {"askVelkora", "gatewayHandshakeTimeoutSeconds",
     &RunSettings::gateway_handshake_timeout_seconds},
    {"askVelkora", "gatewayMessageLimitMiB", &RunSettings::gateway_message_limit_mib, "MiB"},
    {"askVelkora", "hostCallTimeoutSeconds", &RunSettings::host_call_timeout_seconds},
    {"page", "brokerEndpoint", &RunSettings::broker_endpoint},
    {"responseBodyLimits", "textTransferBytes", &RunSettings::text_transfer_body_bytes},
    {"responseBodyLimits", "platformApiBytes", &RunSettings::platform_api_body_bytes},
    {"responseBodyLimits", "signInBytes", &RunSettings::sign_in_body_bytes},
    {"responseBodyLimits", "flowCaptureBytes", &RunSettings::flow_capture_body_bytes},
    {"responseBodyLimits", "refusalBytes", &RunSettings::refusal_body_bytes},
}};

struct Store {
  std::mutex mutex;
  // Designated initializers must follow the order in which RunSettings declares its members.
  RunSettings settings{
      .anthropic_base_url = settings::kAnthropicBaseUrl,
      .gemini_base_url = settings::kGeminiBaseUrl,
      .grok_base_url = settings::kGrokBaseUrl,
      .model_connect_timeout_seconds = settings::kModelConnectTimeoutSeconds,
      .model_total_timeout_seconds = settings::kModelTotalTimeoutSeconds,
      .gateway_path = settings::kGatewayPath,
      .gateway_handshake_timeout_seconds = settings::kGatewayHandshakeTimeoutSeconds,
      .gateway_message_limit_mib = settings::kGatewayMessageLimitMiB,
      .host_call_timeout_seconds = settings::kHostCallTimeoutSeconds,
      .broker_endpoint = settings::kBrokerEndpoint,
      .text_transfer_body_bytes = settings::kTextTransferBodyBytes,
      .platform_api_body_bytes = settings::kPlatformApiBodyBytes,
      .sign_in_body_bytes = settings::kSignInBodyBytes,
      .flow_capture_body_bytes = settings::kFlowCaptureBodyBytes,
      .refusal_body_bytes = settings::kRefusalBodyBytes,
  };
};

Store& store() {
  static Store* s = new Store();  // never destroyed: detached tasks may read it at exit
  return *s;
}

const Row* find_row(std::string_view group, std::string_view key) {
  for (const Row& row : kOverlayable) {
    if (row.group == group && row.key == key)
      return &row;
  }
  return nullptr;
}

}  // namespace

RunSettings run_settings() {
  Store& s = store();
  // The returned copy is made before the lock is released, so the caller can read it without
  // locking.
  std::lock_guard lock(s.mutex);
  return s.settings;
}

void overlay_run_settings(const json& overlay) {
  if (!overlay.is_object())
    throw std::invalid_argument("the settings overlay must be a JSON object");
  Store& s = store();
  std::lock_guard lock(s.mutex);
  // Changes go to a copy, so a throw at a later member leaves the stored settings as they were.
  // The lock is held from here to the final assignment, so two overlays at once cannot lose each
  // other's changes.
  RunSettings next = s.settings;
  for (const auto& [group, members] : overlay.items()) {
    if (!members.is_object())
      throw std::invalid_argument("settings group " + group + " must be a JSON object");
    for (const auto& [key, value] : members.items()) {
      const std::string name = group + "." + key;
      const Row* row = find_row(group, key);
      if (row == nullptr)
        throw std::invalid_argument("unknown setting " + name);
      if (const auto* text = std::get_if<std::string RunSettings::*>(&row->member)) {
        if (!value.is_string())
          throw std::invalid_argument("setting " + name + " must be a text");
        next.*(*text) = value.get<std::string>();
      } else if (const auto* bytes = std::get_if<uint64_t RunSettings::*>(&row->member)) {
        // Signed and unsigned JSON integers both pass the first test. A number beyond int64_t,
        // such as 9223372036854775808, turns negative in the conversion and is refused like zero.
        if (!value.is_number_integer() || value.get<int64_t>() <= 0)
          throw std::invalid_argument("setting " + name + " must be a whole number of bytes");
        next.*(*bytes) = value.get<uint64_t>();
      } else {
        // The upper bound is tested on the 64-bit value, so get<int>() below cannot narrow:
        // 1000000 is stored, while 1000001 and 2.0 are refused.
        if (!value.is_number_integer() || value.get<int64_t>() <= 0 ||
            value.get<int64_t>() > 1'000'000)
          throw std::invalid_argument("setting " + name + " must be a whole number of " +
                                      std::string(row->unit));
        next.*std::get<int RunSettings::*>(row->member) = value.get<int>();
      }
    }
  }
  s.settings = std::move(next);
}

}  // namespace velkora
