#pragma once

#include <functional>

namespace velkora {

// Runs asynchronous commands and their helper tasks. The pool grows whenever every thread is
// busy, so a task may block (on a child, a socket or a lock) without starving the others; idle
// threads retire after a while. Created on first use and never destroyed.
class TaskPool {
 public:
  static TaskPool& shared();
  void spawn(std::function<void()> task);

 private:
  TaskPool() = default;
  struct Impl;
  Impl* impl_ = nullptr;
};

// Shorthand for TaskPool::shared().spawn(task).
inline void spawn_task(std::function<void()> task) {
  TaskPool::shared().spawn(std::move(task));
}

}  // namespace velkora
