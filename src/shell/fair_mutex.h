#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velkora {

// A mutex that hands the lock to waiters in the order in which they asked for it.
class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(guard, [&] { return serving_ == ticket; });
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    ++serving_;
    cv_.notify_all();
  }
  // How many threads hold the lock or wait for it: for diagnostics and tests.
  uint64_t contenders() {
    std::lock_guard guard(mutex_);
    return next_ticket_ - serving_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace velkora
