/*
 * Keeps tasks in one queue and gives each to a waiting worker or to a new detached thread. Workers
 * alternate between waiting and running, and end after 30 seconds without work. The queue and the
 * idle count change only under the mutex, so spawn compares figures that belong together.
 */
#include "shell/task_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "common/log.h"

namespace velkora {

struct TaskPool::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      const bool got = cv.wait_for(lock, std::chrono::seconds(30), [&] { return !queue.empty(); });
      --idle;
      if (!got)
        return;
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log_error("task", std::string("uncaught failure: ") + e.what());
      } catch (...) {
        log_error("task", "uncaught failure");
      }
      lock.lock();
    }
  }
};

TaskPool& TaskPool::shared() {
  static TaskPool* pool = [] {
    auto* p = new TaskPool();
    p->impl_ = new Impl();
    return p;
  }();
  return *pool;
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(task));
  // A notified worker stays counted as idle until it wakes, and its task stays queued. With one
  // idle worker, two quick spawns give 1 >= 1, a wake-up, then 1 < 2, a new thread.
  if (impl_->idle >= impl_->queue.size()) {
    impl_->cv.notify_one();
  } else {
    std::thread([impl = impl_] { impl->worker(); }).detach();
  }
}

}  // namespace velkora
