#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkora::context {

// What the framework lets each window's page call besides the core's own commands: the command
// keys ("plugin:<namespace>|<command>"), the window labels that may call them, the file scope
// of the file plugin and the programs the shell may run. Compiled in; never changed at run
// time.
struct CapabilityGrants {
  std::span<const std::string_view> commands;  // sorted
  std::span<const std::string_view> window_patterns;
  std::span<const std::string_view> webview_patterns;
  std::span<const std::string_view> file_scope_allow;  // "$DOWNLOAD", "$DOWNLOAD/*", …
  std::span<const std::string_view> file_scope_deny;
  std::span<const std::string_view> shell_programs;

  // True when `key` names a command of the table.
  bool has_command(std::string_view key) const;
  // True when the window's label matches one of the grants' window patterns.
  bool window_granted(std::string_view window_label) const;
  // True when a page in the window `window_label` may call `key`.
  bool allows(std::string_view key, std::string_view window_label) const;
};

// The grants compiled into the program.
const CapabilityGrants& capability_grants();

// Matches a label against a glob pattern: "*" stands for any run of characters, "?" for one.
bool label_matches(std::string_view pattern, std::string_view label);

// The one text of a refused framework request.
std::string command_refused_text(std::string_view key, std::string_view window_label);

}  // namespace velkora::context
