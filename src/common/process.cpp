#include "common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>

#include "common/fd_io.h"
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

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides,
    const std::vector<std::string>& removed) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos)
      continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const std::string& name : removed)
    vars.erase(name);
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
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  auto fail = [](int err) { throw SpawnError(err, os_error_text(err)); };
  auto open_pipe = [&](UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      fail(errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  };
  if (spec.stdin_mode == Stdio::Pipe)
    open_pipe(in_read, in_write);
  if (spec.stdout_mode == Stdio::Pipe)
    open_pipe(out_read, out_write);
  if (spec.stderr_mode == Stdio::Pipe)
    open_pipe(err_read, err_write);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_mode == Stdio::Pipe)
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  else if (spec.stdin_mode == Stdio::Null)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto attach = [&](Stdio mode, int target, int write_end) {
    if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, write_end, target);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
  };
  attach(spec.stdout_mode, 1, out_write.get());
  attach(spec.stderr_mode, 2, err_write.get());
  // Descriptors opened without close-on-exec (libcurl's sockets and wake-up pair, those of other
  // libraries, those inherited from our own parent) would keep connections and listeners alive
  // in the child and hand it what it was never given: it starts with its standard streams only.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    fail(rc);
  }

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (!spec.env.empty() || !spec.env_remove.empty()) {
    env_strings = merged_environment(spec.env, spec.env_remove);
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

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (spec.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }

  pid_t pid = -1;
  const bool search_path = spec.program.find('/') == std::string::npos;
  const int rc =
      search_path ? posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), env_ptr)
                  : posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), env_ptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    fail(rc);

  Child child;
  child.pid_ = pid;
  child.own_group_ = spec.own_process_group;
  child.in_fd_ = std::move(in_write);
  child.out_fd_ = std::move(out_read);
  child.err_fd_ = std::move(err_read);
  child.shared_ = new Shared();
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      own_group_(other.own_group_),
      in_fd_(std::move(other.in_fd_)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      shared_(other.shared_) {
  other.pid_ = -1;
  other.shared_ = nullptr;
}

Child::~Child() {
  in_fd_.reset();
  out_fd_.reset();
  err_fd_.reset();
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
  return out_fd_.release();
}
int Child::take_stderr_fd() {
  return err_fd_.release();
}
int Child::take_stdin_fd() {
  return in_fd_.release();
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

void Child::send_signal(int signo) {
  std::lock_guard lock(shared_->mutex);
  // Until the child is reaped its pid, and so its group id, cannot be given to another.
  if (!shared_->reaped)
    ::kill(own_group_ ? -pid_ : pid_, signo);
}

void Child::kill() {
  send_signal(SIGKILL);
}

void Child::terminate() {
  send_signal(SIGTERM);
}

bool Child::wait_for_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto ended = [&] {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->reaped)
        return true;
    }
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  };
  // Readable once the child has ended; without it (an old kernel) the child is polled.
  const UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    if (ended())
      return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    if (exit_fd) {
      pollfd fd{exit_fd.get(), POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000 * 60 * 60)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

ExitStatus Child::stop(std::chrono::milliseconds grace) {
  in_fd_.reset();
  terminate();
  wait_for_end(grace);
  // The child has ended or is killed now; either way its group goes too, and only then is the
  // child reaped, so the group id cannot have been handed on.
  kill();
  return wait();
}

int write_to_pipe(int fd, std::string_view bytes) noexcept {
  // SIGPIPE is sent to the writing thread: blocked here, it stays pending and is taken back
  // below, unless one was pending already for some other reason.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending_before;
  sigpending(&pending_before);
  const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  const int err = write_all(fd, bytes);
  if (err == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return err;
}

std::string last_lines(std::string_view text, size_t count) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  const size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first)
      out += '\n';
    out += lines[i];
  }
  return out;
}

std::string drain_pipe(int fd) {
  const UniqueFd owner(fd);
  std::string out;
  (void)read_all(owner.get(), out);  // a read error ends the stream like its end does
  return out;
}

bool read_lines(int fd, const std::function<void(std::string&&)>& on_line,
                LineReaderOptions options) {
  // `pending` holds the unfinished line, whose first `scanned` bytes hold no line end: every
  // byte is searched once, however long the line grows. A line that outgrows twice the limit
  // drops its head down to the limit (one byte more, in case a "\r" turns out to end it).
  const UniqueFd owner(fd);
  std::string pending;
  size_t scanned = 0;
  bool cut = false;
  const auto too_long = [&](size_t length) {
    return options.line_limit != 0 && length > options.line_limit;
  };
  auto deliver = [&](std::string_view line, std::string_view ending) {
    if (line.size() > options.tail_limit) {
      line.remove_prefix(line.size() - options.tail_limit);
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
    const ssize_t n = read_some(fd, buf, sizeof buf);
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
      if (too_long(line.size()))
        return false;
      deliver(line, ending);
      start = end + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    // One byte more than the limit may be a "\r" that the next read shows to be its ending.
    if (too_long(pending.size() - (pending.ends_with('\r') ? 1 : 0)))
      return false;
    if (pending.size() >= 2 * options.tail_limit) {
      pending.erase(0, pending.size() - options.tail_limit - 1);
      scanned = pending.size();
      cut = true;
    }
  }
  if (!pending.empty()) {
    if (too_long(pending.size()))
      return false;
    deliver(pending, {});
  }
  return true;
}

CapturedOutput run_capture(ProcessSpec spec) {
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  Child child = Child::spawn(spec);
  CapturedOutput out;
  const int err_fd = child.take_stderr_fd();
  std::thread err_reader([&] { out.stderr_bytes = drain_pipe(err_fd); });
  out.stdout_bytes = drain_pipe(child.take_stdout_fd());
  err_reader.join();
  out.status = child.wait();
  return out;
}

std::optional<CapturedOutput> run_capture_within(ProcessSpec spec,
                                                 std::chrono::milliseconds limit) {
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  spec.own_process_group = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Child child = Child::spawn(spec);
  CapturedOutput out;
  struct Stream {
    UniqueFd fd;
    std::string* bytes;
  };
  Stream streams[2] = {{UniqueFd(child.take_stdout_fd()), &out.stdout_bytes},
                       {UniqueFd(child.take_stderr_fd()), &out.stderr_bytes}};
  // Readable once the child has ended; without it (an old kernel) the end of the streams is
  // taken as the end of the child.
  UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  bool in_time = true;
  while (streams[0].fd || streams[1].fd || exit_fd) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      in_time = false;
      break;
    }
    pollfd fds[3];
    int n = 0;
    for (const Stream& s : streams) {
      if (s.fd)
        fds[n++] = {s.fd.get(), POLLIN, 0};
    }
    if (exit_fd)
      fds[n++] = {exit_fd.get(), POLLIN, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(n),
                             static_cast<int>(std::min<int64_t>(left.count(), 1000 * 60 * 60)));
    if (ready < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0)
        continue;
      if (exit_fd && fds[i].fd == exit_fd.get()) {
        exit_fd.reset();
        continue;
      }
      for (Stream& s : streams) {
        if (!s.fd || s.fd.get() != fds[i].fd)
          continue;
        char buf[65536];
        const ssize_t got = read_some(s.fd.get(), buf, sizeof buf);
        if (got > 0)
          s.bytes->append(buf, static_cast<size_t>(got));
        else
          s.fd.reset();
      }
    }
  }
  for (Stream& s : streams)
    s.fd.reset();
  exit_fd.reset();
  if (!in_time) {
    child.kill();
    child.wait();
    return std::nullopt;
  }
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
