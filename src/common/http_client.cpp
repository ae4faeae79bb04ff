#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/number_text.h"
#include "common/text_codec.h"

namespace velkora {

namespace {

struct StatusReason {
  long status;
  const char* reason;
};

constexpr StatusReason kStandardReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

const char* standard_reason(long status) {
  for (const StatusReason& r : kStandardReasons) {
    if (r.status == status)
      return r.reason;
  }
  return nullptr;
}

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const HttpClient::HeadFn* on_head = nullptr;
  const HttpClient::DataFn* on_data = nullptr;

  bool follows_redirects = false;

  HttpResponseHead head;  // the response whose header lines are being read
  bool head_delivered = false;
  bool stopped = false;  // a callback ended the transfer

  // An interim (1xx) answer, or a redirect that libcurl follows, is replaced by the next
  // response; any other head is final.
  bool is_final_head() const {
    if (head.status >= 100 && head.status < 200)
      return false;
    return !(follows_redirects && head.status >= 300 && head.status < 400 &&
             head.header("location"));
  }

  bool deliver_head() {
    head_delivered = true;
    if (*on_head && !(*on_head)(head)) {
      stopped = true;
      return false;
    }
    return true;
  }

  // A failure after this point broke off a body rather than the request.
  bool response_started() const { return head_delivered; }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.head_delivered)
    return n;  // trailers
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.head = HttpResponseHead{};
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    const size_t space = rest.find(' ');
    const std::string_view code = trim_http_space(rest.substr(0, space));
    t.head.status = static_cast<long>(parse_integer_text<uint64_t>(code).value_or(0));
    if (space != std::string_view::npos)
      t.head.reason = std::string(trim_http_space(rest.substr(space + 1)));
    return n;
  }
  const std::string_view trimmed = trim_http_space(line);
  if (trimmed.empty()) {
    // The end of the final head: the caller sees it before any of the body.
    if (t.is_final_head() && !t.deliver_head())
      return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    return n;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos)
    return n;
  std::string name(trim_http_space(trimmed.substr(0, colon)));
  std::string value(trim_http_space(trimmed.substr(colon + 1)));
  if (ascii_iequals(name, "content-length") && !t.head.content_length)
    t.head.content_length = parse_integer_text<uint64_t>(value);
  t.head.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.head_delivered && !t.deliver_head())
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  if (*t.on_data && !(*t.on_data)(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

std::string curl_error_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r'))
      d.remove_suffix(1);
    text += ": ";
    text += d;
  }
  return text;
}

}  // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name))
      return value;
  }
  return std::nullopt;
}

std::string http_status_text(long status, std::string_view server_reason) {
  std::string text = std::to_string(status);
  if (const char* reason = standard_reason(status)) {
    text += ' ';
    text += reason;
  } else if (!server_reason.empty()) {
    text += ' ';
    text += server_reason;
  }
  return text;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  handle_ = curl_easy_init();
  if (handle_ == nullptr)
    throw HttpError(HttpError::Stage::Setup, "libcurl could not create a transfer handle");
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpResponseHead HttpClient::get(const HttpGetRequest& request, const HeadFn& on_head,
                                 const DataFn& on_data) {
  CURL* curl = static_cast<CURL*>(handle_);
  curl_easy_reset(curl);  // options only: the connection cache stays

  Transfer transfer;
  transfer.follows_redirects = options_.max_redirects > 0;
  transfer.on_head = &on_head;
  transfer.on_data = &on_data;
  char error_detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_detail);
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (!options_.user_agent.empty())
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());

  std::string range;
  if (request.range) {
    range = std::to_string(request.range->first) + "-" + std::to_string(request.range->second);
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (code == CURLE_WRITE_ERROR && transfer.stopped)
    return transfer.head;
  if (code != CURLE_OK) {
    throw HttpError(transfer.response_started() ? HttpError::Stage::Body : HttpError::Stage::Send,
                    curl_error_text(code, error_detail));
  }
  if (!transfer.head_delivered)
    transfer.deliver_head();  // a response without a body
  return transfer.head;
}

HttpResponse HttpClient::get_bytes(const HttpGetRequest& request, uint64_t max_bytes,
                                   const HeadFn& accept) {
  HttpResponse response;
  const HeadFn on_head = [&](const HttpResponseHead& head) {
    response.body_read = !accept || accept(head);
    return response.body_read;
  };
  const DataFn on_data = [&](std::string_view piece) {
    const uint64_t room = max_bytes - response.body.size();
    if (piece.size() > room) {
      response.body.append(piece.substr(0, static_cast<size_t>(room)));
      response.truncated = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };
  response.head = get(request, on_head, on_data);
  return response;
}

}  // namespace velkora
