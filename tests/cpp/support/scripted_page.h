#pragma once

// The page's side of the assistant's host calls, scripted: an application handle that keeps
// every event in order and answers each "host_call" of "ask-velkora-event" as the page does,
// by sending the next scripted result through the dispatcher's ask_velkora_host_result. A call
// with no scripted result left stays unanswered; its id is kept for the test to answer later.

#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/command_call.h"

namespace velkora::testing {

class ScriptedPage : public AppHandle {
 public:
  ScriptedPage(std::filesystem::path dir, ManagedStates& states)
      : dir_(std::move(dir)), states_(states) {}
  ~ScriptedPage() override {
    for (auto& answer : answers_)
      answer.wait();
  }

  // Results for the next host calls, in order.
  void answer_with(std::vector<json> results) {
    std::lock_guard lock(mutex_);
    results_.insert(results_.end(), results.begin(), results.end());
  }

  std::filesystem::path app_data_dir() const override { return dir_; }
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    if (event != "ask-velkora-event" || payload.value("kind", "") != "host_call")
      return;
    const std::string call_id = payload.value("call_id", "");
    if (results_.empty()) {
      unanswered_.push_back(call_id);
      return;
    }
    json result = std::move(results_.front());
    results_.pop_front();
    answers_.push_back(start_command(*this, states_, "ask_velkora_host_result",
                                     json{{"callId", call_id}, {"result", std::move(result)}}));
  }

  // The payloads of "ask-velkora-event", in order.
  std::vector<json> assistant_events() const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [name, payload] : events_) {
      if (name == "ask-velkora-event")
        out.push_back(payload);
    }
    return out;
  }
  // Their kinds, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const json& e : assistant_events())
      out.push_back(e.value("kind", ""));
    return out;
  }
  // The ids of the host calls that found no scripted result.
  std::vector<std::string> unanswered() const {
    std::lock_guard lock(mutex_);
    return unanswered_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::filesystem::path dir_;
  ManagedStates& states_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  std::deque<json> results_;
  std::vector<std::string> unanswered_;
  std::vector<std::future<Answer>> answers_;
};

}  // namespace velkora::testing
