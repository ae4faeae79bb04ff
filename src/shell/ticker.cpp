/*
 * Repeats a job on one pool task that shares its state with the handle, so the loop can outlast
 * the handle. Stopping sets the flag under the mutex and wakes the wait; the loop checks the flag
 * before each run and while it waits.
 */
#include "shell/ticker.h"

#include <condition_variable>
#include <mutex>

#include "shell/task_pool.h"

namespace velkora {

struct Ticker::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
};

Ticker Ticker::start(std::chrono::milliseconds period, std::function<void()> job) {
  Ticker ticker;
  ticker.state_ = std::make_shared<State>();
  spawn_task([state = ticker.state_, period, job = std::move(job)] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->stopped)
          return;
      }
      try {
        job();
      } catch (...) {
        // The outcome of a run does not matter to the ticker.
      }
      // Counted from the previous due time, not from the job's end, so runs don't drift. With a 1
      // s period, a 300 ms job waits 700 ms; after a 2.5 s job the next runs follow at once until
      // caught up.
      next += period;
      std::unique_lock lock(state->mutex);
      if (state->cv.wait_until(lock, next, [&] { return state->stopped; }))
        return;
    }
  });
  return ticker;
}

Ticker& Ticker::operator=(Ticker&& other) noexcept {
  if (this != &other) {
    // Without this, the loop already held would run on with no handle left to end it.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Ticker::stop() {
  if (!state_)
    return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->cv.notify_all();
  state_.reset();
}

}  // namespace velkora
