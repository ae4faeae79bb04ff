#include "shell/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velkora {
namespace {

// Counts the runs of a ticker's job and lets a test wait for a number of them.
struct RunCounter {
  std::mutex mutex;
  std::condition_variable cv;
  int runs = 0;

  void run() {
    std::lock_guard lock(mutex);
    ++runs;
    cv.notify_all();
  }
  bool wait_for_runs(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= n; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return runs;
  }
};

TEST(Ticker, FirstRunAtOnceThenOnePerPeriod) {
  auto counter = std::make_shared<RunCounter>();
  // With a period of an hour, only the immediate first run can happen during the test.
  Ticker slow = Ticker::start(std::chrono::hours(1), [counter] { counter->run(); });
  ASSERT_TRUE(counter->wait_for_runs(1));
  slow.stop();
  EXPECT_EQ(counter->count(), 1);

  auto fast_counter = std::make_shared<RunCounter>();
  Ticker fast = Ticker::start(std::chrono::milliseconds(5), [fast_counter] {
    fast_counter->run();
    throw std::runtime_error("a failing run does not stop the ticker");
  });
  EXPECT_TRUE(fast_counter->wait_for_runs(3));
}

TEST(Ticker, StoppedByStopReplacementOrDestruction) {
  auto counter = std::make_shared<RunCounter>();
  auto job = [counter] { counter->run(); };
  {
    Ticker a = Ticker::start(std::chrono::milliseconds(2), job);
    Ticker b = Ticker::start(std::chrono::milliseconds(2), job);
    ASSERT_TRUE(counter->wait_for_runs(4));
    a = std::move(b);  // the ticker that `a` held stops here
  }                    // and the one moved into it when `a` goes away
  const int at_stop = counter->count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A run that was already under way when its ticker stopped may still finish.
  EXPECT_LE(counter->count(), at_stop + 2);
}

}  // namespace
}  // namespace velkora
