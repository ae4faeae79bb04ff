#include "common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "common/utf8.h"

extern char** environ;

namespace velkora {

std::string os_error_text(int err) {
  char buf[256];
  const char* reason = strerror_r(err, buf, sizeof buf);
  return std::string(reason) + " (os error " + std::to_string(err) + ")";
}

std::string ExitStatus::text() const {
  if (signal == 0)
    return "exit status: " + std::to_string(code);
  const char* abbrev = sigabbrev_np(signal);
  std::string out = "signal: " + std::to_string(signal);
  if (abbrev != nullptr)
    out += std::string(" (SIG") + abbrev + ")";
  if (core_dumped)
    out += " (core dumped)";
  return out;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

struct Child::Shared {
  std::mutex mutex;
  bool reaped = false;
  ExitStatus status;
};

namespace {

void close_fd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : overrides)
    vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars)
    out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Child Child::spawn(const ProcessSpec& spec) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto fail = [&](int err) {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
      close_fd(*fd);
    throw SpawnError(err, os_error_text(err));
  };
  if (spec.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0)
    fail(errno);
  if (spec.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)
    fail(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto attach = [&](Stdio mode, int target, int write_end) {
    if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, write_end, target);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
  };
  attach(spec.stdout_mode, 1, out_pipe[1]);
  attach(spec.stderr_mode, 2, err_pipe[1]);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (!spec.env.empty()) {
    env_strings = merged_environment(spec.env);
    for (auto& s : env_strings)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }
  std::vector<std::string> argv_strings;
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search_path = spec.program.find('/') == std::string::npos;
  const int rc =
      search_path
          ? posix_spawnp(&pid, spec.program.c_str(), &actions, nullptr, argv.data(), env_ptr)
          : posix_spawn(&pid, spec.program.c_str(), &actions, nullptr, argv.data(), env_ptr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    fail(rc);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);

  Child child;
  child.pid_ = pid;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  child.shared_ = new Shared();
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_), shared_(other.shared_) {
  other.pid_ = -1;
  other.out_fd_ = -1;
  other.err_fd_ = -1;
  other.shared_ = nullptr;
}

Child::~Child() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  // A child that nobody waited for is left running, as a detached job would be; reap it in the
  // background so that it does not linger as a zombie.
  if (shared_ != nullptr) {
    bool reaped;
    {
      std::lock_guard lock(shared_->mutex);
      reaped = shared_->reaped;
    }
    if (reaped) {
      delete shared_;
    } else {
      std::thread([pid = pid_, shared = shared_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        delete shared;
      }).detach();
    }
  }
}

int Child::take_stdout_fd() {
  return std::exchange(out_fd_, -1);
}
int Child::take_stderr_fd() {
  return std::exchange(err_fd_, -1);
}

ExitStatus Child::wait() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->reaped)
      return shared_->status;
  }
  // Wait without reaping, so that a concurrent kill() never signals a recycled pid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(shared_->mutex);
  if (!shared_->reaped) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    shared_->status = ExitStatus::from_wait_status(status);
    shared_->reaped = true;
  }
  return shared_->status;
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->reaped)
    return shared_->status;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != pid_)
    return std::nullopt;
  shared_->status = ExitStatus::from_wait_status(status);
  shared_->reaped = true;
  return shared_->status;
}

void Child::kill() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->reaped)
    ::kill(pid_, SIGKILL);
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

void read_lines(int fd, const std::function<void(std::string&&)>& on_line,
                LineReaderOptions options) {
  // `pending` holds the unfinished line, whose first `scanned` bytes hold no line end: every
  // byte is searched once, however long the line grows. A line that outgrows twice the limit
  // drops its head down to the limit (one byte more, in case a "\r" turns out to end it).
  std::string pending;
  size_t scanned = 0;
  bool cut = false;
  auto deliver = [&](std::string_view line, std::string_view ending) {
    if (line.size() > kLineTailLimit) {
      line.remove_prefix(line.size() - kLineTailLimit);
      cut = true;
    }
    if (cut) {
      // The cut may fall inside a character: start at the next one rather than at a U+FFFD.
      size_t partial = 0;
      while (partial < 3 && partial < line.size() &&
             (static_cast<unsigned char>(line[partial]) & 0xC0) == 0x80)
        ++partial;
      line.remove_prefix(partial);
      cut = false;
    }
    if (!options.keep_endings)
      ending = {};
    if (options.skip_empty && line.empty() && ending.empty())
      return;
    std::string text = utf8_lossy(line);
    text.append(ending);
    on_line(std::move(text));
  };
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      const size_t from = std::max(start, scanned);
      const size_t end =
          options.split_on_cr ? pending.find_first_of("\r\n", from) : pending.find('\n', from);
      if (end == std::string::npos)
        break;
      std::string_view line(pending.data() + start, end - start);
      std::string_view ending(pending.data() + end, 1);
      if (!options.split_on_cr && line.ends_with('\r')) {
        line.remove_suffix(1);
        ending = std::string_view(pending.data() + end - 1, 2);
      }
      deliver(line, ending);
      start = end + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (pending.size() >= 2 * kLineTailLimit) {
      pending.erase(0, pending.size() - kLineTailLimit - 1);
      scanned = pending.size();
      cut = true;
    }
  }
  if (!pending.empty())
    deliver(pending, {});
  ::close(fd);
}

CapturedOutput run_capture(ProcessSpec spec) {
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  Child child = Child::spawn(spec);
  CapturedOutput out;
  const int err_fd = child.take_stderr_fd();
  std::thread err_reader([&] { out.stderr_bytes = read_all(err_fd); });
  out.stdout_bytes = read_all(child.take_stdout_fd());
  err_reader.join();
  out.status = child.wait();
  return out;
}

ExitStatus run_inherit(ProcessSpec spec) {
  spec.stdout_mode = Stdio::Inherit;
  spec.stderr_mode = Stdio::Inherit;
  Child child = Child::spawn(spec);
  return child.wait();
}

}  // namespace velkora
