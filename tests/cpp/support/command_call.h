#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "shell/dispatcher.h"

namespace velkora::testing {

// Managed states shared by every call of the test program that names none.
inline ManagedStates& shared_test_states() {
  static ManagedStates states;
  return states;
}

// Starts one command of the routing table in this process, on whichever thread the dispatcher
// runs it; the future receives its answer (a failure saying so for a command that is not
// routed). For sending a second command, such as cancel_export, while the first still runs.
inline std::future<Answer> start_command(AppHandle& app, ManagedStates& states,
                                         const std::string& command, Payload args,
                                         const CommandTable& table = command_table()) {
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> result = answer->get_future();
  if (!dispatch_command(table, CommandContext{app, states}, command, std::move(args),
                        [answer](Answer a) { answer->set_value(std::move(a)); })) {
    answer->set_value(Answer::failure(command_not_found_text(command)));
  }
  return result;
}

inline std::future<Answer> start_command(AppHandle& app, const std::string& command, Payload args,
                                         const CommandTable& table = command_table()) {
  return start_command(app, shared_test_states(), command, std::move(args), table);
}

// Runs one command, with the given managed states, and waits for its answer. A command that is
// not routed, or does not answer within `limit`, gives a failure answer saying so.
inline Answer call_command(AppHandle& app, ManagedStates& states, const std::string& command,
                           Payload args, std::chrono::seconds limit = std::chrono::seconds(60),
                           const CommandTable& table = command_table()) {
  std::future<Answer> result = start_command(app, states, command, std::move(args), table);
  if (result.wait_for(limit) != std::future_status::ready)
    return Answer::failure("no answer within the limit");
  return result.get();
}

// Runs one command and waits for its answer. A command that is not routed, or does not answer
// within `limit`, gives a failure answer saying so.
inline Answer call_command(AppHandle& app, const std::string& command, Payload args,
                           std::chrono::seconds limit = std::chrono::seconds(60),
                           const CommandTable& table = command_table()) {
  return call_command(app, shared_test_states(), command, std::move(args), limit, table);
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
