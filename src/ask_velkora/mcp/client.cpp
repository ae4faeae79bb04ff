/*
 * Runs a tool server as a child process and exchanges JSON messages with it, one per line.
 * Client::start spawns the server, starts two detached reader threads and performs the handshake.
 * A call enters its id in `waiting`, writes its line and sleeps until read_output has handed over
 * the answer or marked the connection closed. The client and both threads share one Connection, in
 * which separate mutexes guard writing, the table of calls and the kept standard error.
 */
#include "ask_velkora/mcp/client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/utf8.h"

namespace velkora::ask_velkora::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// What is kept of the standard error written during the handshake.
constexpr size_t kStderrBacklogBytes = 256 * 1024;
// How long a failed handshake waits for the rest of the server's standard error.
constexpr auto kStderrAfterFailure = std::chrono::seconds(3);
// How long a stopping server may take to end after SIGTERM.
constexpr auto kStopGrace = std::chrono::seconds(2);
// A server that keeps handing out new cursors is not followed for ever.
constexpr int kMaxToolPages = 1000;

constexpr int kMethodNotFound = -32601;

// Needs both an integer code and a string message for the short form: "server error -32602: bad".
// Anything else is shown as its whole JSON, so that a malformed error still reaches the reader.
std::string error_text(const json& error) {
  if (error.is_object()) {
    const auto code = error.find("code");
    const auto message = error.find("message");
    if (code != error.end() && code->is_number_integer() && message != error.end() &&
        message->is_string()) {
      return "server error " + std::to_string(code->get<int64_t>()) + ": " +
             message->get<std::string>();
    }
  }
  return "server error: " + to_json_text(error);
}

// Whole seconds only when nothing is lost: 1000 ms gives "1 second", 60000 ms "60 seconds", and
// 1500 ms stays "1500 ms".
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 != 0)
    return std::to_string(limit.count()) + " ms";
  const int64_t seconds = limit.count() / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

// What the client and its two reader threads share; the threads hold it until their streams
// end, which may be after the Client is gone.
struct Client::Connection {
  // These three and `child` are set in Client::start before the reader threads begin and are not
  // reassigned afterwards, so they are read without a lock.
  std::string tag;
  std::string secret;
  std::string secret_shown_as;
  std::unique_ptr<Child> child;

  // Keeps lines from different threads whole, as calls and the reader's replies both write. It is
  // separate from `mutex` so that a write blocked on a full pipe does not hold the lock under
  // which answers are delivered.
  std::mutex write_mutex;
  UniqueFd input;  // the server's standard input

  // Guards the two counters, `waiting`, `closed` and `closed_reason`.
  std::mutex mutex;
  std::condition_variable answered;
  int64_t next_id = 0;
  int64_t next_progress_token = 0;
  // An id that is missing here belongs to a call that has ended or given up; an answer to it is
  // dropped.
  std::map<int64_t, std::optional<json>> waiting;  // by request id; set once the answer is in
  bool closed = false;
  std::string closed_reason = "connection closed";

  // Guards `echo`, `err_ended` and the backlog with its byte count.
  std::mutex err_mutex;
  std::condition_variable err_ended_cv;
  bool echo = false;
  bool err_ended = false;
  std::deque<std::string> backlog;
  size_t backlog_bytes = 0;

  // Sends one message; 0 or an errno.
  int send(const json& message) {
    std::string line = to_json_text(message);
    line += '\n';
    std::lock_guard lock(write_mutex);
    // Once stop() has closed the input, a late sender gets the same error as from a broken pipe.
    if (!input)
      return EPIPE;
    return write_to_pipe(input.get(), line);
  }

  json call(std::string_view method, json params, std::optional<std::chrono::milliseconds> limit) {
    int64_t id;
    {
      // The check and the registration share one lock, so a connection that ends at this moment is
      // seen either here or by the wait below.
      std::lock_guard lock(mutex);
      if (closed)
        throw McpError(closed_reason);
      id = next_id++;
      // Must come before the send: the answer can arrive before send() returns, and handle() drops
      // answers whose id it does not find.
      waiting.emplace(id, std::nullopt);
    }
    json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null())
      message["params"] = std::move(params);
    if (const int err = send(message); err != 0) {
      std::lock_guard lock(mutex);
      waiting.erase(id);
      throw McpError("write to server: " + os_error_text(err));
    }

