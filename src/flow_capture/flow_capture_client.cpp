#include "flow_capture/flow_capture_client.h"

#include "common/command_error.h"
#include "common/run_settings.h"
#include "common/utf8.h"

namespace velkora {
namespace {

constexpr std::string_view kLoginPath = "/authenticate/api";
// How much of a token a quoted login body still shows: as much as the page shows of one.
constexpr size_t kShownTokenCharacters = 6;

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/'))
    base.remove_suffix(1);
  return base;
}

// The index just past the JSON string literal that starts at `start` (a double quote), or the
// end of `text` when the literal is not closed.
size_t literal_end(std::string_view text, size_t start) {
  for (size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

size_t skip_json_space(std::string_view text, size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  return i;
}

// A token's string literal shortened to its first characters and "…".
std::string masked_token_literal(std::string_view literal) {
  const json decoded = json::parse(literal, nullptr, false);
  if (!decoded.is_string())
    return "\"\u2026\"";
  const auto& token = decoded.get_ref<const std::string&>();
  if (utf8_char_count(token) <= kShownTokenCharacters)
    return std::string(literal);
  return to_json_text(json(std::string(utf8_first_chars(token, kShownTokenCharacters)) + "\u2026"));
}

// A login reply as a failure text may quote it: the value of every "token" member shortened,
// the rest as it came. Works on the text itself, so that a reply that is not valid JSON is
// masked too and a valid one keeps its form.
std::string mask_tokens(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out += body[i++];
      continue;
    }
    const size_t end = literal_end(body, i);
    const std::string_view literal = body.substr(i, end - i);
    out += literal;
    i = end;
    if (literal != "\"token\"")
      continue;
    size_t value = skip_json_space(body, i);
    if (value >= body.size() || body[value] != ':')
      continue;
    value = skip_json_space(body, value + 1);
    if (value >= body.size() || body[value] != '"')
      continue;
    out += body.substr(i, value - i);
    const size_t value_end = literal_end(body, value);
    out += masked_token_literal(body.substr(value, value_end - value));
    i = value_end;
  }
  return out;
}

// The login reply, read strictly: unknown members are ignored, `data` and its `token` required.
struct FcAuthDataShape {
  std::optional<bool> authenticated;
  std::string token;
  std::optional<uint64_t> expires;  // read and not used

  static constexpr const char* kRecordName = "FcAuthDataShape";
  static constexpr auto fields() {
    return std::tuple{field("authenticated", &FcAuthDataShape::authenticated),
                      field("token", &FcAuthDataShape::token),
                      field("expires", &FcAuthDataShape::expires)};
  }
};

struct FcAuthResponseShape {
  FcAuthDataShape data;

  static constexpr const char* kRecordName = "FcAuthResponseShape";
  static constexpr auto fields() { return std::tuple{field("data", &FcAuthResponseShape::data)}; }
};

HttpRequest json_post(std::string url, const json& body) {
  return HttpRequest{
      .url = std::move(url),
      .headers = {{"Content-Type", "application/json"}},
      .method = HttpMethod::Post,
      .body = HttpBody::bytes(to_json_text(body)),
      // The API key (in the body) or the token (in a header) goes to the service's own origin
      // only, also when it redirects.
      .carries_credentials = true,
  };
}

}  // namespace

std::string fc_authenticate_internal(const std::string& base_url, const std::string& api_id,
                                     const std::string& api_key) {
  const json body{{"data", {{"api_id", api_id}, {"api_key", api_key}}}, {"endpoint", kLoginPath}};
  const HttpRequest request =
      json_post(std::string(without_trailing_slashes(base_url)) + std::string(kLoginPath), body);

  const uint64_t limit = run_settings().flow_capture_body_bytes;
  HttpResponse response;
  try {
    HttpClient client;
    response = client.fetch(request, limit);
  } catch (const HttpError& e) {
    if (e.stage == HttpError::Stage::Body)
      throw FlowCaptureError(std::string("Failed to read Flow Capture auth body: ") + e.what());
    throw FlowCaptureError(std::string("Flow Capture auth request failed: ") + e.what());
  }
  const std::string text = http_response_text(response.head, response.body);
  if (!response.head.success()) {
    throw FlowCaptureError("Flow Capture auth returned " +
                           http_status_text(response.head.status, response.head.reason) + ": " +
                           mask_tokens(text));
  }
  if (response.truncated)
    throw FlowCaptureError("Failed to read Flow Capture auth body: " + body_limit_text(limit));
  FcAuthResponseShape reply;
  try {
    reply = read_json_text<FcAuthResponseShape>(text);
  } catch (const JsonReadError& e) {
    throw FlowCaptureError(std::string("Flow Capture auth body didn't parse: ") + e.what() +
                           ". Raw: " + mask_tokens(text));
  }
  if (reply.data.authenticated == false)
    throw FlowCaptureError("Flow Capture auth rejected: " + mask_tokens(text));
  return std::move(reply.data.token);
}

std::string fc_post_json(HttpClient& client, std::string_view base_url, std::string_view token,
                         std::string_view path, const json& payload) {
  std::string_view tail = path;
  while (tail.starts_with('/'))
    tail.remove_prefix(1);
  HttpRequest request =
      json_post(std::string(without_trailing_slashes(base_url)) + "/" + std::string(tail),
                json{{"data", payload}, {"endpoint", path}});
  request.headers.emplace_back("X-Token", token);

  const uint64_t limit = run_settings().flow_capture_body_bytes;
  HttpResponse response;
  try {
    response = client.fetch(request, limit);
  } catch (const HttpError& e) {
    if (e.stage == HttpError::Stage::Body)
      throw FlowCaptureError("Read body of " + std::string(path) + " failed: " + e.what());
    throw FlowCaptureError("POST " + std::string(path) + " failed: " + e.what());
  }
  std::string text = http_response_text(response.head, response.body);
  if (!response.head.success()) {
    throw FlowCaptureError("POST " + std::string(path) + " returned " +
                           http_status_text(response.head.status, response.head.reason) + ": " +
                           text);
  }
  if (response.truncated) {
    throw FlowCaptureError("Read body of " + std::string(path) +
                           " failed: " + body_limit_text(limit));
  }
  return text;
}

std::optional<std::string> fc_data_str(std::string_view reply,
                                       std::initializer_list<std::string_view> keys) {
  const json value = json::parse(reply, nullptr, false);
  if (value.is_discarded())
    return std::nullopt;
  const json* scope = &value;
  if (value.is_object()) {
    const auto data = value.find("data");
    if (data != value.end())
      scope = &*data;
  }
  if (!scope->is_object())
    return std::nullopt;
  for (const std::string_view key : keys) {
    const auto member = scope->find(key);
    if (member != scope->end() && member->is_string())
      return member->get<std::string>();
  }
  return std::nullopt;
}

std::string flow_capture_authenticate(const std::string& request_json) {
  FcAuthRequest request;
  try {
    request = read_json_text<FcAuthRequest>(request_json);
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("Failed to parse Flow Capture auth request: ") + e.what());
  }
  try {
    return fc_authenticate_internal(request.base_url, request.api_id, request.api_key);
  } catch (const FlowCaptureError& e) {
    throw CommandError(e.what());
  }
}

}  // namespace velkora
