/*
 * Runs a stream of JSON command lines inside one process. run_session feeds each input line to a
 * shared SessionRun, whose run_line parses it and whose start hands the command to
 * dispatch_command with a reply callback. Events come back through a LineApp, which prints them
 * and may start a further command that answers a host call. The callback prints the answer, then
 * updates the counters under mutex_, which is what run_line and finish wait on.
 */
#include "headless/session_runner.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ask_velkora/events.h"
#include "common/process.h"
#include "common/text_codec.h"
#include "common/utf8.h"

namespace velkora {
namespace {

constexpr size_t kMaxInputLine = 64 * 1024 * 1024;

// `tag` is one or more ready-made JSON members without braces. Json text is spliced in as it
// stands, so it must already be serialized, while a failure text is plain and gets quoted here.
// With tag "line":3 and text true the result is {"line":3,"ok":true}.
std::string answer_line(const Answer& answer, std::string_view tag) {
  switch (answer.kind) {
    case Answer::Kind::Json:
      return "{" + std::string(tag) + ",\"ok\":" + answer.text + "}";
    case Answer::Kind::Bytes:
      return "{" + std::string(tag) + ",\"ok_bytes\":\"" + base64_encode(answer.bytes) + "\"}";
    case Answer::Kind::Failure:
      break;
  }
  return "{\"error\":" + to_json_text(json(answer.text)) + "," + std::string(tag) + "}";
}

std::string line_tag(size_t index) {
  return "\"line\":" + std::to_string(index);
}

// Must be owned by a shared_ptr: start calls shared_from_this so that a late reply still finds the
// run alive. The table, states and output are held by reference and must outlive it.
class SessionRun : public std::enable_shared_from_this<SessionRun> {
 public:
  SessionRun(const CommandTable& table, ManagedStates& states, HeadlessApp& out,
             std::vector<json> replies)
      : table_(table), states_(states), out_(out), replies_(replies.begin(), replies.end()) {}

  void run_line(size_t index, std::string_view text) {
    if (trim_unicode_whitespace(text).empty())
      return;
    // With exceptions off, malformed text yields a discarded value, which is no object and so ends
    // in the refusal below.
    const json line = json::parse(text, nullptr, false);
    const auto cmd = line.is_object() ? line.find("cmd") : line.end();
    if (cmd == line.end() || !cmd->is_string()) {
      refuse(index, "expected a JSON object {\"cmd\": name, \"args\": {…}}");
      return;
    }
    json args = json::object();
    if (const auto a = line.find("args"); a != line.end() && !a->is_null())
      args = *a;
    bool wait = true;
    // Unlike "args", a null "wait" is refused, and this happens before the command starts.
    if (const auto w = line.find("wait"); w != line.end()) {
      if (!w->is_boolean()) {
        refuse(index, "\"wait\" must be true or false");
        return;
      }
      wait = w->get<bool>();
    }
    start(index, cmd->get<std::string>(), std::move(args), std::nullopt);
    if (wait) {
      std::unique_lock lock(mutex_);
      // If the answer came during start, the index is already gone and this returns at once.
      // Host-call replies are not waited for here, only in finish.
      idle_.wait(lock, [&] { return !running_lines_.contains(index); });
    }
  }

  int finish() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return outstanding_ == 0; });
    return failed_ ? 1 : 0;
  }

 private:
  // The application handle of one input line: events carry the line's index.
  class LineApp : public AppHandle {
   public:
    LineApp(SessionRun& run, size_t index) : run_(run), index_(index) {}
    std::filesystem::path app_data_dir() const override { return run_.out_.app_data_dir(); }
    void emit(std::string_view event, const json& payload) override {
      // The event is printed before any scripted reply starts, so a host call precedes its answer
      // in the output.
      json line = {{"event", event}, {"line", index_}, {"payload", payload}};
      run_.out_.print_line(to_json_text(line));
      if (event == ask_velkora::kEventName && payload.is_object() &&
          payload.value("kind", json()) == "host_call" && payload.contains("call_id") &&
          payload["call_id"].is_string())
        run_.reply_to_host_call(index_, payload["call_id"].get<std::string>());
    }

   private:
    SessionRun& run_;
    size_t index_;
  };

  // The reference stays valid after the lock is released: entries are never erased while the run
  // lives, and the unique_ptr keeps each LineApp at a fixed address.
  LineApp& app_for(size_t index) {
    std::lock_guard lock(mutex_);
    auto it = apps_.find(index);
    if (it == apps_.end())
      it = apps_.emplace(index, std::make_unique<LineApp>(*this, index)).first;
    return *it->second;
  }

  void refuse(size_t index, std::string_view why) {
    out_.print_line(
        answer_line(Answer::failure("line " + std::to_string(index) + ": " + std::string(why)),
                    line_tag(index)));
    std::lock_guard lock(mutex_);
    failed_ = true;
  }

  // Starts `command`; for a host-call reply, `host_call` names the call it answers.
  void start(size_t index, const std::string& command, json args,
             std::optional<std::string> host_call) {
    std::string tag = line_tag(index);
    if (host_call)
      tag = "\"host_call\":" + to_json_text(json(*host_call)) + "," + tag;
    {
      // Counted before dispatch because the reply may run before dispatch_command returns; the
      // unsigned outstanding_ would otherwise wrap below zero.
      std::lock_guard lock(mutex_);
      ++outstanding_;
      if (!host_call)
        running_lines_.insert(index);
    }
    auto self = shared_from_this();
    auto reply = [self, index, tag, is_reply = host_call.has_value()](Answer answer) {
      // Printed before the counters change, so whoever waits resumes only after the answer is out.
      self->out_.print_line(answer_line(answer, tag));
      std::lock_guard lock(self->mutex_);
      if (answer.kind == Answer::Kind::Failure)
        self->failed_ = true;
      // A host-call reply shares its line's index, but only the line's own command may release the
      // waiting line.
      if (!is_reply)
        self->running_lines_.erase(index);
      --self->outstanding_;
      self->idle_.notify_all();
    };
    // An unknown command still goes through reply, which undoes the count taken above; otherwise
    // finish would wait forever.
    if (!dispatch_command(table_, CommandContext{app_for(index), states_}, command,
                          Payload(std::move(args)), reply))
      reply(Answer::failure(command_not_found_text(command)));
  }

  void reply_to_host_call(size_t index, const std::string& call_id) {
    json result;
    {
      // The lock ends with this block because start takes the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      if (replies_.empty())
        return;
      result = std::move(replies_.front());
      replies_.pop_front();
    }
    start(index, "ask_velkora_host_result", {{"callId", call_id}, {"result", std::move(result)}},
          call_id);
  }

  const CommandTable& table_;
  ManagedStates& states_;
  HeadlessApp& out_;
  // Guards replies_, apps_, running_lines_, outstanding_ and failed_.
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<json> replies_;
  std::map<size_t, std::unique_ptr<LineApp>> apps_;
  std::set<size_t> running_lines_;
  // Commands and host-call replies still unanswered; running_lines_ holds only the lines' own
  // commands.
  size_t outstanding_ = 0;
  bool failed_ = false;
};

}  // namespace

int run_session(int input, const CommandTable& table, ManagedStates& states, HeadlessApp& out,
                SessionOptions options) {
  auto run = std::make_shared<SessionRun>(table, states, out, std::move(options.host_replies));
  size_t index = 0;
  read_lines(
      input, [&](std::string&& line) { run->run_line(index++, line); },
      LineReaderOptions{.tail_limit = kMaxInputLine});
  return run->finish();
}

}  // namespace velkora