    std::unique_lock lock(mutex);
    // at() cannot fail here, because only the call that owns the id erases it.
    const auto done = [&] { return waiting.at(id).has_value() || closed; };
    if (limit) {
      // Erasing the id on a timeout makes a late answer harmless: it finds no entry and is
      // ignored.
      if (!answered.wait_until(lock, Clock::now() + *limit, done)) {
        waiting.erase(id);
        throw McpError("no answer to " + std::string(method) + " within " + seconds_text(*limit));
      }
    } else {
      answered.wait(lock, done);
    }
    // An answer that is in counts even if the connection has closed since; closed_reason is used
    // only when there is none.
    std::optional<json> response = std::move(waiting.at(id));
    waiting.erase(id);
    const std::string reason = response ? std::string() : closed_reason;
    lock.unlock();
    if (!response)
      throw McpError(reason);
    if (const auto error = response->find("error"); error != response->end())
      throw McpError(error_text(*error));
    const auto result = response->find("result");
    if (result == response->end())
      throw McpError("unexpected response: neither a result nor an error");
    return std::move(*result);
  }

  // Sorts a message by its shape: with a method it is the server's own request or notification,
  // without one it is the answer to a call.
  void handle(const json& message) {
    if (!message.is_object())
      return;
    const auto id = message.find("id");
    if (const auto method = message.find("method"); method != message.end()) {
      if (id == message.end())
        return;  // a notification: progress, log messages, list changes
      // The server's id is sent back as received, whatever its type.
      json reply = {{"id", *id}, {"jsonrpc", "2.0"}};
      if (method->is_string() && *method == "ping")
        reply["result"] = json::object();
      else
        reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
      (void)send(reply);  // a server that has gone will not miss it
      return;
    }
    if (id == message.end() || !id->is_number_integer())
      return;
    std::lock_guard lock(mutex);
    const auto it = waiting.find(id->get<int64_t>());
    // Only the first answer to an id is taken. All waiters share one condition variable, so all
    // are woken and each checks its own entry.
    if (it != waiting.end() && !it->second) {
      it->second = message;
      answered.notify_all();
    }
  }

  // Runs on a thread of its own: nothing may leave it, or the whole program would end.
  void read_output(int fd, size_t message_limit) noexcept {
    std::optional<std::string> failure;
    try {
      const bool whole = read_lines(
          fd,
          [&](std::string&& line) {
            if (trim_unicode_whitespace(line).empty())
              return;
            const size_t size = line.size();
            // With exceptions turned off, bad JSON comes back as a discarded value, so one stray
            // line does not end the reading.
            const json message = json::parse(line, nullptr, false);
            // Frees the raw text before the message is handled, so a large line is not held beside
            // its parsed form.
            line = std::string();
            if (message.is_discarded()) {
              // Logs the size only, not the content of the line.
              log_warning(tag, "ignored an output line that is not JSON (" + std::to_string(size) +
                                   " bytes)");
            } else if (message.is_array()) {
              // A JSON array is a batch; its messages are handled one by one.
              for (const json& m : message)
                handle(m);
            } else {
              handle(message);
            }
          },
          LineReaderOptions{.tail_limit = message_limit, .line_limit = message_limit});
      if (!whole)
        failure = "message from the server longer than " + std::to_string(message_limit) + " bytes";
    } catch (const std::bad_alloc&) {
      failure = "reading the server's messages failed: out of memory";
    } catch (const std::exception& e) {
      failure = std::string("reading the server's messages failed: ") + e.what();
    } catch (...) {
      failure = "reading the server's messages failed";
    }
    if (failure) {
      // Nothing more of the server's is read: it is not left to block on a full pipe.
      child->kill();
      // Logging may throw, and an exception leaving this noexcept function would end the program.
      try {
        log_warning(tag, *failure);
      } catch (...) {
      }
    }
    // Reached on every path, so that no call is left waiting. The reason is swapped in rather than
    // copied because a swap cannot throw, and it comes after the log line, which still needs the
    // text.
    std::lock_guard lock(mutex);
    closed = true;
    if (failure)
      closed_reason.swap(*failure);
    answered.notify_all();
  }

  // Runs on a thread of its own, as read_output does; a failure ends only the echo.
  void read_errors(int fd) noexcept {
    try {
      read_lines(fd, [&](std::string&& raw) {
        // Runs before the line is either logged or kept, so the text later put into a
        // HandshakeError has been through it as well.
        std::string line = hide_secret(std::move(raw), secret, secret_shown_as);
        std::unique_lock lock(err_mutex);
        if (echo) {
          // The lock is not held while logging. The order still holds, since start_echo keeps the
          // lock until the backlog is written and later lines come from this one thread.
          lock.unlock();
          log_info(tag, line);
          return;
        }
        backlog_bytes += line.size() + 1;
        backlog.push_back(std::move(line));
        // Drops the oldest lines first, each counted with one byte for its line break. With
        // 262,100 bytes kept, a line of 99 bytes makes 262,200, and lines go until at most 262,144
        // remain. The newest line stays even if it alone is over the limit.
        while (backlog_bytes > kStderrBacklogBytes && backlog.size() > 1) {
          backlog_bytes -= backlog.front().size() + 1;
          backlog.pop_front();
        }
      });
    } catch (...) {
    }
    // Set after a failure too, so that stderr_text does not wait out its full limit for a stream
    // nobody reads any more.
    std::lock_guard lock(err_mutex);
    err_ended = true;
    err_ended_cv.notify_all();
  }

  // From now on every line goes to our standard error, beginning with those kept so far (under
  // the lock, so that a new line cannot overtake them).
  void start_echo() {
    std::lock_guard lock(err_mutex);
    echo = true;
    for (const std::string& line : backlog)
      log_info(tag, line);
    backlog.clear();
    backlog_bytes = 0;
  }

  // Returns as soon as the stream has ended, or after `limit` with whatever has come by then.
  // Useful only before start_echo, which empties the backlog.
  std::string stderr_text(std::chrono::milliseconds limit) {
    std::unique_lock lock(err_mutex);
    err_ended_cv.wait_for(lock, limit, [&] { return err_ended; });
    std::string text;
    for (size_t i = 0; i < backlog.size(); ++i) {
      if (i > 0)
        text += '\n';
      text += backlog[i];
    }
    return text;
  }

  // Closes the server's input first, so that it can see the end of its requests, then stops the
  // process. It does not set `closed`; read_output does that when the output ends.
  void stop() {
    {
      // A writer stuck on a server that no longer reads holds the lock: the server is stopped
      // anyway, and that write then fails.
      std::unique_lock lock(write_mutex, std::try_to_lock);
      if (lock.owns_lock())
        input.reset();
    }
    if (child)
      child->stop(kStopGrace);
  }
};

