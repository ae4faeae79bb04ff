#pragma once

// The pieces that every exchange with the Flow Capture service shares: the login that trades
// the account's API id and key for a token, the JSON call that carries that token, and the
// lookup of a text value in a reply. The API id, key and token are never logged, traced or
// stored; a login body quoted in a failure text shows a token only by its first six characters.

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "common/http_client.h"
#include "common/json_record.h"

namespace velkora {

struct FcAuthRequest {
  std::string base_url;  // with or without trailing "/"
  std::string api_id;
  std::string api_key;

  static constexpr const char* kRecordName = "FcAuthRequest";
  static constexpr auto fields() {
    return std::tuple{field("baseUrl", &FcAuthRequest::base_url),
                      field("apiId", &FcAuthRequest::api_id),
                      field("apiKey", &FcAuthRequest::api_key)};
  }
};

// A failed login or JSON call; what() is its text.
class FlowCaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// POSTs {"data":{"api_id","api_key"},"endpoint":"/authenticate/api"} to the base URL (trailing
// "/" removed) followed by "/authenticate/api", with a client of its own and no token, and
// returns `data.token` of the reply exactly as received (an empty one included).
//
// Throws FlowCaptureError with "Flow Capture auth request failed: {e}", "Failed to read Flow
// Capture auth body: {e}", "Flow Capture auth returned {status}: {body}", "Flow Capture auth
// body didn't parse: {e}. Raw: {body}" (no `data`, no text `token`, an `authenticated` that is
// not a boolean, an `expires` that is not an unsigned integer) or "Flow Capture auth rejected:
// {body}" (`authenticated` false).
std::string fc_authenticate_internal(const std::string& base_url, const std::string& api_id,
                                     const std::string& api_key);

// POSTs {"data": payload, "endpoint": path} through `client`, with the token in `X-Token`, to
// the base URL and the path joined by one "/", and returns the reply body as text (unparsed).
// `path` is quoted as given in the envelope and in the failure texts: "POST {path} failed: {e}",
// "Read body of {path} failed: {e}", "POST {path} returned {status}: {body}" (FlowCaptureError).
std::string fc_post_json(HttpClient& client, std::string_view base_url, std::string_view token,
                         std::string_view path, const json& payload);

// The first of `keys`, in order, whose member is a JSON text, looked up in the reply's `data`
// member when it has one (whatever that member is: a `data` of null has no members), else in
// the reply itself. None when the reply is not JSON or no key matches.
std::optional<std::string> fc_data_str(std::string_view reply,
                                       std::initializer_list<std::string_view> keys);

// The command: `request_json` is the JSON text of an FcAuthRequest. Answers the token; throws
// CommandError with "Failed to parse Flow Capture auth request: {e}" or the login's text.
std::string flow_capture_authenticate(const std::string& request_json);

}  // namespace velkora
