#pragma once

#include <functional>
#include <string>

namespace velkora {

// Runs `build` on a new thread with an 8 MiB stack and waits for it. When the thread cannot
// be created the process stops with "unable to create thread with 8MiB stack: {reason}"; when
// `build` throws, one line goes to standard error and the process exits with status 101.
void run_on_context_thread(const std::function<void()>& build);

}  // namespace velkora