Client::Client(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Stopping cannot be left to the Connection's destruction, since the reader threads may hold it
// for longer than the client does.
Client::~Client() {
  connection_->stop();
}

std::unique_ptr<Client> Client::start(ProcessSpec spec, const ClientOptions& options) {
  spec.stdin_mode = Stdio::Pipe;
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  auto connection = std::make_shared<Connection>();
  connection->tag = options.stderr_tag;
  connection->secret = options.secret;
  connection->secret_shown_as = options.secret_shown_as;
  // A failed spawn throws here, before any thread exists or a client has been made.
  connection->child = std::make_unique<Child>(Child::spawn(spec));
  connection->input.reset(connection->child->take_stdin_fd());
  const int output = connection->child->take_stdout_fd();
  const int errors = connection->child->take_stderr_fd();
  // Both readers must run before the handshake, whose answer arrives through read_output. Each
  // thread's lambda holds its own shared pointer, which makes detaching possible.
  std::thread([connection, errors] { connection->read_errors(errors); }).detach();
  std::thread([connection, output, limit = options.message_limit] {
    connection->read_output(output, limit);
  }).detach();

  // Made before the handshake so that any exception from it, not just McpError, stops the server
  // through the destructor.
  std::unique_ptr<Client> client(new Client(connection));
  try {
    client->handshake(options);
  } catch (const McpError& e) {
    // Collected before the client is reset: stopping the server first could cut off the error
    // output that explains the failure.
    std::string stderr_text = connection->stderr_text(kStderrAfterFailure);
    client.reset();
    throw HandshakeError(e.what(), std::move(stderr_text));
  }
  // Only after success, because the failure path above needs the lines still in the backlog.
  connection->start_echo();
  return client;
}

void Client::handshake(const ClientOptions& options) {
  const json params = {
      {"capabilities", json::object()},
      {"clientInfo", {{"name", options.client_name}, {"version", options.client_version}}},
      {"protocolVersion", kProtocolVersions[0]}};
  const json result = connection_->call("initialize", params, options.handshake_timeout);
  if (!result.is_object())
    throw McpError("unexpected response: the initialize result is not an object");
  const auto version = result.find("protocolVersion");
  // A missing or non-string version becomes "", which is not in the list and so is rejected below.
  const std::string chosen =
      version != result.end() && version->is_string() ? version->get<std::string>() : "";
  // The server may choose any revision in the list, not just the one that was asked for.
  if (std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), chosen) ==
      std::end(kProtocolVersions))
    throw McpError("unsupported protocol version " +
                   (version != result.end() ? to_json_text(*version) : std::string("(none)")));
  protocol_version_ = chosen;
  // Optional: without a string name and a string version, server_info_ stays empty and the
  // handshake goes on.
  if (const auto info = result.find("serverInfo"); info != result.end() && info->is_object()) {
    const auto name = info->find("name");
    const auto server_version = info->find("version");
    if (name != info->end() && name->is_string() && server_version != info->end() &&
        server_version->is_string())
      server_info_ = ServerInfo{name->get<std::string>(), server_version->get<std::string>()};
  }
  // A notification carries no id and gets no answer, so it goes through send() and not call(),
  // which would wait.
  const json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (const int err = connection_->send(initialized); err != 0)
    throw McpError("write to server: " + os_error_text(err));
}

