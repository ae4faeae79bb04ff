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
// connection.
class RawHttpCapture {
 public:
  explicit RawHttpCapture(std::string response =
                              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
                              "\r\nok",
                          uint64_t kept_body_bytes = std::numeric_limits<uint64_t>::max());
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
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<uint64_t> body_lengths_;
};

}  // namespace velkora::testing
