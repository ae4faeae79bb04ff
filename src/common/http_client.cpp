/*
 * Runs HTTP(S) transfers over libcurl with pooled handles and streams each answer to the caller's
 * callbacks. send() checks the headers, borrows a handle from the Pool by origin, sets its
 * options, and runs the transfer while libcurl calls the on_* functions. These share one Transfer,
 * which gathers the head, vets redirects, and records why a transfer was ended. Once libcurl
 * returns, send() resets the handle, gives it back, and only then turns the recorded outcome into
 * a return value or an exception. fetch() is built on send() and collects the body up to a limit.
 * Handles depend on global_init() having run, which the client's constructor ensures.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "common/number_text.h"
#include "common/text_codec.h"
#include "common/text_encoding.h"

namespace velkora {

namespace {

struct StatusReason {
  long status;
  const char* reason;
};

// http_status_text() prefers these phrases to the server's own. A code that is not listed, such as
// 425, falls back to the server's phrase.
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

// Line ends are stripped only at the back, because libcurl hands over each header line with its CR
// LF. A header line holding nothing else therefore becomes empty, which is how on_header_line()
// recognises the end of a head.
std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Turns a parse failure into an empty result. on_header_line() calls this from inside libcurl,
// where a ParseIntError must not escape.
std::optional<uint64_t> parse_length(std::string_view text) {
  try {
    return parse_integer<uint64_t>(text);
  } catch (const ParseIntError&) {
    return std::nullopt;
  }
}

// Clients may be constructed on several threads at once. call_once makes the later ones wait until
// libcurl's global set-up has finished, so none creates a handle too early.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* new_handle() {
  CURL* curl = curl_easy_init();
  if (curl == nullptr)
    throw HttpError(HttpError::Stage::Setup, "libcurl could not create a transfer handle");
  return curl;
}

// "scheme://host:port" in lower case, with the scheme's default port written out; empty when
// the URL does not parse. `base` resolves a relative `url`.
std::string origin_of(const char* url, const char* base = nullptr) {
  // Setting `base` first and then `url` on the same CURLU makes libcurl resolve a relative
  // reference such as "/next" against the base. With no base, a relative `url` fails to parse and
  // the result is empty.
  CURLU* u = curl_url();
  if (u == nullptr)
    return {};
  std::string origin;
  // These start as null because the && chain below stops at the first failure. curl_free() accepts
  // null, so a single clean-up path serves every outcome.
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if ((base == nullptr || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
      curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    // Origins are compared as plain strings, so equal origins must be spelled alike. An https URL
    // without a port ends in ":443" here, just like one that spells the port out.
    origin = std::string(scheme) + "://" + host + ":" + port;
    for (char& c : origin) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  // The punctuation that HTTP allows in a token besides letters and digits. Space and colon are
  // absent, so a header name cannot run over into its value.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// libcurl sends header lines as given: a line break in a value would start a header (or a
// request) of its own.
void check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
    throw HttpError(HttpError::Stage::Send, "invalid HTTP header name");
  for (const char c : value) {
    // Compared as unsigned, so bytes from 0x80 up, such as the UTF-8 pair C3 A9, pass. As a signed
    // char they would be negative and would be caught by the test for values below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      throw HttpError(HttpError::Stage::Send, "invalid HTTP header value for " + std::string(name) +
                                                  ": control characters are not allowed");
    }
  }
}

// The state of one transfer, shared with libcurl's callbacks. No exception may cross
// libcurl's frames: callbacks keep it here and end the transfer.
struct Transfer {
  CURL* curl = nullptr;
  // These pointers are borrowed from send() and its caller. They stay valid because
  // curl_easy_perform() returns only after the last callback has run.
  const HttpRequest* request = nullptr;
  const HttpClient::HeadFn* on_head = nullptr;
  const HttpClient::DataFn* on_data = nullptr;

  bool follows_redirects = false;
  bool https_only = false;
  std::string first_origin;  // set when redirects must stay within it

  HttpResponseHead head;  // the response whose header lines are being read
  bool head_delivered = false;
  bool stopped = false;  // a callback ended the transfer
  bool cancelled = false;
  std::optional<std::string> failure;  // our own reason for ending the transfer
  std::exception_ptr exception;        // thrown by a caller's callback

  uint64_t body_position = 0;  // the next byte of the request body to hand out

  // An interim (1xx) answer, or a redirect that libcurl follows, is replaced by the next
  // response; any other head is final.
  bool is_final_head() const {
    // A 1xx answer precedes the real one, so delivering it would use up the single on_head call.
    if (head.status >= 100 && head.status < 200)
      return false;
    // A 302 with a Location is passed over while redirects are followed, but is final when
    // max_redirects is 0. A 304 without a Location is final in both cases.
    return !(follows_redirects && head.status >= 300 && head.status < 400 &&
             head.header("location"));
  }

  bool deliver_head() {
    // Set before the callback runs, so on_head is called at most once even when it throws or
    // refuses the head.
    head_delivered = true;
    try {
      // An empty on_head accepts every head. A refusal sets `stopped`, which lets send() tell a
      // deliberate end from a genuine write error, since libcurl reports both with the same code.
      if (*on_head && !(*on_head)(head)) {
        stopped = true;
        return false;
      }
    } catch (...) {
      exception = std::current_exception();
      return false;
    }
    return true;
  }

  // Once the hook has said yes the answer is kept and the hook is not asked again. If the hook
  // throws, this also returns true to end the transfer but leaves `cancelled` unset, and send()
  // rethrows the exception instead.
  bool cancel_requested() {
    if (cancelled)
      return true;
    if (!request->cancelled)
      return false;
    try {
      cancelled = request->cancelled();
    } catch (...) {
      exception = std::current_exception();
      return true;
    }
    return cancelled;
  }

  // A redirect that would leave https when only https is allowed, or carry the request's
  // credentials to another origin, ends the transfer before libcurl follows it.
  bool redirect_allowed() {
    // There is nothing to check when neither restriction applies, when redirects are not followed,
    // or when the status is outside 300 to 399.
    if ((first_origin.empty() && !https_only) || !follows_redirects || head.status < 300 ||
        head.status >= 400)
      return true;
    const std::optional<std::string_view> location = head.header("location");
    if (!location)
      return true;
    char* current = nullptr;
    // After earlier hops this is the URL of the current hop, not of the original request, so a
    // relative Location resolves against the server that sent it.
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current);
    const std::string target = origin_of(std::string(*location).c_str(), current);
    // An unreadable target yields an empty origin, which fails this test and the comparison with
    // first_origin below. A redirect that cannot be judged is therefore refused whenever a
    // restriction applies.
    if (https_only && !target.starts_with("https://")) {
      failure = "refused a redirect to " +
                (target.empty() ? std::string("an unreadable location") : target) +
                ": only https is allowed";
      return false;
    }
    if (first_origin.empty() || target == first_origin)
      return true;
    failure = "refused a redirect to another origin (" +
              (target.empty() ? std::string("an unreadable location") : target) +
              "): the request carries credentials";
    return false;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Header lines after delivery are trailers. They are dropped so that the head send() returns
  // matches the one the caller has already seen.
  if (t.head_delivered)
    return n;  // trailers
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a new head, so headers of an interim answer or of a followed
    // redirect do not mix with those of the next response.
    t.head = HttpResponseHead{};
    // For "HTTP/1.1 404 Not Found" this leaves "404 Not Found". The next space, at index 3, splits
    // it into code 404 and reason "Not Found". An HTTP/2 line has no reason, so that field stays
    // empty.
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    const size_t space = rest.find(' ');
    const std::string_view code = trim_http_space(rest.substr(0, space));
    t.head.status = static_cast<long>(parse_length(code).value_or(0));
    if (space != std::string_view::npos)
      t.head.reason = std::string(trim_http_space(rest.substr(space + 1)));
    return n;
  }
  const std::string_view trimmed = trim_http_space(line);
  if (trimmed.empty()) {
    // The end of a head: a redirect is checked before libcurl follows it, and the caller sees
    // the final head before any of the body.
    if (!t.redirect_allowed())
      return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    if (t.is_final_head() && !t.deliver_head())
      return 0;
    return n;
  }
  const size_t colon = trimmed.find(':');
  // A line without a colon is skipped but reported as consumed, because any count other than `n`
  // would make libcurl end the transfer.
  if (colon == std::string_view::npos)
    return n;
  std::string name(trim_http_space(trimmed.substr(0, colon)));
  std::string value(trim_http_space(trimmed.substr(colon + 1)));
  // The first Content-Length that parses wins. Later ones still go into `headers` but do not
  // change the declared length.
  if (ascii_iequals(name, "content-length") && !t.head.content_length)
    t.head.content_length = parse_length(value);
  t.head.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Reached when body bytes arrive for a head that is_final_head() held back. The head is
  // delivered first, so on_data never runs before on_head.
  if (!t.head_delivered && !t.deliver_head())
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  if (t.cancel_requested())
    return 0;
  try {
    if (*t.on_data && !(*t.on_data)(std::string_view(data, n))) {
      t.stopped = true;
      return 0;
    }
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
  return n;
}

size_t on_body_read(char* out, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const HttpBody& body = *t.request->body;
  if (t.cancel_requested())
    return CURL_READFUNC_ABORT;
  // Cannot wrap below zero: body_position grows by at most `left`, and on_body_seek() refuses
  // offsets beyond the length.
  const uint64_t left = body.length - t.body_position;
  // Returning 0 tells libcurl that the body is complete. It also means that the empty `read`
  // function of a default HttpBody is never called, since its length is 0.
  if (left == 0)
    return 0;
  const size_t room = static_cast<size_t>(std::min<uint64_t>(size * count, left));
  size_t got = 0;
  try {
    got = body.read(t.body_position, out, room);
  } catch (...) {
    t.exception = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  // With a length of 10 and a reader that returns 0 at position 4, the message reads "ended after
  // 4 of 10 bytes". A count above `room` is treated the same way, which keeps body_position within
  // the length.
  if (got == 0 || got > room) {
    // libcurl announced the whole length: a short body would leave the server waiting.
    t.failure = "the request body ended after " + int_text(t.body_position) + " of " +
                int_text(body.length) + " bytes";
    return CURL_READFUNC_ABORT;
  }
  t.body_position += got;
  return got;
}

// libcurl calls this to rewind the body before sending it again. Only absolute positions from 0 to
// the length, inclusive, are accepted.
int on_body_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t.request->body->length)
    return CURL_SEEKFUNC_CANTSEEK;
  t.body_position = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes libcurl abort. This is what lets a cancel take effect while no data
  // moves in either direction.
  return static_cast<Transfer*>(user)->cancel_requested() ? 1 : 0;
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

// The charset parameter of a Content-Type value: the first one, unquoted.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  // For `text/html; charset="utf-8"` the first ';' is at 9 and '=' at 18. The text between them
  // trims to "charset", and the quoted value gives utf-8.
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos && pos < content_type.size()) {
    ++pos;
    const size_t eq = content_type.find_first_of("=;", pos);
    if (eq == std::string_view::npos)
      return std::nullopt;
    // A ';' before any '=' means a parameter without a value. The scan moves on to the next
    // parameter, so the missing value does not hide a later charset.
    if (content_type[eq] == ';') {
      pos = eq;
      continue;
    }
    const std::string_view name = trim_http_space(content_type.substr(pos, eq - pos));
    std::string value;
    size_t end = eq + 1;
    if (end < content_type.size() && content_type[end] == '"') {
      // Inside quotes a ';' belongs to the value, and a backslash makes the next character
      // literal. A missing closing quote lets the value run to the end of the text.
      for (++end; end < content_type.size() && content_type[end] != '"'; ++end) {
        if (content_type[end] == '\\' && end + 1 < content_type.size())
          ++end;
        value += content_type[end];
      }
      end = content_type.find(';', end);
    } else {
      end = content_type.find(';', eq + 1);
      value = std::string(trim_http_space(content_type.substr(eq + 1, end - (eq + 1))));
    }
    if (ascii_iequals(name, "charset"))
      return value;
    pos = end;
  }
  return std::nullopt;
}

// No time-out, written as one: libcurl's 0 means its own 300 s default for connecting.
constexpr long kHundredYearsMs = 100L * 365 * 24 * 3600 * 1000;

}  // namespace

// ---- the pool of libcurl handles ------------------------------------------------------------

// Idle handles, each with at most one open connection, tagged with the origin it goes to.
struct HttpClient::Pool {
  struct Idle {
    CURL* curl;
    std::string origin;
    std::chrono::steady_clock::time_point since;
  };

  // `per_origin` counts idle handles only. Handles out on loan are not limited, so any number of
  // requests may run at once.
  explicit Pool(const HttpClientOptions& options)
      : max_age(options.max_idle_age), per_origin(options.max_idle_per_origin) {}
  ~Pool() {
    for (const Idle& i : idle)
      curl_easy_cleanup(i.curl);
  }

  // A handle whose connection goes to `origin` when there is one, else a fresh handle.
  CURL* acquire(const std::string& origin) {
    // Expired handles are only collected under the lock and are closed after it is released,
    // because closing a connection can take time and would hold up other threads.
    std::vector<CURL*> expired;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(idle, [&](const Idle& i) {
        if (now - i.since <= max_age)
          return false;
        expired.push_back(i.curl);
        return true;
      });
      // Handles tagged with the wanted origin come first, then those with an empty tag, such as
      // the one the constructor stores. A handle tagged with another origin is left for requests
      // to that origin. The search runs from the back, so the most recently released match is
      // taken.
      for (const std::string& wanted : {origin, std::string()}) {
        for (auto it = idle.rbegin(); it != idle.rend() && found == nullptr; ++it) {
          if (it->origin == wanted) {
            found = it->curl;
            idle.erase(std::next(it).base());
          }
        }
        if (found != nullptr)
          break;
      }
    }
    for (CURL* c : expired)
      curl_easy_cleanup(c);
    return found != nullptr ? found : new_handle();
  }

  void release(CURL* curl, std::string origin) {
    {
      std::lock_guard lock(mutex);
      // The count and the insertion share one lock, so two threads cannot both take the last free
      // place. With a limit of 8, a ninth idle handle for the same origin is closed instead of
      // kept.
      const size_t same = static_cast<size_t>(std::count_if(
          idle.begin(), idle.end(), [&](const Idle& i) { return i.origin == origin; }));
      if (same < per_origin) {
        idle.push_back({curl, std::move(origin), std::chrono::steady_clock::now()});
        return;
      }
    }
    curl_easy_cleanup(curl);
  }

  std::chrono::seconds max_age;
  size_t per_origin;
  std::mutex mutex;
  std::vector<Idle> idle;
};

// ---- public helpers -------------------------------------------------------------------------

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
  }
  // Reached only by a value outside the enum.
  return "GET";
}

// The returned view points into `headers`, so it is valid only while this head exists and its
// headers are unchanged.
std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name))
      return value;
  }
  return std::nullopt;
}

// A 404 reads "404 Not Found" whatever the server called it. A 599 sent with the phrase "Busy"
// reads "599 Busy", and without a phrase just "599".
std::string http_status_text(long status, std::string_view server_reason) {
  std::string text = int_text(status);
  if (const char* reason = standard_reason(status)) {
    text += ' ';
    text += reason;
  } else if (!server_reason.empty()) {
    text += ' ';
    text += server_reason;
  }
  return text;
}

std::string http_response_text(const HttpResponseHead& head, std::string_view body) {
  // Stays in force when there is no Content-Type, when it has no charset parameter, or when the
  // label is unknown.
  std::string_view encoding = "UTF-8";
  if (const auto content_type = head.header("content-type")) {
    if (const auto charset = charset_parameter(*content_type)) {
      if (const auto named = encoding_for_label(*charset))
        encoding = *named;
    }
  }
  return decode_to_utf8(body, encoding);
}

std::string url_for_message(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, query)) + "?<redacted>";
}

std::string url_origin(std::string_view url) {
  return origin_of(std::string(url).c_str());
}

std::string body_limit_text(uint64_t limit) {
  return "the response body is larger than the " + int_text(limit) + " bytes allowed";
}

HttpBody HttpBody::bytes(std::string content) {
  // The content sits behind a shared pointer because std::function copies what it holds. Copying
  // the HttpBody or the request then shares one buffer instead of duplicating it.
  auto shared = std::make_shared<const std::string>(std::move(content));
  HttpBody body;
  body.length = shared->size();
  body.read = [shared](uint64_t offset, char* out, size_t size) {
    // `offset` must not exceed the size, which on_body_read() guarantees. For 10 bytes, offset 8
    // and room for 4, this gives 2.
    const size_t n = std::min<size_t>(size, shared->size() - static_cast<size_t>(offset));
    std::copy_n(shared->data() + offset, n, out);
    return n;
  };
  return body;
}

// ---- the client -----------------------------------------------------------------------------

namespace {
std::string& process_ca_file() {
  // A local static exists from its first use, so a client built during static initialisation can
  // read it too. It has no lock, so it must be set before other threads build clients.
  static std::string path;
  return path;
}
}  // namespace

void set_process_ca_file(std::string path) {
  process_ca_file() = std::move(path);
}

// options_ is declared before pool_ in the class, so the Pool reads the options after they have
// been moved into place. Swapping the two members would break that.
HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>(options_)) {
  // Read once, here. A later set_process_ca_file() does not affect a client that already exists.
  if (options_.ca_file.empty())
    options_.ca_file = process_ca_file();
  global_init();
  // A client that cannot get a handle fails here, not at its first request.
  pool_->release(new_handle(), std::string());
}

// Defined here because Pool is complete only in this file, and unique_ptr needs the complete type
// to delete it.
HttpClient::~HttpClient() = default;

HttpResponseHead HttpClient::send(const HttpRequest& request, const HeadFn& on_head,
                                  const DataFn& on_data) {
  // Checked before a handle is borrowed, so a refused header leaves nothing to give back.
  for (const auto& [name, value] : request.headers)
    check_header(name, value);

  // A request that must announce a length but has no body sends an empty one.
  const bool announces_length =
      request.method == HttpMethod::Post || request.method == HttpMethod::Put;
  // The caller's request is const, so the empty body goes into a copy. The copy lives in this
  // scope because the transfer keeps a pointer to it until libcurl returns.
  HttpRequest empty_body_request;
  const HttpRequest* req = &request;
  if (!request.body && announces_length) {
    empty_body_request = request;
    empty_body_request.body = HttpBody{};
    req = &empty_body_request;
  }

  // Serves three purposes: the https check, the key for the pool, and the boundary for redirects
  // that carry credentials. A URL that does not parse gives an empty origin, which the https check
  // refuses as well.
  const std::string request_origin = origin_of(req->url.c_str());
  if (options_.https_only && !request_origin.starts_with("https://")) {
    throw HttpError(HttpError::Stage::Send,
                    "refused " + url_for_message(req->url) + ": only https is allowed");
  }
  CURL* curl = pool_->acquire(request_origin);

  Transfer transfer;
  transfer.curl = curl;
  transfer.request = req;
  transfer.follows_redirects = options_.max_redirects > 0;
  transfer.https_only = options_.https_only;
  transfer.on_head = &on_head;
  transfer.on_data = &on_data;
  if (req->carries_credentials)
    transfer.first_origin = request_origin;
  // libcurl writes into this buffer during the transfer, so it must outlive the handle's use of
  // it, which ends at curl_easy_reset().
  char error_detail[CURL_ERROR_SIZE] = {};

  // Handles come from the pool with their options reset, so the options set only under a condition
  // below cannot carry over from an earlier request.
  curl_easy_setopt(curl, CURLOPT_URL, req->url.c_str());
  const char* protocols = options_.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!options_.ca_file.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this, libcurl may use signals for time-outs, which does not work in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT would otherwise reach on_header_line(), and its 200 would be
  // delivered as the final head before the real server had answered.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_detail);
  // Keeps the pool's rule of one connection per handle. With more, the single origin tag could not
  // describe them all.
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle_age.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   options_.connect_timeout > kNoTimeout
                       ? static_cast<long>(options_.connect_timeout.count())
                       : kHundredYearsMs);
  // kNoTimeout can be passed on directly, because 0 means no limit for this option, unlike for the
  // connect time-out.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (options_.receive_piece_size > 0)
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(options_.receive_piece_size));
  if (!options_.user_agent.empty())
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());

  const std::string_view method = http_method_name(req->method);
  bool posts_fields = false;
  // Also covers a DELETE without a body; its verb is set by CURLOPT_CUSTOMREQUEST below.
  if (!req->body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req->method == HttpMethod::Put) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req->body->length));
  } else {
    // POST semantics carry a body with any method; the read callback supplies it.
    posts_fields = true;
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req->body->length));
  }
  // The options above would send these as GET or POST. A GET with a body, for instance, is set up
  // as a POST and needs its verb put back.
  if (req->method == HttpMethod::Delete || (req->method == HttpMethod::Get && req->body))
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  if (req->body) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_body_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_body_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
  }
  // libcurl leaves progress calls off by default, so on_progress() would never run without
  // CURLOPT_NOPROGRESS set to 0.
  if (req->cancelled) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }

  std::string range;
  if (req->range) {
    // Both ends are inclusive: the pair 0 and 499 becomes "0-499" and asks for 500 bytes.
    range = int_text(req->range->first) + "-" + int_text(req->range->second);
    curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  }
  // libcurl keeps a pointer to this list and does not copy it, so it is freed only after the
  // transfer has ended and the handle has been reset.
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : req->headers) {
    has_content_type = has_content_type || ascii_iequals(name, "content-type");
    // "Name;" is libcurl's way of sending an empty value ("Name:" would remove the header).
    headers = curl_slist_append(headers, (name + (value.empty() ? ";" : ": " + value)).c_str());
  }
  // libcurl would add these on its own: a form content type to POST bodies, and a wait for
  // "100 Continue" before large bodies.
  if (posts_fields && !has_content_type)
    headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  // Blocks until the transfer ends. The callbacks run on this thread, inside this call.
  const CURLcode code = curl_easy_perform(curl);
  char* effective_url = nullptr;
  // The string belongs to the handle, so the origin is worked out before the reset. After
  // redirects, the open connection goes to this origin and not to the requested one, so the pool
  // tags the handle with it.
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url);
  std::string final_origin = effective_url != nullptr ? origin_of(effective_url) : "";
  // Options only: the open connection stays with the handle, and no pointer into this frame.
  curl_easy_reset(curl);
  curl_slist_free_all(headers);
  // Given back before any of the throws below, so a failed or cancelled transfer returns its
  // handle too.
  pool_->release(curl, std::move(final_origin));

  // The recorded reasons are checked before libcurl's code, which would only say that a callback
  // aborted. A caller's own exception comes first.
  if (transfer.exception)
    std::rethrow_exception(transfer.exception);
  const auto head_if_delivered = [&]() -> std::shared_ptr<const HttpResponseHead> {
    if (!transfer.head_delivered)
      return nullptr;
    return std::make_shared<const HttpResponseHead>(transfer.head);
  };
  if (transfer.cancelled) {
    throw HttpError(HttpError::Stage::Cancelled, "the transfer was cancelled", head_if_delivered());
  }
  if (transfer.failure)
    throw HttpError(HttpError::Stage::Send, *transfer.failure);
  // The caller ended the transfer on purpose, so this is a normal return with the head seen so
  // far.
  if (code == CURLE_WRITE_ERROR && transfer.stopped)
    return transfer.head;
  if (code != CURLE_OK) {
    // The stage depends on whether the caller has seen a head: the same time-out is Send before
    // delivery and Body after it.
    throw HttpError(transfer.head_delivered ? HttpError::Stage::Body : HttpError::Stage::Send,
                    curl_error_text(code, error_detail), head_if_delivered());
  }
  if (!transfer.head_delivered)
    transfer.deliver_head();  // a response without a body
  // deliver_head() stores what on_head throws instead of letting it out, so the exception has to
  // be looked for again after this late call.
  if (transfer.exception)
    std::rethrow_exception(transfer.exception);
  return transfer.head;
}

HttpResponse HttpClient::fetch(const HttpRequest& request, uint64_t max_bytes,
                               const HeadFn& accept) {
  HttpResponse response;
  const HeadFn on_head = [&](const HttpResponseHead& head) {
    // An empty `accept` takes every head. A refusal leaves body_read false and ends the transfer
    // before any body is stored.
    response.body_read = !accept || accept(head);
    return response.body_read;
  };
  const DataFn on_data = [&](std::string_view piece) {
    // Cannot wrap, because the body never grows past max_bytes. With a limit of 10 and 8 bytes
    // held, a piece of 5 adds 2 and sets `truncated`. A body of exactly 10 bytes is not truncated.
    const uint64_t room = max_bytes - response.body.size();
    if (piece.size() > room) {
      response.body.append(piece.substr(0, static_cast<size_t>(room)));
      response.truncated = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };
  response.head = send(request, on_head, on_data);
  return response;
}

namespace shared_http_client {

// Options not named here keep their defaults, so this client follows up to 10 redirects and also
// accepts plain http. Its ca_file is settled at the first successful call, so a process-wide path
// set afterwards does not reach it.
HttpClient& Slot::get() const {
  // Never destroyed: detached tasks may use it while the process ends.
  static HttpClient* const client = new HttpClient(HttpClientOptions{
      .connect_timeout = std::chrono::seconds(15),
      .total_timeout = std::chrono::seconds(60),
      .max_idle_age = std::chrono::seconds(90),
      .max_idle_per_origin = 8,
  });
  return *client;
}

}  // namespace shared_http_client

}  // namespace velkora
