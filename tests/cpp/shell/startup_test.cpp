/*
 * Checks the threads and locks that the shell starts with: the stack and the failure exit of the
 * context thread, the order in which a lock is handed on, and a task pool that must not stall. The
 * last two tests first force the hard case, a full queue or many blocked tasks, and only then let
 * go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "shell/context_thread.h"
#include "shell/fair_mutex.h"
#include "shell/task_pool.h"

namespace velkora {
namespace {

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
  // Filled in on the other thread and read after the call, which must therefore have run the
  // function by the time it returns.
  size_t stack_size = 0;
  run_on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
  });
  // 0x800000 is 8 x 1,048,576 bytes.
  EXPECT_GE(stack_size, 0x800000u);
}

TEST(ContextThreadDeathTest, FailedBuildExitsWith101) {
  // This style starts the test binary afresh for the child, which is needed where threads are
  // involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_on_context_thread([] { throw std::runtime_error("no config"); }),
              ::testing::ExitedWithCode(101),
              "generated application context.*during creation: no config");
}

TEST(FairMutex, WaitersGetTheLockInArrivalOrder) {
  FairMutex mutex;
  std::vector<int> order;
  // Held from the start, so all five threads have to queue.
  mutex.lock();
  std::vector<std::thread> threads;
  // The count includes the holder: after thread 0 arrives it is 2, after thread 4 it is 6.
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      mutex.lock();
      order.push_back(i);
      mutex.unlock();
    });
    // Each thread queues before the next one arrives.
    while (mutex.contenders() != static_cast<uint64_t>(i) + 2)
      std::this_thread::yield();
  }
  mutex.unlock();
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TaskPool, BlockingTasksDoNotStarveOthers) {
  // More blocked tasks than cores: the pool must still grow to run the releasing task.
  constexpr int kBlocked = 32;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < kBlocked; ++i) {
    // Each task waits on its own copy of the shared future.
    spawn_task([released, &finished] {
      released.wait();
      ++finished;
    });
  }
  std::promise<void> ran;
  spawn_task([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  // The tasks return nothing to wait on, so the counter is polled, with a limit that turns a hang
  // into a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished < kBlocked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished.load(), kBlocked);
}

}  // namespace
}  // namespace velkora