pid_t Client::pid() const {
  return connection_->child->pid();
}

// Without a limit, the wait ends only with an answer or with the end of the connection.
json Client::request(std::string_view method, json params) {
  return connection_->call(method, std::move(params), std::nullopt);
}

std::vector<Tool> Client::list_tools() {
  std::vector<Tool> tools;
  std::optional<std::string> cursor;
  // When the page limit is reached, the tools gathered so far are returned without an error. A bad
  // answer on any page throws instead, and the earlier pages are lost.
  for (int page = 0; page < kMaxToolPages; ++page) {
    json params = json::object();
    if (cursor)
      params["cursor"] = *cursor;
    const json result = request("tools/list", std::move(params));
    const auto list = result.is_object() ? result.find("tools") : result.end();
    if (list == result.end() || !list->is_array())
      throw McpError("unexpected response: the tools/list result holds no tool list");
    for (const json& item : *list) {
      // An entry without a string name could not be called, so it is left out and the rest of the
      // page is kept.
      if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
        continue;
      Tool tool;
      tool.name = item["name"].get<std::string>();
      if (const auto d = item.find("description"); d != item.end() && d->is_string())
        tool.description = d->get<std::string>();
      if (const auto s = item.find("inputSchema"); s != item.end())
        tool.input_schema = *s;
      tools.push_back(std::move(tool));
    }
    const auto next = result.find("nextCursor");
    // A missing, non-string or empty cursor marks the last page.
    if (next == result.end() || !next->is_string() || next->get<std::string>().empty())
      break;
    cursor = next->get<std::string>();
  }
  return tools;
}

ToolCallResult Client::call_tool(std::string_view name, const std::optional<json>& arguments) {
  int64_t token;
  {
    // Several threads may call at once, so the counter is advanced under the lock; it runs apart
    // from the request ids.
    std::lock_guard lock(connection_->mutex);
    token = connection_->next_progress_token++;
  }
  json params = {{"_meta", {{"progressToken", token}}}, {"name", name}};
  if (arguments)
    params["arguments"] = *arguments;
  const json result = request("tools/call", std::move(params));
  const auto content = result.is_object() ? result.find("content") : result.end();
  const auto is_error = result.is_object() ? result.find("isError") : result.end();
  // A missing or null isError passes and later reads as false; any other non-boolean makes the
  // answer invalid.
  if (content == result.end() || !content->is_array() ||
      (is_error != result.end() && !is_error->is_boolean() && !is_error->is_null()))
    throw McpError("unexpected response: not a tool result");
  ToolCallResult out;
  out.content = *content;
  // A tool's own failure is returned, not thrown, so callers must look at is_error as well as
  // catch McpError.
  out.is_error = is_error != result.end() && is_error->is_boolean() && is_error->get<bool>();
  // An explicit null counts as absent.
  if (const auto s = result.find("structuredContent"); s != result.end() && !s->is_null())
    out.structured_content = *s;
  return out;
}

}  // namespace velkora::ask_velkora::mcp
