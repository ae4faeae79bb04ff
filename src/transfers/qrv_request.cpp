/*
 * Sends one HTTP request to a path under a base URL, with the given key as the Authorization
 * value, and returns the answer's text. The method and the joined URL are checked before anything
 * is sent; then transport errors, unsuccessful statuses and oversized bodies each end in a
 * CommandError. The command at the end exposes this as an asynchronous call.
 */
#include "transfers/qrv_request.h"

#include "common/command_error.h"
#include "common/http_client.h"
#include "common/run_settings.h"
#include "common/utf8.h"

namespace velkora {

std::string qrv_request(const QrvRequestArgs& args) {
  // Every trailing slash goes, so a base ending in two slashes and the path /v1 join with just
  // one.
  std::string_view base = args.base_url;
  while (base.ends_with('/'))
    base.remove_suffix(1);

  const std::string method = unicode_upper(args.method);
  HttpMethod chosen;
  if (method == "GET")
    chosen = HttpMethod::Get;
  else if (method == "POST")
    chosen = HttpMethod::Post;
  else if (method == "PUT")
    chosen = HttpMethod::Put;
  else if (method == "DELETE")
    chosen = HttpMethod::Delete;
  else
    throw CommandError("Unsupported method: " + method);

  // The path is glued on unchanged, so it could name another host or port ("@host:port/…",
  // ".other.tld/…"): the Authorization value goes to the base URL's own origin or nowhere.
  std::string url = std::string(base) + args.path;
  if (url_origin(url) != url_origin(base)) {
    throw CommandError("QRV " + args.method + " " + args.path +
                       " refused: the URL leaves the base URL's origin");
  }

  HttpRequest request{
      .url = std::move(url),
      .headers = {{"Authorization", args.api_key}},
      .method = chosen,
      .carries_credentials = true,
  };
  // Content-Type is sent only with a body; JSON is assumed when no type is given.
  if (args.body) {
    request.headers.emplace_back("Content-Type", args.content_type.value_or("application/json"));
    request.body = HttpBody::bytes(*args.body);
  }

  const uint64_t limit = run_settings().platform_api_body_bytes;
  HttpResponse response;
  try {
    HttpClient client;
    response = client.fetch(request, limit);
  } catch (const HttpError& e) {
    throw CommandError(e.what());
  }
  std::string text = http_response_text(response.head, response.body);
  // Checked before truncation, so a failed request reports its status even when its body was cut
  // at the limit.
  if (!response.head.success()) {
    throw CommandError("QRV " + args.method + " " + args.path +
                       " failed: " + http_status_text(response.head.status, response.head.reason) +
                       " \u2014 " + text);
  }
  // A cut body is refused, since partial text could pass for the whole answer.
  if (response.truncated)
    throw CommandError(body_limit_text(limit));
  return text;
}

void register_qrv_request_commands(CommandTable& table) {
  table.add("qrv_request", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto request = args.get<QrvRequestArgs>("args");
    return Answer::of(json(qrv_request(request)));
  });
}

}  // namespace velkora
