#include "workspace/file_reveal.h"

#include <filesystem>

#include "common/command_error.h"
#include "common/process.h"
#include "common/utf8.h"
#include "shell/command_routes.h"

namespace velkora::workspace {
namespace {

namespace fs = std::filesystem;

// The path as the file manager should see it: absolute, without "." and ".." steps and without
// a trailing slash.
fs::path clean_absolute(const std::string& path) {
  std::string text = fs::absolute(path).lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/'))
    text.pop_back();
  return text;
}

}  // namespace

void reveal_in_finder(const std::string& path) {
  if (trim_unicode_whitespace(path).empty())
    throw CommandError("Empty path");
  if (path.find('\0') != std::string::npos)
    throw CommandError("open -R failed: nul byte found in provided data");
  fs::path item;
  try {
    item = clean_absolute(path);
  } catch (const fs::filesystem_error& e) {
    throw CommandError("open -R failed: " + os_error_text(e.code().value()));
  }
  if (file_manager_bus::show_item(file_manager_bus::file_uri(item.native())))
    return;
  // No file manager on the bus: open the folder that holds the item, never the item itself.
  // Both arguments are fixed or begin with "file://", so nothing can pass for an option.
  const fs::path folder = item.has_parent_path() ? item.parent_path() : item;
  ProcessSpec spec{"gio", {"open", file_manager_bus::file_uri(folder.native())}, {}};
  spec.stdout_mode = Stdio::Null;  // standard output may carry a protocol (the harness's lines)
  spec.stderr_mode = Stdio::Inherit;
  try {
    // Not waited for: the handle leaves the opener running and reaps it when it ends.
    (void)Child::spawn(spec);
  } catch (const SpawnError& e) {
    throw CommandError(std::string("open -R failed: ") + e.what());
  }
}

}  // namespace velkora::workspace

namespace velkora {

void register_reveal_commands(CommandTable& table) {
  table.add("reveal_in_finder", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const auto path = args.get<std::string>("path");
    workspace::reveal_in_finder(path);
    return Answer::null();
  });
}

}  // namespace velkora
