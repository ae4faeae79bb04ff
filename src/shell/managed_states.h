#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/unique_handle.h"
#include "shell/fair_mutex.h"

struct sqlite3;

namespace velkora {

namespace ask_velkora {
struct AskSession;  // the assistant's session (ask_velkora/session.h)
}

// The signed-in user's id.
struct AppState {
  std::mutex mutex;
  std::optional<std::string> uid;
};

// The one assistant session; waiters take the lock in arrival order. Read or change `session`
// only while holding `mutex`.
struct AskState {
  FairMutex mutex;
  std::shared_ptr<ask_velkora::AskSession> session;
};

// Closes a transcript index connection (defined with the transcript index).
void close_search_connection(sqlite3* connection) noexcept;

// The transcript index connection, opened on first use; every use holds the mutex, which is
// also what makes one connection without SQLite's own locking safe.
struct SearchDb {
  std::mutex mutex;
  UniqueHandle<sqlite3*, &close_search_connection> connection;
};

// The three managed states, registered once at start-up and alive for the whole process.
struct ManagedStates {
  AppState app;
  AskState ask;
  SearchDb search;
};

}  // namespace velkora
