/*
 * Checks what the logging calls write to standard error, first from one thread while the threshold
 * changes, then from eight threads at once. Both tests capture the stream, log, and compare the
 * captured text, while a guard object puts the earlier threshold back when the test ends.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

namespace velkora {
namespace {

struct ThresholdGuard {
  LogLevel saved = log_threshold();
  ~ThresholdGuard() { set_log_threshold(saved); }
};

TEST(Log, TaggedLinesToStandardErrorAboveTheThreshold) {
  ThresholdGuard guard;
  set_log_threshold(LogLevel::Info);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log_info("encoder", "detected \u2014 x");
  log_debug("encoder", "dropped");
  log_error("", "untagged");
  log_warning("render", "two\nlines");
  set_log_threshold(LogLevel::Error);
  log_warning("render", "dropped too");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // An empty tag leaves out the brackets as well, and a line feed inside a message goes through
  // unchanged, so "lines" stands without a tag.
  EXPECT_EQ(err, "[encoder] detected \u2014 x\nuntagged\n[render] two\nlines\n");
}

TEST(Log, LinesOfManyThreadsStayWhole) {
  ThresholdGuard guard;
  set_log_threshold(LogLevel::Info);
  const std::string long_text(20000, 'x');  // longer than one atomic pipe write
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &long_text] {
      for (int i = 0; i < 20; ++i)
        log_info("t" + std::to_string(t), long_text);
    });
  }
  for (auto& thread : threads)
    thread.join();
  std::istringstream lines(::testing::internal::GetCapturedStderr());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The 5 extra bytes are the prefix, such as "[t0] ", whose tag has two characters for threads
    // 0 to 7.
    ASSERT_TRUE(line.size() == long_text.size() + 5 && line.ends_with("] " + long_text))
        << line.substr(0, 40);
  }
  EXPECT_EQ(count, 160);
}

}  // namespace
}  // namespace velkora
