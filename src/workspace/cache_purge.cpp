#include "workspace/cache_purge.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <unordered_set>

#include "common/utf8.h"
#include "media/probe/cache_keys.h"
#include "shell/command_routes.h"
#include "workspace/folder_reader.h"

namespace velkora::workspace {
namespace {

namespace fs = std::filesystem;

// The cache folder, or nullopt when the application data folder is unknown: then there is
// nothing of ours to remove, which is no failure either.
std::optional<fs::path> cache_folder(const AppHandle& app, const char* name) {
  try {
    const fs::path data_dir = app.app_data_dir();
    if (data_dir.empty())
      return std::nullopt;
    return data_dir / name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void remove_counted(const FolderEntry& entry, uint64_t size, CachePurgeResult& result) {
  if (entry.remove_file() == 0) {
    ++result.files_removed;
    result.bytes_freed += size;
  }
}

}  // namespace

CachePurgeResult purge_cache_for_files(const AppHandle& app,
                                       const std::vector<std::string>& paths) {
  CachePurgeResult result;
  const auto frag = cache_folder(app, kFragCacheFolder);
  const auto probe = cache_folder(app, kProbeCacheFolder);
  if (!frag || !probe)
    return result;
  std::unordered_set<std::string> keys;
  for (const std::string& path : paths) {
    std::optional<std::string> key = file_identity_key(path);
    if (!key || !keys.insert(*key).second)
      continue;
    const fs::path fragment = *frag / (*key + ".mp4");
    struct stat status;
    if (::stat(fragment.c_str(), &status) == 0 && ::unlink(fragment.c_str()) == 0) {
      ++result.files_removed;
      result.bytes_freed += static_cast<uint64_t>(status.st_size);
    }
  }
  if (keys.empty())
    return result;
  auto folder = OpenFolder::open(probe->native());
  if (!folder)
    return result;
  // A probe answer is "<key>.<kind>.json". Keys hold no dot, so a name belongs to a key exactly
  // when its text before the first dot is that key: the dot keeps a key that merely begins with
  // another from matching it. One pass over the folder serves every source file.
  FolderEntry entry;
  while (folder->next(entry)) {
    const std::string_view name = entry.name();
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos || !keys.contains(std::string(name.substr(0, dot))) ||
        !utf8_valid(name))
      continue;
    if (const auto status = entry.status())
      remove_counted(entry, status->size, result);
  }
  return result;
}

CachePurgeResult purge_cache_older_than(const AppHandle& app, uint32_t days) {
  CachePurgeResult result;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // 2^32 days of seconds fit in 64 bits many times over, so the cutoff is always representable.
  const FileTime cutoff{static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(days) * 86400,
                        static_cast<uint32_t>(now.tv_nsec)};
  for (const char* name : {kFragCacheFolder, kProbeCacheFolder}) {
    const auto dir = cache_folder(app, name);
    if (!dir)
      return result;
    auto folder = OpenFolder::open(dir->native());
    if (!folder)
      continue;
    FolderEntry entry;
    while (folder->next(entry)) {
      const auto status = entry.status();
      if (status && status->kind == EntryKind::File && status->modified < cutoff)
        remove_counted(entry, status->size, result);
    }
  }
  return result;
}

ordered_json to_json(const CachePurgeResult& result) {
  return ordered_json{{"files_removed", result.files_removed}, {"bytes_freed", result.bytes_freed}};
}

}  // namespace velkora::workspace

namespace velkora {

void register_cache_purge_commands(CommandTable& table) {
  using namespace workspace;
  table.add("purge_cache_for_files", CommandKind::Sync, [](const Args& args, CommandContext& ctx) {
    const auto paths = args.get<std::vector<std::string>>("paths");
    return Answer::of(to_json(purge_cache_for_files(ctx.app, paths)));
  });
  table.add("purge_cache_older_than", CommandKind::Sync, [](const Args& args, CommandContext& ctx) {
    const auto days = args.get<uint32_t>("days");
    return Answer::of(to_json(purge_cache_older_than(ctx.app, days)));
  });
}

}  // namespace velkora
