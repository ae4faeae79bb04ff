/*
 * Recognises links by the scheme before their first colon: one function picks URLs out of program
 * arguments, another keeps the URLs of the given schemes, and both copy the text unchanged and in
 * order.
 */
#include "desktop/deep_link.h"

#include <algorithm>

#include "common/text_codec.h"

namespace velkora::desktop {
namespace {

// Plain comparisons keep the answer independent of the locale and defined for negative char
// values.
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string_view url_scheme(std::string_view url) {
  if (url.empty() || !ascii_alpha(url[0]))
    return {};
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':')
      return url.substr(0, i);
    // Gives up at the first character a scheme cannot hold, so "my file:x" fails at the space
    // before its colon is reached.
    if (!ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return {};
  }
  return {};
}

std::vector<std::string> accepted_deep_links(std::span<const std::string_view> schemes,
                                             std::span<const std::string> urls) {
  std::vector<std::string> out;
  for (const std::string& url : urls) {
    const std::string_view scheme = url_scheme(url);
    if (!scheme.empty() && std::any_of(schemes.begin(), schemes.end(), [&](std::string_view s) {
          return ascii_iequals(s, scheme);
        })) {
      out.push_back(url);
    }
  }
  return out;
}

std::vector<std::string> url_arguments(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    if (!url_scheme(arg).empty())
      out.push_back(arg);
  }
  return out;
}

}  // namespace velkora::desktop
