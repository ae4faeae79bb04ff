#pragma once

// Commands of the routing table run in the test's own process, for what the headless harness
// cannot show: a second command (cancel_export) sent while the first still runs, the export-job
// registry, raw byte answers.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/dispatcher.h"
#include "shell/managed_states.h"

namespace velkora::testing {

// Starts `command`; the future receives its answer ("Command … not found" when unrouted).
inline std::future<Answer> start_command(AppHandle& app, const std::string& command, json args) {
  static ManagedStates states;
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> result = answer->get_future();
  if (!dispatch_command(command_table(), CommandContext{app, states}, command, std::move(args),
                        [answer](Answer a) { answer->set_value(std::move(a)); })) {
    answer->set_value(Answer::failure(command_not_found_text(command)));
  }
  return result;
}

// Runs `command` and waits for its answer; a failure "no answer within …" when none came.
inline Answer run_command(AppHandle& app, const std::string& command, json args,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::future<Answer> result = start_command(app, command, std::move(args));
  if (result.wait_for(limit) != std::future_status::ready)
    return Answer::failure("no answer within " + std::to_string(limit.count()) + " s");
  return result.get();
}

// Polls `done` until it holds or `limit` passes; answers its last value.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velkora::testing
