#pragma once

// The core's one HTTP(S) layer, over libcurl. Every request of the program goes through an
// HttpClient, which owns every option of its transfers:
//
// - http and https only (https alone when the options say so), also after a redirect; redirects
//   followed up to a limit (10 unless the options say otherwise), the final response decides;
// - `Accept: */*`, no User-Agent unless the options name one, never `Expect: 100-continue`,
//   never a Content-Type the caller did not ask for;
// - every header name and value is checked before anything is sent: a value holding CR, LF,
//   NUL or another control byte (tab excepted) fails the request (HttpError::Stage::Send);
// - a request that carries credentials in a header or its body (`carries_credentials`)
//   follows redirects only within the origin of its URL;
// - peer certificates verified against the system's trust store (and `ca_file`, for a stand-in
//   server of a test); proxies from the environment; no signals.
//
// A client may be used from any number of threads at once. Each request borrows one of the
// client's libcurl handles (preferring one whose open connection goes to the same origin) and
// gives it back afterwards, so connections are reused across requests and threads: at most
// `max_idle_per_origin` idle connections per origin, none reused after `max_idle_age`.
//
// Errors: every failure is an HttpError whose what() is the client's description, e.g.
// "Couldn't connect to server: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection
// refused". An exception thrown by a callback of the caller (HeadFn, DataFn, HttpBody::read)
// ends the transfer and leaves send() unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora {

struct HttpResponseHead;

class HttpError : public std::runtime_error {
 public:
  enum class Stage {
    Setup,      // the client could not be made
    Send,       // no final response arrived: bad URL or header, connection, TLS, redirects,
                // time-outs before the head, the request body could not be read
    Body,       // the final response head arrived and its body broke off
    Cancelled,  // the request's cancel hook asked to stop
  };
  HttpError(Stage stage, const std::string& text,
            std::shared_ptr<const HttpResponseHead> head = nullptr)
      : std::runtime_error(text), stage(stage), head(std::move(head)) {}
  Stage stage;
  // For Stage::Body (and a cancel after the head): the head of the broken-off response.
  std::shared_ptr<const HttpResponseHead> head;
};

enum class HttpMethod { Get, Post, Put, Delete };

// "GET", "POST", "PUT", "DELETE".
std::string_view http_method_name(HttpMethod method);

// "no time-out" for HttpClientOptions (for connecting too: libcurl's own 300 s default is
// lifted).
inline constexpr std::chrono::milliseconds kNoTimeout{0};

struct HttpClientOptions {
  std::string user_agent;  // empty: no User-Agent header
  std::chrono::milliseconds connect_timeout = kNoTimeout;
  std::chrono::milliseconds total_timeout = kNoTimeout;  // from connecting to the body's end
  long max_redirects = 10;                               // 0: redirects are not followed
  std::chrono::seconds max_idle_age{90};                 // idle connections are kept this long
  size_t max_idle_per_origin = 8;                        // and at most this many per origin
  // The largest piece of a response body handed to DataFn at once (libcurl's own default,
  // 16 KiB, when 0). Larger pieces cost fewer system calls on fast links.
  size_t receive_piece_size = 0;
  // Only https: a request for another scheme, or a redirect to one, fails before anything is
  // sent there (HttpError::Stage::Send).
  bool https_only = false;
  // A PEM file of certificate authorities that a peer's certificate may chain to, in place of
  // the system's bundle file: for tests with a stand-in server. Certificates are verified
  // either way.
  std::string ca_file;
};

// The status line and headers of the final response (after redirects).
struct HttpResponseHead {
  long status = 0;
  std::string reason;                      // the server's reason phrase (none in HTTP/2)
  std::optional<uint64_t> content_length;  // the declared length of the body
  std::vector<std::pair<std::string, std::string>> headers;

