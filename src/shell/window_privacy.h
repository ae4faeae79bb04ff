#pragma once

#include <string_view>

namespace velkora {

// The labels of the windows that the privacy commands use.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kBlackoutShield = "blackout-shield";

}  // namespace velkora
