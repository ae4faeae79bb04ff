#pragma once

// A stand-in for the three model services on 127.0.0.1: it answers the endpoints of Anthropic,
// Gemini and xAI with scripted replies (a plain 200 "{}" once the script runs out) and records
// every request, which `wire_text` writes out in the form of the golden request files.

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/json_text.h"
#include "common/text_codec.h"
#include "support/test_http_server.h"

namespace velkora::testing {

class ModelStandIn {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
  };

  ModelStandIn()
      : server_([this](httplib::Server& s) {
          const auto answer = [this](const httplib::Request&, httplib::Response& res) {
            Reply reply;
            {
              std::lock_guard lock(mutex_);
              if (!script_.empty()) {
                reply = std::move(script_.front());
                script_.pop_front();
              }
            }
            res.status = reply.status;
            res.set_content(reply.body, reply.content_type);
          };
          s.Post("/v1/messages", answer);
          s.Post("/v1/chat/completions", answer);
          s.Post(R"(/v1beta/models/(.+):generateContent)", answer);
        }) {}

  // The next requests get these replies, in order.
  void script(std::initializer_list<Reply> replies) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), replies);
  }
  void script_json(const json& body, int status = 200) {
    script({{status, to_json_text(body), "application/json"}});
  }

  std::string base_url() const { return server_.url(""); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // A request as the golden files hold it: the request line, the headers that do not depend
  // on the connection (names in lower case, sorted), a blank line and the body.
  static std::string wire_text(const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : r.headers) {
      const std::string lower = ascii_lower(name);
      // The host names the stand-in's port; the rest are the server library's own notes.
      if (lower == "host" || lower == "remote_addr" || lower == "remote_port" ||
          lower == "local_addr" || lower == "local_port")
        continue;
      headers.emplace_back(lower, value);
    }
    std::sort(headers.begin(), headers.end());
    std::string text = r.method + " " + r.target + "\n";
    for (const auto& [name, value] : headers)
      text += name + ": " + value + "\n";
    return text + "\n" + r.body + "\n";
  }

 private:
  std::mutex mutex_;
  std::deque<Reply> script_;
  TestHttpServer server_;
};

// The golden file tests/golden/ask_velkora/{name}. With VELKORA_UPDATE_GOLDEN=1 in the
// environment the file is written from `actual` instead (review the difference before
// committing it).
inline std::string golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path path =
      std::filesystem::path(VELKORA_TEST_SOURCE_DIR) / "tests/golden/ask_velkora" / name;
  if (const char* update = std::getenv("VELKORA_UPDATE_GOLDEN"); update && update[0] == '1') {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace velkora::testing
