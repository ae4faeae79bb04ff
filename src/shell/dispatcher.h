#pragma once

// The command dispatcher: routes each page request by name to its row of the routing table.
//
// Where a command runs:
// - Window commands (synchronous commands that operate windows) run on the thread that
//   delivers the request, the GTK main thread in the application, and answer before
//   dispatch_command returns.
// - Every other synchronous command (file walks, the session file, purges, the transcript
//   index, the keychain) runs on one dedicated worker thread, one at a time in arrival order,
//   and answers when it is done. The page sees the same semantics as if it ran on the main
//   thread, but a walk of a large drive never freezes the windows.
// - Asynchronous commands each run as a task of the shared elastic pool.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/command_error.h"
#include "common/json_record.h"
#include "shell/app_handle.h"
#include "shell/managed_states.h"

namespace velkora {

using Bytes = std::vector<uint8_t>;

// The answer to one page request.
struct Answer {
  enum class Kind { Json, Bytes, Failure };
  Kind kind = Kind::Json;
  std::string text;  // JSON text, or the failure text
  Bytes bytes;       // raw body for Kind::Bytes

  static Answer null() { return {Kind::Json, "null", {}}; }
  static Answer of(const json& value) { return {Kind::Json, to_json_text(value), {}}; }
  static Answer of(const ordered_json& value) { return {Kind::Json, to_json_text(value), {}}; }
  static Answer raw(Bytes bytes) { return {Kind::Bytes, {}, std::move(bytes)}; }
  static Answer failure(std::string text) { return {Kind::Failure, std::move(text), {}}; }
  // A list of bytes, written as a JSON array of numbers.
  static Answer byte_array(const Bytes& bytes);
};

// A page request as the bridge delivers it: a JSON object, or a raw byte payload.
using Payload = std::variant<json, Bytes>;

// Raised while reading page arguments; what() is the whole "invalid args …" text.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Page arguments of one request, read by key in the order the command asks for them.
class Args {
 public:
  Args(std::string command, const Payload& payload)
      : command_(std::move(command)), payload_(payload) {}

  template <class T>
  T get(std::string_view key) const {
    const json* member = find(key);
    if (member == nullptr) {
      if constexpr (is_optional<T>::value) {
        return std::nullopt;
      } else {
        fail(key, "command " + command_ + " missing required key " + std::string(key));
      }
    }
    try {
      return read_json_value<T>(*member, JsonReadContext());
    } catch (const JsonReadError& e) {
      fail(key, e.what());
    }
  }

  const std::string& command() const { return command_; }

 private:
  const json* find(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const std::string& description) const;

  std::string command_;
  const Payload& payload_;
};

// What every command may use besides its page arguments.
struct CommandContext {
  AppHandle& app;
  ManagedStates& states;
};

enum class CommandKind {
  Window,  // synchronous, on the delivering (main) thread
  Sync,    // synchronous, on the one worker thread for synchronous commands, in arrival order
  Async,   // a task of the shared pool
};

// A command reads its arguments first (an ArgumentError then stops it before anything happens),
// does its work, and returns an answer or throws CommandError with its failure text.
using CommandFn = std::function<Answer(const Args&, CommandContext&)>;

struct CommandRow {
  CommandKind kind;
  CommandFn fn;
};

class CommandTable {
 public:
  void add(std::string name, CommandKind kind, CommandFn fn);
  const CommandRow* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandRow, std::less<>> rows_;
};

// The routing table of every command the core serves.
const CommandTable& command_table();

using Reply = std::function<void(Answer)>;

// Routes one request. Returns false (without replying) when no command has that name; the
// caller then answers "Command {name} not found". Otherwise `reply` is called exactly once:
// before returning for a window command, later from the synchronous commands' worker thread or
// from a task otherwise.
bool dispatch_command(const CommandTable& table, CommandContext ctx, const std::string& name,
                      Payload payload, Reply reply);

std::string command_not_found_text(std::string_view name);

}  // namespace velkora
