#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace velkora::desktop {

// The GTK main loop as the other threads see it. Window and web-view calls are only valid on
// the loop's thread, so work from elsewhere is posted there. Created on the thread that runs
// the loop.
class MainLoop {
 public:
  MainLoop() : thread_(std::this_thread::get_id()) {}

  // Runs `task` on the main loop, later (never inline), in the order of posting.
  void post(std::function<void()> task);

  bool on_main_thread() const { return std::this_thread::get_id() == thread_; }

  // Runs `fn` on the main loop and waits for its result or its exception (inline when already
  // there).
  template <class F>
  auto on_main(F fn) -> std::invoke_result_t<F> {
    if (on_main_thread())
      return fn();
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto result = promise->get_future();
    post([promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return result.get();
  }

 private:
  std::thread::id thread_;
};

}  // namespace velkora::desktop
