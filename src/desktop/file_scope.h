#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::desktop {

// The paths the file plugin may touch. It starts from the configured patterns ("$DOWNLOAD" for
// the Downloads folder itself, "$DOWNLOAD/*" for the entries directly inside it, "…/**" for a
// whole tree) and widens for the rest of the process with what the user picks in a dialog or
// drops onto a window. Paths are compared after resolving "." and ".." and symbolic links, so a
// link inside an allowed folder does not lead out of it. Safe to use from any thread.
class FileScope {
 public:
  // Expands a "$NAME" variable of a pattern to its folder; nullopt when it is unknown.
  using Variables = std::function<std::optional<std::filesystem::path>(std::string_view)>;

  FileScope(std::span<const std::string_view> allow, std::span<const std::string_view> deny,
            const Variables& variables);

  // The file itself.
  void allow_file(const std::filesystem::path& path);
  // The folder and the entries directly inside it, or with `recursive` its whole tree.
  void allow_folder(const std::filesystem::path& path, bool recursive);

  bool allows(const std::filesystem::path& path) const;
  // Whether the scope allows `path` and, for a folder, every entry of its whole tree (links
  // are judged by where they lead, never followed into). When not, `refused` names the first
  // entry it does not allow. Throws std::filesystem::filesystem_error when a folder of the
  // tree cannot be read.
  bool allows_tree(const std::filesystem::path& path, std::filesystem::path* refused) const;

 private:
  enum class Reach { Itself, Children, Tree };
  struct Entry {
    std::filesystem::path path;
    Reach reach;
  };
  static std::optional<Entry> parse(std::string_view pattern, const Variables& variables);
  static bool covers(const Entry& entry, const std::filesystem::path& resolved);

  mutable std::mutex mutex_;
  std::vector<Entry> allowed_;
  std::vector<Entry> denied_;
};

// An absolute path with "." and ".." removed and the symbolic links of its existing part
// resolved; nullopt for a relative path.
std::optional<std::filesystem::path> resolve_scope_path(const std::filesystem::path& path);

// The text of a refusal by the file scope.
std::string forbidden_path_text(std::string_view path);

}  // namespace velkora::desktop
