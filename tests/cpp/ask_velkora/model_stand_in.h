#pragma once

// A stand-in for the three model services on 127.0.0.1: it answers the endpoints of Anthropic,
// Gemini and xAI with scripted replies (once the script runs out, the reply set by `otherwise`,
// by default a plain 200 "{}") and records every request, which `wire_text` writes out in the
// form of the golden request files. Like the real service, its Anthropic endpoint refuses (400)
// a history in which a tool_use block has no tool_result in the next message, or a tool_result
// answers no tool_use of the message before.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "build_paths.h"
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
              } else {
                reply = otherwise_;
              }
            }
            res.status = reply.status;
            res.set_content(reply.body, reply.content_type);
          };
          s.Post("/v1/messages", [answer](const httplib::Request& req, httplib::Response& res) {
            if (const std::optional<std::string> fault = unpaired_tool_blocks(req.body)) {
              res.status = 400;
              res.set_content(
                  to_json_text(
                      json{{"type", "error"},
                           {"error", {{"type", "invalid_request_error"}, {"message", *fault}}}}),
                  "application/json");
              return;
            }
            answer(req, res);
          });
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

  // The reply once the script has run out.
  void otherwise(Reply reply) {
    std::lock_guard lock(mutex_);
    otherwise_ = std::move(reply);
  }
  void otherwise_json(const json& body) {
    otherwise({200, to_json_text(body), "application/json"});
  }

  std::string base_url() const { return server_.url(""); }

  // Why the Anthropic service would refuse the messages of this request body, if it would.
  static std::optional<std::string> unpaired_tool_blocks(const std::string& body) {
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array())
      return std::nullopt;
    const json& messages = request["messages"];
    const auto blocks_of = [&](size_t i, const char* type, const char* id_key) {
      std::vector<std::string> ids;
      if (i >= messages.size() || !messages[i].contains("content") ||
          !messages[i]["content"].is_array())
        return ids;
      for (const json& block : messages[i]["content"]) {
        if (block.value("type", "") == type)
          ids.push_back(block.value(id_key, ""));
      }
      return ids;
    };
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string role = messages[i].value("role", "");
      if (role == "assistant") {
        const std::vector<std::string> uses = blocks_of(i, "tool_use", "id");
        const std::vector<std::string> answers = blocks_of(i + 1, "tool_result", "tool_use_id");
        for (const std::string& id : uses) {
          if (std::find(answers.begin(), answers.end(), id) == answers.end()) {
            return "messages." + std::to_string(i) +
                   ": `tool_use` ids were found without `tool_result` blocks immediately after: " +
                   id +
                   ". Each `tool_use` block must have a corresponding `tool_result` block "
                   "in the next message.";
          }
        }
      } else if (role == "user") {
        const std::vector<std::string> uses =
            i == 0 ? std::vector<std::string>() : blocks_of(i - 1, "tool_use", "id");
        for (const std::string& id : blocks_of(i, "tool_result", "tool_use_id")) {
          if (std::find(uses.begin(), uses.end(), id) == uses.end()) {
            return "messages." + std::to_string(i) +
                   ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                   ". Each `tool_result` block must have a corresponding `tool_use` block in "
                   "the previous message.";
          }
        }
      }
    }
    return std::nullopt;
  }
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
  Reply otherwise_;
  TestHttpServer server_;
};

// The golden file tests/golden/ask_velkora/{name}. With VELKORA_UPDATE_GOLDEN=1 in the
// environment the file is written from `actual` instead (review the difference before
// committing it).
inline std::string golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path path =
      std::filesystem::path(VELKORA_SOURCE_DIR) / "tests/golden/ask_velkora" / name;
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
