/*
 * Decides whether a path may be used, by comparing resolved paths with allowed and denied entries.
 * Patterns become entries in the constructor, and the allow functions append more later. Both
 * sides go through resolve_scope_path(), so covers() can compare plain paths. The mutex guards the
 * lists but is taken after resolving, which may touch the disk.
 */
#include "desktop/file_scope.h"

#include <algorithm>

namespace velkora::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_scope_path(const fs::path& path) {
  if (path.empty() || !path.is_absolute())
    return std::nullopt;
  std::error_code ec;
  // Works for a path whose last parts do not exist yet, such as a file about to be saved.
  fs::path resolved = fs::weakly_canonical(path.lexically_normal(), ec);
  if (ec)
    return std::nullopt;
  // weakly_canonical keeps a trailing separator of a folder path; compare without it.
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
    resolved = resolved.parent_path();
  return resolved;
}

std::string forbidden_path_text(std::string_view path) {
  return "forbidden path: " + std::string(path) + " is outside the files this application may use";
}

std::optional<FileScope::Entry> FileScope::parse(std::string_view pattern,
                                                 const Variables& variables) {
  Reach reach = Reach::Itself;
  if (pattern.ends_with("/**")) {
    reach = Reach::Tree;
    pattern.remove_suffix(3);
  } else if (pattern.ends_with("/*")) {
    reach = Reach::Children;
    pattern.remove_suffix(2);
  }
  fs::path base;
  if (pattern.starts_with('$')) {
    const size_t end = std::min(pattern.find('/'), pattern.size());
    const auto folder = variables ? variables(pattern.substr(1, end - 1)) : std::nullopt;
    if (!folder)
      return std::nullopt;
    base = *folder;
    if (end < pattern.size())
      base /= fs::path(std::string(pattern.substr(end + 1)));
  } else {
    base = fs::path(std::string(pattern));
  }
  const auto resolved = resolve_scope_path(base);
  if (!resolved)
    return std::nullopt;
  return Entry{*resolved, reach};
}

FileScope::FileScope(std::span<const std::string_view> allow,
                     std::span<const std::string_view> deny, const Variables& variables) {
  for (std::string_view pattern : allow) {
    if (auto entry = parse(pattern, variables))
      allowed_.push_back(std::move(*entry));
  }
  for (std::string_view pattern : deny) {
    if (auto entry = parse(pattern, variables))
      denied_.push_back(std::move(*entry));
  }
}

void FileScope::allow_file(const fs::path& path) {
  if (auto resolved = resolve_scope_path(path)) {
    std::lock_guard lock(mutex_);
    allowed_.push_back({std::move(*resolved), Reach::Itself});
  }
}

void FileScope::allow_folder(const fs::path& path, bool recursive) {
  if (auto resolved = resolve_scope_path(path)) {
    std::lock_guard lock(mutex_);
    // Two entries, because Children does not include the folder itself. The first copies the path,
    // as the second moves it.
    allowed_.push_back({*resolved, Reach::Itself});
    allowed_.push_back({std::move(*resolved), recursive ? Reach::Tree : Reach::Children});
  }
}

bool FileScope::covers(const Entry& entry, const fs::path& resolved) {
  switch (entry.reach) {
    case Reach::Itself:
      return resolved == entry.path;
    case Reach::Children:
      // The inequality matters for the root, whose parent path is itself.
      return resolved != entry.path && resolved.parent_path() == entry.path;
    case Reach::Tree: {
      if (resolved == entry.path)
        return true;
      // Compares whole path parts, not text: from "/d", "/d/a/b" gives "a/b" and is inside, while
      // "/dx" gives "../dx" and is not.
      const auto rel = resolved.lexically_relative(entry.path);
      return !rel.empty() && *rel.begin() != "..";
    }
  }
  return false;
}

bool FileScope::allows(const fs::path& path) const {
  const auto resolved = resolve_scope_path(path);
  if (!resolved)
    return false;
  std::lock_guard lock(mutex_);
  const auto hit = [&](const Entry& e) { return covers(e, *resolved); };
  // Denied entries are checked first and are set only in the constructor, so a later pick or drop
  // cannot override them.
  if (std::any_of(denied_.begin(), denied_.end(), hit))
    return false;
  return std::any_of(allowed_.begin(), allowed_.end(), hit);
}

bool FileScope::allows_tree(const fs::path& path, fs::path* refused) const {
  const auto refuse = [&](const fs::path& entry) {
    if (refused != nullptr)
      *refused = entry;
    return false;
  };
  if (!allows(path))
    return refuse(path);
  // Uses the status of the path itself, so a link to a folder is not walked; allows() has already
  // judged its target.
  if (!fs::is_directory(fs::symlink_status(path)))
    return true;
  // The iterator does not enter linked folders by default, yet each link it meets is checked by
  // its target.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
    if (!allows(entry.path()))
      return refuse(entry.path());
  }
  return true;
}

}  // namespace velkora::desktop
