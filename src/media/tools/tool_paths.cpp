/*
 * Resolves a tool name to a path beside the executable or in the override folder, and falls back
 * to the bare name. The functions ending in _in do the work on a given folder; the others pass
 * them tools_dir().
 */
#include "media/tools/tool_paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace velkora {
namespace {

bool status_readable(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  // Where /proc is not available this sets the error code, and without an override the callers
  // then end up with bare names.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path())
    return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<std::filesystem::path> tools_dir() {
  // Only the override is remembered, including the fact that it is unset; the executable's folder
  // is worked out again on each call.
  static const std::optional<std::filesystem::path>* override_dir = [] {
    const char* value = std::getenv(kToolsDirVariable);
    if (value == nullptr || value[0] == '\0')
      return new std::optional<std::filesystem::path>();
    return new std::optional<std::filesystem::path>(value);
  }();
  if (override_dir->has_value())
    return *override_dir;
  return executable_dir();
}

std::string bundled_bin_in(const std::optional<std::filesystem::path>& folder,
                           std::string_view tool) {
  if (!folder.has_value())
    return std::string(tool);
  const std::filesystem::path candidate = *folder / tool;
  if (status_readable(candidate))
    return candidate.string();
  return std::string(tool);
}

std::string bundled_bin(std::string_view tool) {
  return bundled_bin_in(tools_dir(), tool);
}

std::string resolve_python3_in(const std::optional<std::filesystem::path>& folder) {
  if (!folder.has_value())
    return "python3";
  const std::filesystem::path sidecar = *folder / "python3";
  // For a folder /app/bin this is /app/bin/../Resources/python/bin/python3. It is only tested for
  // existence; the path returned is the sidecar's.
  const std::filesystem::path bundled = *folder / "../Resources/python/bin/python3";
  if (!status_readable(sidecar))
    return "python3";
  if (status_readable(bundled))
    return sidecar.string();
  return "python3";
}

std::string resolve_python3() {
  return resolve_python3_in(tools_dir());
}

}  // namespace velkora