  bool success() const { return status >= 200 && status <= 299; }
  // The value of the first header of that name (compared without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The status code and its standard reason phrase, "404 Not Found"; for a code without a
// standard phrase, the server's own phrase, or the code alone.
std::string http_status_text(long status, std::string_view server_reason = {});

// A response body as text: decoded by the charset that the head's Content-Type declares
// (WHATWG labels and decoding, a byte order mark first; UTF-8 when none or an unknown one is
// declared), malformed bytes replaced by U+FFFD.
std::string http_response_text(const HttpResponseHead& head, std::string_view body);

// `url` for a message: everything from its "?" on replaced by "?<redacted>", since presigned
// URLs carry their credentials in the query.
std::string url_for_message(std::string_view url);

// "scheme://host:port" of `url`, in lower case and with the scheme's default port written
// out; empty when the URL does not parse.
std::string url_origin(std::string_view url);

// The failure text of a response body that went on past the `limit` bytes a call keeps.
std::string body_limit_text(uint64_t limit);

// A request body of a fixed length, sent with that Content-Length (never chunked).
struct HttpBody {
  uint64_t length = 0;
  // Copies up to `size` bytes of the body, from position `offset`, into `out` and returns how
  // many. Asked again from offset 0 when the request goes out again (a redirect that keeps
  // the body, or a kept connection that the server had closed). Returning 0 before `length`
  // fails the request ("the request body ended after N of M bytes").
  std::function<size_t(uint64_t offset, char* out, size_t size)> read;

  // A body held in memory.
  static HttpBody bytes(std::string content);
};

struct HttpRequest {
  std::string url;
  std::optional<std::pair<uint64_t, uint64_t>> range;  // Range: first and last byte, inclusive
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, after the checks
  HttpMethod method = HttpMethod::Get;
  // None: no body (POST and PUT then announce Content-Length: 0). A body goes with any method.
  std::optional<HttpBody> body;
  // A header or the body holds a secret (an API key, a token, an Authorization the page
  // supplies, a sign-in code): redirects to another origin fail instead of carrying it there.
  bool carries_credentials = false;
  // Asked while the transfer runs (about once a second when nothing moves, and at every piece
  // of a body); true ends it with HttpError::Stage::Cancelled.
  std::function<bool()> cancelled;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
  bool body_read = false;  // false when the head was refused
  bool truncated = false;  // the body went on past the bytes kept, and was cut off there
};

class HttpClient {
 public:
  // Throws HttpError (Stage::Setup) when libcurl cannot provide a handle.
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Called once with the final response head, before any of the body; false ends the transfer
  // without reading the body.
  using HeadFn = std::function<bool(const HttpResponseHead&)>;
  // Called with each piece of the body; false ends the transfer there.
  using DataFn = std::function<bool(std::string_view)>;

  // Sends the request and streams the answer. Ending the transfer from a callback is not an
  // error. Throws HttpError (Stage::Send, Body or Cancelled) when the transfer fails.
  HttpResponseHead send(const HttpRequest& request, const HeadFn& on_head, const DataFn& on_data);

  // Sends the request and keeps at most `max_bytes` of the body: the transfer ends as soon as
  // more arrives (`truncated`). When `accept` is given and refuses the head, no body is read.
  HttpResponse fetch(const HttpRequest& request,
                     uint64_t max_bytes = std::numeric_limits<uint64_t>::max(),
                     const HeadFn& accept = {});

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The certificate authorities file of every client whose options name none. Only a program whose
// platform is a stand-in with a certificate of its own (the test profile) sets it, once, before
// any client is built; the application never does.
void set_process_ca_file(std::string path);

// The client that the remote probes share, for the whole process: total time-out 60 s,
// connect time-out 15 s, idle connections kept 90 s, at most 8 per origin. Built on first use
// (concurrent first users wait for one build; a failed build is tried again by the next user)
// and never destroyed. Use it as `shared_http_client::CLIENT->fetch(...)`.
namespace shared_http_client {
struct Slot {
  HttpClient& get() const;  // throws HttpError (Stage::Setup) when the client cannot be built
  HttpClient* operator->() const { return &get(); }
  HttpClient& operator*() const { return get(); }
};
inline constexpr Slot CLIENT{};
}  // namespace shared_http_client

}  // namespace velkora
