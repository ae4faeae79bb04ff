#pragma once

#include <stdexcept>
#include <string>

namespace velkora {

// A command's failure: what() is the exact text the page receives.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace velkora
