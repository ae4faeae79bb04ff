#pragma once

// A bare HTTP endpoint on 127.0.0.1 that keeps the exact bytes of each request, for what
// cpp-httplib does not show (the body of a GET, the header lines as sent); also the loopback
// sink of the upload benchmark. No cpp-httplib here, so benchmarks can build it too.

#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkora::testing {

// Accepts connections one at a time; reads each request's head and the body its
// Content-Length announces (answering "100 Continue" first when the head asks for it), keeps
// the head and up to `kept_body_bytes` of the body, answers `response` and closes the
// connection. With `hold_open`, the connection stays open after the answer until the client
// closes it (or the capture goes): an answer cut short of its announced length then never
// ends, as with a server that stalls.
class RawHttpCapture {
 public:
  explicit RawHttpCapture(std::string response =
                              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
                              "\r\nok",
                          uint64_t kept_body_bytes = std::numeric_limits<uint64_t>::max(),
                          bool hold_open = false);
  ~RawHttpCapture();
  RawHttpCapture(const RawHttpCapture&) = delete;
  RawHttpCapture& operator=(const RawHttpCapture&) = delete;

  std::string url(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
  }
  // The bytes kept of each request received.
  std::vector<std::string> requests() const;
  // The body length received with each request, kept or not.
  std::vector<uint64_t> body_lengths() const;

 private:
  void serve();

  std::string response_;
  uint64_t kept_body_bytes_;
  bool hold_open_;
  int listen_fd_ = -1;
  int held_fd_ = -1;       // the connection held open, under `mutex_`
  bool stopping_ = false;  // under `mutex_`
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<uint64_t> body_lengths_;
};

}  // namespace velkora::testing
