#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd_io.h"

namespace velkora {

// How a child process ended.
struct ExitStatus {
  int code = 0;    // exit code, when `signal` is 0
  int signal = 0;  // terminating signal, 0 when the process exited
  bool core_dumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status: N" or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
  std::string text() const;
  static ExitStatus from_wait_status(int status);
};

// What a child's standard stream is connected to.
enum class Stdio { Null, Inherit, Pipe };

struct ProcessSpec {
  std::string program;            // a path, or a bare name looked up through PATH
  std::vector<std::string> args;  // without the program itself
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) ours
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The child leads a process group of its own, and kill() stops the whole group (anything
  // the child started that still holds its output streams).
  bool own_process_group = false;
  // /dev/null unless a long-lived child is spoken to through a pipe (Stdio::Pipe).
  Stdio stdin_mode = Stdio::Null;
  // Variables of ours that the child does not get (applied before `env`).
  std::vector<std::string> env_remove;
};

// Raised when a child cannot be started; what() is the system's reason, e.g.
// "No such file or directory (os error 2)".
class SpawnError : public std::runtime_error {
 public:
  SpawnError(int err, std::string text) : std::runtime_error(std::move(text)), error_code(err) {}
  int error_code;
};

// The system's text for an errno value, in the form "{reason} (os error {n})".
std::string os_error_text(int err);

// A running child. It starts with its three standard streams and no other descriptor of ours,
// whether or not it was opened close-on-exec. Pipes are close-on-exec in the parent; the handle
// can be waited for from one thread while another polls or kills it.
class Child {
 public:
  static Child spawn(const ProcessSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read ends of the piped output streams and the write end of a piped standard input (-1
  // when not piped). Ownership moves to the caller.
  int take_stdout_fd();
  int take_stderr_fd();
  int take_stdin_fd();

  ExitStatus wait();
  std::optional<ExitStatus> try_wait();
  // Waits up to `limit` for the child to end, without reaping it: true once it has ended.
  bool wait_for_end(std::chrono::milliseconds limit);
  // SIGKILL to the child (or to its process group, when it has its own), unless the child has
  // already been reaped.
  void kill();
  // SIGTERM, the same way.
  void terminate();
  // Stops a child that may not end by itself: SIGTERM, up to `grace` for it to end, then
  // SIGKILL (to the group, too: whatever the child left behind goes with it) and reaping.
  // Standard input, when piped, should be closed first, so that a child that ends at the end
  // of its input can do so on its own.
  ExitStatus stop(std::chrono::milliseconds grace);

 private:
  Child() = default;
  void send_signal(int signo);
  pid_t pid_ = -1;
  bool own_group_ = false;
  UniqueFd in_fd_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  struct Shared;
  Shared* shared_ = nullptr;
};

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs the child to its end with both streams captured whole (read concurrently).
CapturedOutput run_capture(ProcessSpec spec);

// As run_capture, in a process group of its own; when the child has not ended and closed its
// streams within `limit`, the group is killed and nullopt is answered.
std::optional<CapturedOutput> run_capture_within(ProcessSpec spec, std::chrono::milliseconds limit);

// Runs the child with its output streams attached to ours and waits for its exit status.
ExitStatus run_inherit(ProcessSpec spec);

// The most of one line that a line reader hands over by default: a longer line keeps its end,
// which is what failure texts quote.
inline constexpr size_t kLineTailLimit = 64 * 1024;

struct LineReaderOptions {
  bool split_on_cr = false;  // a lone carriage return also ends a line
  bool skip_empty = false;
  bool keep_endings = false;  // hand each line over with its "\n" or "\r\n"
  // The most of one line that is handed over; a reader of messages (one per line) raises it.
  size_t tail_limit = kLineTailLimit;
  // When not 0: the longest line (without its ending) that is read at all. A longer one stops
  // the reading where it is found, before more than this and one buffer of it are held.
  size_t line_limit = 0;
};

// Reads `fd` to its end through an 8 KiB buffer, calling `on_line` for each line without its
// ending ("\n" or "\r\n"), decoded lossily. Unless `split_on_cr`, a line ends at a line feed
// only (or at the end of the stream) and other carriage returns stay in it. Of a line longer than
// `tail_limit` bytes only its last `tail_limit` bytes are kept (from the first whole
// character). Stops early only at a line longer than `line_limit` (then answers false, true
// otherwise); closes `fd`.
bool read_lines(int fd, const std::function<void(std::string&&)>& on_line,
                LineReaderOptions options = {});

// The last `count` lines of `text` joined by line feeds, for quoting the end of a child's
// output: split at line feeds, a carriage return before one belongs to the break.
std::string last_lines(std::string_view text, size_t count);

// Reads the pipe `fd` to its end (a read error ends it too) and closes it.
std::string drain_pipe(int fd);

// Writes all of `bytes` to a pipe as write_all does; a pipe whose reader has gone gives EPIPE
// instead of a SIGPIPE that would end this process. 0 or an errno.
int write_to_pipe(int fd, std::string_view bytes) noexcept;

}  // namespace velkora
