/*
 * Fetches a remote document as text and sends a text body with PUT, each call with a client of its
 * own. Both directions sort the outcome the same way: a non-success status is quoted with its
 * reply body, and other HTTP failures get a "request failed" text. They differ in what they read,
 * since GET needs the whole body of a success while PUT asks for a body only when it is refused.
 */
#include "transfers/text_transfers.h"

#include "common/command_error.h"
#include "common/http_client.h"
#include "common/run_settings.h"

namespace velkora {
namespace {

// Gives, for example, "GET HTTP {status}: {body}"; with no body the text ends after the colon and
// space.
std::string status_failure(std::string_view verb, const HttpResponseHead& head,
                           std::string_view body_text) {
  return std::string(verb) + " HTTP " + http_status_text(head.status, head.reason) + ": " +
         std::string(body_text);
}

}  // namespace

std::string http_get_string(const std::string& url) {
  // Read once, so that the limit named in the failure text below is the one the fetch used.
  const uint64_t limit = run_settings().text_transfer_body_bytes;
  HttpResponse response;
  try {
    HttpClient client;
    response = client.fetch(HttpRequest{.url = url}, limit);
  } catch (const HttpError& e) {
    // A refusal whose body broke off is still a refusal; a success whose body broke off must
    // not pass for the whole document.
    if (e.stage == HttpError::Stage::Body && e.head && !e.head->success())
      throw CommandError(status_failure("GET", *e.head, ""));
    throw CommandError(std::string("GET request failed: ") + e.what());
  }
  // A refusal is quoted as far as it was kept; a document cut short must not pass for whole.
  std::string text = http_response_text(response.head, response.body);
  // The status is checked before truncation, so an overlong refusal is still reported by its
  // status and not as a body over the limit.
  if (!response.head.success())
    throw CommandError(status_failure("GET", response.head, text));
  if (response.truncated)
    throw CommandError("GET request failed: " + body_limit_text(limit));
  return text;
}

void http_put_string(const std::string& url, const std::optional<std::string>& content_type,
                     const std::string& body) {
  // Only an absent content type falls back to application/octet-stream; an empty string counts as
  // given and is passed on.
  const HttpRequest request{
      .url = url,
      .headers = {{"Content-Type", content_type.value_or("application/octet-stream")}},
      .method = HttpMethod::Put,
      .body = HttpBody::bytes(body),
  };
  HttpResponse response;
  try {
    HttpClient client;
    response = client.fetch(request, run_settings().refusal_body_bytes,
                            [](const HttpResponseHead& head) { return !head.success(); });
  } catch (const HttpError& e) {
    // As in the GET, a refusal keeps its status even when its body broke off.
    if (e.stage == HttpError::Stage::Body && e.head && !e.head->success())
      throw CommandError(status_failure("PUT", *e.head, ""));
    throw CommandError(std::string("PUT request failed: ") + e.what());
  }
  if (!response.head.success()) {
    throw CommandError(
        status_failure("PUT", response.head, http_response_text(response.head, response.body)));
  }
}

void register_text_transfer_commands(CommandTable& table) {
  table.add("http_get_string", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto url = args.get<std::string>("url");
    return Answer::of(json(http_get_string(url)));
  });
  table.add("http_put_string", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto url = args.get<std::string>("url");
    const auto content_type = args.get<std::optional<std::string>>("contentType");
    const auto body = args.get<std::string>("body");
    http_put_string(url, content_type, body);
    return Answer::null();
  });
}

}  // namespace velkora
