/*
 * Looks a page request up by name and runs its command on the thread its kind calls for, turning
 * the outcome into an Answer for the reply callback. Window commands run on the spot; the others
 * are packed into a job that owns the payload and goes to the single synchronous worker or to the
 * task pool. Exceptions from a command become failure answers in run_command, which the three
 * kinds share.
 */
#include "shell/dispatcher.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/task_pool.h"

namespace velkora {

Answer Answer::byte_array(const Bytes& bytes) {
  std::string text;
  // A byte takes at most three digits and a comma, plus two brackets for the list: {0, 255} gives
  // "[0,255]", 7 characters within the 10 reserved.
  text.reserve(bytes.size() * 4 + 2);
  text += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0)
      text += ',';
    text += std::to_string(bytes[i]);
  }
  text += ']';
  return {Kind::Json, std::move(text), {}};
}

// A payload that is not an object counts as having no keys, so nullptr leads get() to an empty
// optional or a missing-key failure; raw bytes throw at once.
const json* Args::find(std::string_view key) const {
  if (std::holds_alternative<Bytes>(payload_)) {
    fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
  }
  const json& obj = std::get<json>(payload_);
  if (!obj.is_object())
    return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void Args::fail(std::string_view key, const std::string& description) const {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + command_ +
                      "`: " + description);
}

void CommandTable::add(std::string name, CommandKind kind, CommandFn fn) {
  rows_.insert_or_assign(std::move(name), CommandRow{kind, std::move(fn)});
}

const CommandRow* CommandTable::find(std::string_view name) const {
  const auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, row] : rows_)
    out.push_back(name);
  return out;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

Answer run_command(const CommandRow& row, const std::string& name, const Payload& payload,
                   CommandContext& ctx) {
  try {
    const Args args(name, payload);
    return row.fn(args, ctx);
  } catch (const std::exception& e) {
    return Answer::failure(e.what());
  } catch (...) {
    return Answer::failure("command " + name + " failed");
  }
}

// The one thread that runs synchronous commands, in the order they arrive. Created on first
// use and never destroyed: a command may still be running while the process ends.
class SyncCommandThread {
 public:
  static SyncCommandThread& shared() {
    static SyncCommandThread* thread = new SyncCommandThread();
    return *thread;
  }

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  SyncCommandThread() {
    std::thread([this] { run(); }).detach();
  }

  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and jobs posted before the wait began.
        cv_.wait(lock, [this] { return !queue_.empty(); });
        // The job leaves the queue under the lock but runs after it is released, so post() does
        // not wait for a running command.
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // run_command already catches what a command throws; this keeps an exception from the reply
      // callback from ending the thread.
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[dispatcher] uncaught failure: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[dispatcher] uncaught failure\n");
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

bool dispatch_command(const CommandTable& table, CommandContext ctx, const std::string& name,
                      Payload payload, Reply reply) {
  const CommandRow* row = table.find(name);
  if (row == nullptr)
    return false;
  if (row->kind == CommandKind::Window) {
    reply(run_command(*row, name, payload, ctx));
    return true;
  }
  // Copying a std::function copies its target, so the payload is shared to keep such copies cheap.
  auto shared_payload = std::make_shared<Payload>(std::move(payload));
  // The job holds a raw row pointer and, through ctx, references, so the table, the app and the
  // states must outlive it.
  auto job = [row, name, shared_payload, ctx, reply = std::move(reply)]() mutable {
    reply(run_command(*row, name, *shared_payload, ctx));
  };
  if (row->kind == CommandKind::Sync) {
    SyncCommandThread::shared().post(std::move(job));
  } else {
    spawn_task(std::move(job));
  }
  return true;
}

}  // namespace velkora
