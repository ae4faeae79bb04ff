#include "common/process.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "common/fd_io.h"
#include "support/loopback_socket.h"
#include "support/repeated_text.h"

namespace velkora {
namespace {

ProcessSpec sh(const std::string& script) {
  return ProcessSpec{"/bin/sh", {"-c", script}};
}

// What read_lines hands over for `bytes`, read from a file in memory (whole 8 KiB reads, so
// where a read ends is known). `whole`, when given, is set to what read_lines answered.
std::vector<std::string> lines_of(const std::string& bytes, LineReaderOptions options = {},
                                  bool* whole = nullptr) {
  const int fd = ::memfd_create("lines", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write_all(fd, bytes), 0);
  ::lseek(fd, 0, SEEK_SET);
  std::vector<std::string> lines;
  const bool read_whole = read_lines(
      fd, [&](std::string&& l) { lines.push_back(std::move(l)); }, options);
  if (whole != nullptr)
    *whole = read_whole;
  return lines;
}

using testing::repeated;

std::string last_bytes(const std::string& text, size_t count) {
  return text.substr(text.size() - std::min(count, text.size()));
}

TEST(ExitStatusText, Forms) {
  EXPECT_EQ((ExitStatus{0, 0, false}).text(), "exit status: 0");
  EXPECT_EQ((ExitStatus{3, 0, false}).text(), "exit status: 3");
  EXPECT_EQ((ExitStatus{0, 9, false}).text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ((ExitStatus{0, 11, true}).text(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Process, KilledChildReportsSignal) {
  Child child = Child::spawn(ProcessSpec{"/bin/sleep", {"30"}, {}, Stdio::Null, Stdio::Null});
  child.kill();
  EXPECT_EQ(child.wait().text(), "signal: 9 (SIGKILL)");
}

TEST(Process, CapturesOutputAndExitCode) {
  const auto out = run_capture(sh("printf out; printf err >&2; exit 4"));
  EXPECT_EQ(out.stdout_bytes, "out");
  EXPECT_EQ(out.stderr_bytes, "err");
  EXPECT_EQ(out.status.text(), "exit status: 4");
}

TEST(Process, StdinIsDevNullAndEnvIsPassed) {
  const auto out =
      run_capture(ProcessSpec{"/bin/sh", {"-c", "cat; printf \"$VK_TEST\""}, {{"VK_TEST", "v"}}});
  EXPECT_EQ(out.stdout_bytes, "v");
}

TEST(Process, PipedStdinAndRemovedVariables) {
  ::setenv("VK_REMOVED", "secret", 1);
  ProcessSpec spec{"/bin/sh",
                   {"-c", "read line; printf '%s %s' \"$line\" \"${VK_REMOVED-unset}\""}};
  spec.stdin_mode = Stdio::Pipe;
  spec.env_remove = {"VK_REMOVED"};
  Child child = Child::spawn(spec);
  UniqueFd input(child.take_stdin_fd());
  EXPECT_EQ(write_to_pipe(input.get(), "hello\n"), 0);
  EXPECT_EQ(drain_pipe(child.take_stdout_fd()), "hello unset");
  EXPECT_TRUE(child.wait().success());
  ::unsetenv("VK_REMOVED");

  // The reader has gone: the write fails instead of ending this process.
  EXPECT_EQ(write_to_pipe(input.get(), std::string(1 << 20, 'x')), EPIPE);
}

TEST(Process, StopTerminatesOrKillsTheWholeGroup) {
  // A child that ends on SIGTERM, and one that ignores it and leaves a grandchild behind.
  Child polite = Child::spawn(ProcessSpec{"/bin/sleep", {"30"}, {}, Stdio::Null, Stdio::Null});
  EXPECT_EQ(polite.stop(std::chrono::seconds(10)).text(), "signal: 15 (SIGTERM)");

  ProcessSpec stubborn{"/bin/sh",   {"-c", "trap '' TERM; sleep 300 & echo started; wait"},
                       {},          Stdio::Pipe,
                       Stdio::Null, true};
  Child child = Child::spawn(stubborn);
  const int out = child.take_stdout_fd();
  std::string first;
  char c;
  while (read_some(out, &c, 1) == 1 && c != '\n')
    first += c;
  ASSERT_EQ(first, "started");
  EXPECT_EQ(child.stop(std::chrono::milliseconds(200)).text(), "signal: 9 (SIGKILL)");
  // The grandchild holds the output stream too: its end shows that the grandchild is gone.
  auto rest = std::async(std::launch::async, [out] { return drain_pipe(out); });
  EXPECT_EQ(rest.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(Process, MissingProgramFailsToSpawn) {
  try {
    Child::spawn(ProcessSpec{"velkora-no-such-program", {}});
    FAIL();
  } catch (const SpawnError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
}

TEST(Process, InvalidUtf8FloodOnStderrDoesNotHang) {
  ProcessSpec spec = sh("head -c 1048576 /dev/zero | tr '\\000' '\\377' >&2; echo done");
  Child child = Child::spawn(spec);
  std::vector<std::string> err_lines;
  std::thread err([&, fd = child.take_stderr_fd()] {
    read_lines(fd, [&](std::string&& l) { err_lines.push_back(std::move(l)); });
  });
  std::vector<std::string> out_lines;
  read_lines(child.take_stdout_fd(), [&](std::string&& l) { out_lines.push_back(std::move(l)); });
  err.join();
  EXPECT_TRUE(child.wait().success());
  ASSERT_EQ(err_lines.size(), 1u);
  EXPECT_EQ(err_lines[0].size(), 3u * kLineTailLimit);  // every byte kept became U+FFFD
  EXPECT_EQ(out_lines, std::vector<std::string>{"done"});
}

TEST(Process, LineEndings) {
  struct Case {
    const char* data;
    LineReaderOptions options;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\nb\nc", {}, {"a", "b", "c"}},
      {"a\rb\n\nc\n", {}, {"a\rb", "", "c"}},
      {"a\rb\r\n\nc\n", {true, true}, {"a", "b", "c"}},
      {"a\r\nb\n\nc", {.keep_endings = true}, {"a\r\n", "b\n", "\n", "c"}},
      {"a\r", {}, {"a\r"}},
      {"a\r\r\nb\r", {}, {"a\r", "b\r"}},
      {"a\r\r\n\rb", {.keep_endings = true}, {"a\r\r\n", "\rb"}},
  };
  for (const auto& c : cases) {
    Child child = Child::spawn(sh(std::string("printf '") + c.data + "'"));
    std::vector<std::string> lines;
    read_lines(
        child.take_stdout_fd(), [&](std::string&& l) { lines.push_back(l); }, c.options);
    child.wait();
    EXPECT_EQ(lines, c.lines) << c.data;
  }
}

TEST(Process, OverLongLinesKeepTheirTail) {
  // ffmpeg's statistics: updates ended by "\r", several MiB without a line feed.
  std::string stats;
  for (int frame = 0; stats.size() < 5u * 1024 * 1024; ++frame)
    stats += "frame=" + std::to_string(frame) + " fps=25 q=28.0 size=1kB time=00:00:01.00\r";
  const std::string accents = repeated("\xC3\xA9", 100'000) + "!";  // 2-byte characters
  struct Case {
    std::string data;
    LineReaderOptions options;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {stats, {}, {last_bytes(stats, kLineTailLimit)}},
      {stats + "\r\nnext\n", {}, {last_bytes(stats, kLineTailLimit), "next"}},
      {stats + "\r\nnext",
       {.keep_endings = true},
       {last_bytes(stats, kLineTailLimit) + "\r\n", "next"}},
      // The cut falls on the second byte of a character: the line starts at the next one.
      {accents + "\n", {}, {last_bytes(accents, kLineTailLimit - 1)}},
      {repeated("x", kLineTailLimit) + "\n", {}, {repeated("x", kLineTailLimit)}},
      {repeated("x", kLineTailLimit + 1) + "\n", {}, {repeated("x", kLineTailLimit)}},
      // Line ends that straddle two reads, and a line that ends just as its head is dropped.
      {repeated("y", 8191) + "\r\n" + repeated("z", 8190) + "\r\nw",
       {},
       {repeated("y", 8191), repeated("z", 8190), "w"}},
      {repeated("x", 2 * kLineTailLimit - 1) + "\r\nw", {}, {repeated("x", kLineTailLimit), "w"}},
      {repeated("x", 2 * kLineTailLimit - 1) + "\r\nw",
       {.keep_endings = true},
       {repeated("x", kLineTailLimit) + "\r\n", "w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    const std::vector<std::string> lines = lines_of(c.data, c.options);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].size(), c.lines[i].size()) << i;
      EXPECT_TRUE(lines[i] == c.lines[i]) << i;  // megabytes: no dump on failure
    }
  }
}

TEST(Process, ALineBeyondTheLineLimitStopsTheRead) {
  constexpr size_t kLimit = 8191;  // a "\r" that ends the line falls at the end of the first read
  struct Case {
    std::string data;
    bool whole;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {repeated("x", kLimit) + "\r\nw", true, {repeated("x", kLimit), "w"}},
      {"a\n" + repeated("x", kLimit + 1) + "\nnot read\n", false, {"a"}},
      {"a\n" + repeated("x", kLimit) + "\r", false, {"a"}},  // the "\r" ends no line
      {"a\n" + repeated("x", 1 << 20), false, {"a"}},
      {"a\n" + repeated("x", kLimit), true, {"a", repeated("x", kLimit)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    bool whole = !c.whole;
    EXPECT_TRUE(lines_of(c.data, {.line_limit = kLimit}, &whole) == c.lines);
    EXPECT_EQ(whole, c.whole);
  }
}

TEST(Process, ConcurrentChildrenEachSeeEof) {
  // Pipes are close-on-exec: a second child must not hold the first child's pipe open.
  Child slow = Child::spawn(sh("sleep 3"));
  Child fast = Child::spawn(sh("echo fast"));
  auto fast_out = std::async(std::launch::async, [&] { return drain_pipe(fast.take_stdout_fd()); });
  ASSERT_EQ(fast_out.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(fast_out.get(), "fast\n");
  EXPECT_TRUE(fast.wait().success());
  slow.kill();
  slow.wait();
}

// The descriptors a running process holds, read from outside it (a listing from inside, or by a
// shell building a pipeline, would see the descriptors of its own reading).
std::vector<int> descriptors_of(pid_t pid) {
  std::vector<int> out;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.push_back(std::stoi(entry.path().filename().string()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Process, ChildrenGetOnlyTheirStandardStreams) {
  // Descriptors opened without close-on-exec, as libcurl opens its sockets and wake-up pair.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const UniqueFd a(pair[0]), b(pair[1]);
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in address = testing::loopback_address(0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  // cat echoes a line once it is in its read loop, when whatever the loader opened is closed
  // again: from then on, its descriptors are the ones it was started with.
  for (const Stdio errors : {Stdio::Null, Stdio::Pipe}) {
    ProcessSpec spec{"/bin/cat", {}};
    spec.stdin_mode = Stdio::Pipe;
    spec.stderr_mode = errors;
    Child child = Child::spawn(spec);
    UniqueFd input(child.take_stdin_fd());
    const UniqueFd output(child.take_stdout_fd());
    const UniqueFd error_output(errors == Stdio::Pipe ? child.take_stderr_fd() : -1);
    ASSERT_EQ(write_all(input.get(), "ready\n"), 0);
    std::string echoed;
    char c = 0;
    while (echoed != "ready\n" && read_some(output.get(), &c, 1) == 1)
      echoed += c;
    ASSERT_EQ(echoed, "ready\n");
    EXPECT_EQ(descriptors_of(child.pid()), (std::vector<int>{0, 1, 2}));
    input.reset();
    EXPECT_TRUE(child.wait().success());
  }
}

TEST(Process, TryWaitPollsWithoutBlocking) {
  Child child = Child::spawn(ProcessSpec{"/bin/sleep", {"5"}, {}, Stdio::Null, Stdio::Null});
  EXPECT_FALSE(child.try_wait().has_value());
  child.kill();
  EXPECT_EQ(child.wait().signal, 9);
  EXPECT_TRUE(child.try_wait().has_value());
}

}  // namespace
}  // namespace velkora
