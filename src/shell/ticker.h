#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace velkora {

// Runs a job over and over on a task of the shared pool: the first run at once, then one run
// per period, until the handle is stopped or destroyed. Stopping never waits for a run that
// is in progress; it only keeps the next one from starting.
class Ticker {
 public:
  Ticker() = default;
  static Ticker start(std::chrono::milliseconds period, std::function<void()> job);

  Ticker(Ticker&& other) noexcept = default;
  Ticker& operator=(Ticker&& other) noexcept;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { stop(); }

  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velkora
