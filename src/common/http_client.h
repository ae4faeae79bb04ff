#pragma once

// The core's own HTTP(S) client, over libcurl. One HttpClient owns one libcurl handle and every
// option of its transfers: http and https only (also after a redirect), a redirect limit,
// optional connect and total timeouts, peer certificates verified against the system's trust
// store, no signals. Connections are kept and reused between the requests of one client.
//
// A client is used by one thread at a time; make one per task (they are cheap).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora {

// A failed request. what() is the client's description, e.g. "Couldn't connect to server:
// Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused".
class HttpError : public std::runtime_error {
 public:
  enum class Stage {
    Setup,  // the client could not be made
    Send,   // no response arrived (connection, TLS, redirects, timeouts before the head)
    Body,   // the response head arrived, its body broke off
  };
  HttpError(Stage stage, const std::string& text) : std::runtime_error(text), stage(stage) {}
  Stage stage;
};

struct HttpClientOptions {
  std::string user_agent;                        // empty: no User-Agent header
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};    // 0: no limit
  long max_redirects = 10;                       // 0: redirects are not followed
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

struct HttpGetRequest {
  std::string url;
  std::optional<std::pair<uint64_t, uint64_t>> range;  // first and last byte, inclusive
  std::vector<std::pair<std::string, std::string>> headers;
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

  // Sends a GET and streams the answer. Ending the transfer from a callback is not an error.
  // Throws HttpError (Stage::Send or Stage::Body) when the transfer fails.
  HttpResponseHead get(const HttpGetRequest& request, const HeadFn& on_head, const DataFn& on_data);

  // Sends a GET and keeps at most `max_bytes` of the body: the transfer ends as soon as more
  // arrives (`truncated`). When `accept` is given and refuses the head, no body is read.
  HttpResponse get_bytes(const HttpGetRequest& request, uint64_t max_bytes,
                         const HeadFn& accept = {});

 private:
  HttpClientOptions options_;
  void* handle_ = nullptr;  // CURL*
};

}  // namespace velkora
