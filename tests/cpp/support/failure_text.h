#pragma once

#include <string>

#include "common/command_error.h"

namespace velkora::testing {

// The failure text `call` throws as a CommandError, or "" when it succeeds.
template <class F>
std::string failure_of(F&& call) {
  try {
    call();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

}  // namespace velkora::testing
