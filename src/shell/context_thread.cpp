/*
 * Runs a callable on a thread whose stack size is set here and blocks the caller until it ends.
 * The thread reports failure through a struct on the caller's stack, and the caller then ends the
 * process.
 */
#include "shell/context_thread.h"

#include <pthread.h>
#include <string.h>

#include <cstdlib>
#include <exception>

#include "common/log.h"

namespace velkora {
namespace {

struct ThreadArgs {
  const std::function<void()>* build;
  std::string failure;
  bool failed = false;
};

void* context_thread_main(void* raw) {
  auto* args = static_cast<ThreadArgs*>(raw);
  // Linux allows 15 characters plus the terminator for a thread name; this one uses all 15.
  pthread_setname_np(pthread_self(), "gen-app-context");
  // An exception leaving the thread's start function would terminate the process before the
  // failure could be logged.
  try {
    (*args->build)();
  } catch (const std::exception& e) {
    args->failed = true;
    args->failure = e.what();
  } catch (...) {
    args->failed = true;
    args->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

void run_on_context_thread(const std::function<void()>& build) {
  ThreadArgs args{&build, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x800000);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    char buf[256];
    log_error("", std::string("unable to create thread with 8MiB stack: ") +
                      strerror_r(rc, buf, sizeof buf));
    std::abort();
  }
  // The join keeps args alive while the thread uses it, and makes its writes visible here without
  // a lock.
  pthread_join(thread, nullptr);
  if (args.failed) {
    log_error(
        "", "failed to create the generated application context during creation: " + args.failure);
    std::_Exit(101);
  }
}

}  // namespace velkora
