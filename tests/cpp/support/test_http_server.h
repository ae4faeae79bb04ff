#pragma once

// A stand-in HTTP server on 127.0.0.1 for tests: the test sets up its routes, the server runs
// on a thread of its own from construction to destruction and records every request it gets.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkora::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;       // the Range header, when sent
  std::optional<std::string> user_agent;  // the User-Agent header, when sent
};

class TestHttpServer {
 public:
  explicit TestHttpServer(const std::function<void(httplib::Server&)>& routes) {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      RecordedRequest r{req.method, req.path, std::nullopt, std::nullopt};
      if (req.has_header("Range"))
        r.range = req.get_header_value("Range");
      if (req.has_header("User-Agent"))
        r.user_agent = req.get_header_value("User-Agent");
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from bind on; early connections wait in its backlog. stop() only
    // reaches a server whose loop runs, so wait for that.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestHttpServer() {
    server_.stop();
    thread_.join();
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // "http://127.0.0.1:{port}" followed by `path_and_query` (which starts with "/").
  std::string url(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velkora::testing
