/*
 * Turns JSON request text into an HTTP call and returns the JSON that the endpoint sends back.
 * Both commands take one path: read_request fills a record, an HttpRequest is built from it, and
 * exchange sends it and sorts the outcomes. The FailureTexts handed down both steps supply the
 * opening words of their errors, so the commands differ in wording but not in handling.
 */
#include "signin/auth0_exchange.h"

#include "common/command_error.h"
#include "common/http_client.h"
#include "common/run_settings.h"
#include "common/url_encoding.h"

namespace velkora {
namespace {

// The fixed phrases of one command's failure texts.
struct FailureTexts {
  // Filled by position in the two constants below, so a change of order must be made there too.
  // Each phrase ends with its own separator, because the detail is appended directly.
  const char* bad_request;
  const char* send_failed;
  const char* not_json;
  const char* status;
};

constexpr FailureTexts kTokenTexts{"bad token request: ", "token request failed: ",
                                   "parse token json: ", "token endpoint returned "};
constexpr FailureTexts kUserInfoTexts{"bad userinfo request: ", "userinfo request failed: ",
                                      "parse userinfo json: ", "userinfo endpoint returned "};

template <class Record>
Record read_request(const std::string& request_json, const FailureTexts& texts) {
  try {
    return read_json_text<Record>(request_json);
  } catch (const JsonReadError& e) {
    throw CommandError(texts.bad_request + std::string(e.what()));
  }
}

// The order of the checks decides which error is reported: an unsuccessful status comes before
// truncation, and truncation before parsing, so a cut-off success is reported as a size failure
// and not as bad JSON.
ordered_json exchange(const HttpRequest& request, const FailureTexts& texts) {
  // Read once, so that the limit named in the error is the one the fetch was given.
  const uint64_t limit = run_settings().sign_in_body_bytes;
  HttpResponse response;
  try {
    HttpClient client;
    response = client.fetch(request, limit);
  } catch (const HttpError& e) {
    // Going on needs a received head, since the status is judged next. A 401 whose body breaks off
    // is thus reported as a 401 with empty text, not as a failed send.
    if (e.stage != HttpError::Stage::Body || !e.head)
      throw CommandError(texts.send_failed + std::string(e.what()));
    // A body that breaks off counts as an empty one: the status still decides.
    response.head = *e.head;
    response.body.clear();
  }
  const std::string text = http_response_text(response.head, response.body);
  if (!response.head.success()) {
    throw CommandError(texts.status + http_status_text(response.head.status, response.head.reason) +
                       ": " + text);
  }
  if (response.truncated)
    throw CommandError(texts.send_failed + body_limit_text(limit));
  try {
    return parse_ordered_json(text);
  } catch (const JsonReadError& e) {
    throw CommandError(texts.not_json + std::string(e.what()));
  }
}

}  // namespace

ordered_json auth0_token_exchange(const std::string& request_json) {
  const auto request = read_request<Auth0TokenExchangeRequest>(request_json, kTokenTexts);
  return exchange(
      HttpRequest{
          .url = request.url,
          .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
          .method = HttpMethod::Post,
          .body = HttpBody::bytes(form_urlencode(request.form)),
          // The form holds the sign-in code and its verifier.
          .carries_credentials = true,
      },
      kTokenTexts);
}

// Sets no method or body, leaving both at the defaults of HttpRequest; the token travels only in
// the Authorization header.
ordered_json auth0_userinfo(const std::string& request_json) {
  const auto request = read_request<Auth0UserInfoRequest>(request_json, kUserInfoTexts);
  return exchange(
      HttpRequest{
          .url = request.url,
          .headers = {{"Authorization", "Bearer " + request.access_token}},
          .carries_credentials = true,
      },
      kUserInfoTexts);
}

void register_auth0_exchange_commands(CommandTable& table) {
  table.add("auth0_token_exchange", CommandKind::Async, [](const Args& args, CommandContext&) {
    // The argument is a string that itself holds JSON, so malformed JSON inside it gets past this
    // line and fails in read_request.
    const auto request = args.get<std::string>("request");
    return Answer::of(auth0_token_exchange(request));
  });
  table.add("auth0_userinfo", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto request = args.get<std::string>("request");
    return Answer::of(auth0_userinfo(request));
  });
}

}  // namespace velkora
