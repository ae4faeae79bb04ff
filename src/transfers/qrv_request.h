#pragma once

// One request to the platform's API on the page's behalf.

#include <optional>
#include <string>
#include <tuple>

#include "common/json_record.h"
#include "shell/dispatcher.h"

namespace velkora {

struct QrvRequestArgs {
  std::string method;    // any letter case
  std::string base_url;  // trailing slashes are dropped
  std::string api_key;   // the Authorization value, sent unchanged; never stored or logged
  std::string path;      // appended to the base URL unchanged
  std::optional<std::string> body;
  std::optional<std::string> content_type;  // ignored without a body

  static constexpr const char* kRecordName = "QrvRequestArgs";
  static constexpr auto fields() {
    return std::tuple{field("method", &QrvRequestArgs::method),
                      field("baseUrl", &QrvRequestArgs::base_url),
                      field("apiKey", &QrvRequestArgs::api_key),
                      field("path", &QrvRequestArgs::path),
                      field("body", &QrvRequestArgs::body),
                      field("contentType", &QrvRequestArgs::content_type)};
  }
};

// Sends the request with a client of its own and answers the response body as text. Fails
// before sending with "Unsupported method: {METHOD}", or with "QRV {method} {path} refused: the
// URL leaves the base URL's origin" when the joined URL's scheme, host or port is not the base
// URL's; with the client's description of a transport or read failure (a body past the
// platform API's limit included), or with "QRV {method} {path} failed: {status} — {body}".
std::string qrv_request(const QrvRequestArgs& args);

void register_qrv_request_commands(CommandTable& table);

}  // namespace velkora
