#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "shell/dispatcher.h"

namespace velkora::testing {

// Runs one command of the routing table in this process and waits for its answer, on whichever
// thread the dispatcher runs it. A command that is not routed, or does not answer within
// `limit`, gives a failure answer saying so.
inline Answer call_command(AppHandle& app, const std::string& command, Payload args,
                           std::chrono::seconds limit = std::chrono::seconds(60),
                           const CommandTable& table = command_table()) {
  static ManagedStates states;
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> result = answer->get_future();
  if (!dispatch_command(table, CommandContext{app, states}, command, std::move(args),
                        [answer](Answer a) { answer->set_value(std::move(a)); })) {
    return Answer::failure(command_not_found_text(command));
  }
  if (result.wait_for(limit) != std::future_status::ready)
    return Answer::failure("no answer within the limit");
  return result.get();
}

}  // namespace velkora::testing
