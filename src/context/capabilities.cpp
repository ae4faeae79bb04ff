/*
 * Decides whether a page in a given window may call a command, using tables compiled into the
 * program. A call passes when its key is in the command table and its window label matches a
 * pattern; the two tests are independent, so each granted command holds for every granted window.
 * The spans refer to the generated arrays and copy nothing.
 */
#include "context/capabilities.h"

#include <algorithm>

#include "capability_grants.h"

namespace velkora::context {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob match with backtracking to the last "*".
  size_t p = 0;
  size_t l = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" take one more character and retries the rest: "*-a" against "x-b-a"
      // fails at "b", then matches from the second "-".
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  // Once the label is used up, only "*" can still match, as an empty run.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool CapabilityGrants::has_command(std::string_view key) const {
  // Binary search needs the generated table sorted by plain string order; an unsorted one would
  // miss keys.
  return std::binary_search(commands.begin(), commands.end(), key);
}

bool CapabilityGrants::window_granted(std::string_view window_label) const {
  return std::any_of(window_patterns.begin(), window_patterns.end(), [&](std::string_view pattern) {
    return label_matches(pattern, window_label);
  });
}

bool CapabilityGrants::allows(std::string_view key, std::string_view window_label) const {
  return has_command(key) && window_granted(window_label);
}

const CapabilityGrants& capability_grants() {
  static const CapabilityGrants grants{
      generated::kGrantedCommands, generated::kGrantedWindows, generated::kGrantedWebviews,
      generated::kFileScopeAllow,  generated::kFileScopeDeny,  generated::kShellPrograms,
  };
  return grants;
}

std::string command_refused_text(std::string_view key, std::string_view window_label) {
  return std::string(key) + " not allowed on window \"" + std::string(window_label) +
         "\": no capability grants it";
}

}  // namespace velkora::context
