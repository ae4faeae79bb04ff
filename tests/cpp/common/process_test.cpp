#include "common/process.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velkora {
namespace {

ProcessSpec sh(const std::string& script) {
  return ProcessSpec{"/bin/sh", {"-c", script}};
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
  EXPECT_EQ(err_lines[0].size(), 3u * 1048576u);  // every byte became U+FFFD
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

TEST(Process, TryWaitPollsWithoutBlocking) {
  Child child = Child::spawn(ProcessSpec{"/bin/sleep", {"5"}, {}, Stdio::Null, Stdio::Null});
  EXPECT_FALSE(child.try_wait().has_value());
  child.kill();
  EXPECT_EQ(child.wait().signal, 9);
  EXPECT_TRUE(child.try_wait().has_value());
}

}  // namespace
}  // namespace velkora
