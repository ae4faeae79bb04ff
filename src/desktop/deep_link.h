#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::desktop {

// The scheme of a URL ("com.example.app" of "com.example.app://callback?code=1"), or an empty
// view when the text does not begin with a valid scheme and ":".
std::string_view url_scheme(std::string_view url);

// The URLs among `urls` whose scheme is one of `schemes` (schemes compare without regard to
// case), in their order.
std::vector<std::string> accepted_deep_links(std::span<const std::string_view> schemes,
                                             std::span<const std::string> urls);

// The program arguments that are URLs (a start by the system for a link); options are not.
std::vector<std::string> url_arguments(std::span<const std::string> args);

}  // namespace velkora::desktop
