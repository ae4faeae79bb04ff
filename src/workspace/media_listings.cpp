/*
 * Finds video files in local folders in three ways and hands the lists to the page as JSON. The
 * tree walk keeps its own stack of pending folders and a set of the identities already read, while
 * the two flat lists share one helper that filters and sorts a single folder's entries. Subfolders
 * are opened by name through their open parent, and the joined paths serve as output. Failing to
 * open the requested folder throws CommandError, but a subfolder that will not open is passed
 * over.
 */
#include "workspace/media_listings.h"

#include <algorithm>
#include <unordered_set>

#include "common/command_error.h"
#include "common/path_names.h"
#include "common/process.h"
#include "common/utf8.h"
#include "shell/command_routes.h"
#include "workspace/folder_reader.h"

namespace velkora::workspace {
namespace {

// A folder still to be read, with the open parent it is opened from; the top folder comes
// already open, without a name.
struct PendingFolder {
  std::string path;
  std::optional<OpenFolder> parent;
  std::string name;
};

// Mixes both halves of the identity, since an inode number is unique only within its device. The
// multiplier is odd, so different inodes give different products in 64 bits before the device is
// mixed in.
struct IdentityHash {
  size_t operator()(const FolderIdentity& id) const noexcept {
    return std::hash<uint64_t>()(id.inode * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};

// `command_text` goes straight before the path, so it has to bring its own trailing space:
// "read_dir " and "/a" give "read_dir /a: " and the system's error text.
OpenFolder open_listed_folder(const std::string& path, const char* command_text) {
  int err = 0;
  auto folder = OpenFolder::open(path, &err);
  if (!folder)
    throw CommandError(std::string(command_text) + path + ": " + os_error_text(err));
  return std::move(*folder);
}

// The regular files directly in `folder` (through links) with one of the extensions and a
// valid UTF-8 name, as full paths sorted byte-wise.
std::vector<std::string> videos_in(OpenFolder& folder, const std::string& path,
                                   std::initializer_list<std::string_view> extensions) {
  std::vector<std::string> out;
  FolderEntry entry;
  while (folder.next(entry)) {
    const std::string_view name = entry.name();
    if (has_extension_in(name, extensions) && utf8_valid(name) && entry.kind() == EntryKind::File) {
      out.push_back(join_path(path, name));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<MediaFileEntry> list_media_files(const std::string& folder) {
  if (!is_folder(folder))
    throw CommandError("Not a folder: " + folder);
  std::vector<MediaFileEntry> out;
  // Links may reach one folder along many paths (twice per level makes them double at every
  // level): each folder is read once, through the first path that reaches it, which also ends
  // every loop.
  std::unordered_set<FolderIdentity, IdentityHash> walked;
  // Last in, first out: if the top folder lists a and then b, b is read before a. Files with equal
  // names keep this order in the result.
  std::vector<PendingFolder> stack;
  stack.push_back({folder, open_listed_folder(folder, "read_dir "), {}});
  while (!stack.empty()) {
    PendingFolder item = std::move(stack.back());
    stack.pop_back();
    // An empty name marks the top folder, whose `parent` is the folder itself, already open. Any
    // other item is opened by name from its parent.
    auto open = item.name.empty() ? std::move(item.parent) : item.parent->open_child(item.name);
    item.parent.reset();
    // The identity is recorded when a folder is taken off the stack, not when it is pushed, so a
    // folder pushed twice is read through whichever path comes off first.
    if (!open || !walked.insert(open->identity()).second)
      continue;
    FolderEntry entry;
    while (open->next(entry)) {
      const std::string_view name = entry.name();
      switch (entry.kind()) {
        case EntryKind::Folder:
          // Folders whose names begin with a dot are walked too; only files are left out for that.
          // The path stays in raw bytes here, and lossy decoding is applied only to the output.
          stack.push_back({join_path(item.path, name), open, std::string(name)});
          break;
        case EntryKind::File:
          if (!name.starts_with('.') && has_extension_in(name, {"mp4", "mov", "mxf", "m4v"}))
            out.push_back({utf8_lossy(name), utf8_lossy(join_path(item.path, name))});
          break;
        case EntryKind::Missing:
        case EntryKind::Other:  // a FIFO, socket or device is no media file, whatever its name
          break;
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const MediaFileEntry& a, const MediaFileEntry& b) {
    return a.name < b.name;
  });
  return out;
}

std::vector<std::string> list_dir_videos(const std::string& dir) {
  OpenFolder folder = open_listed_folder(dir, "read_dir ");
  return videos_in(folder, dir, {"webm", "mp4", "mov", "m4v"});
}

std::vector<CameraFolder> list_camera_folders(const std::string& parent) {
  OpenFolder folder = open_listed_folder(parent, "read_dir ");
  std::vector<CameraFolder> out;
  FolderEntry entry;
  while (folder.next(entry)) {
    const std::string_view name = entry.name();
    if (!utf8_valid(name) || entry.kind() != EntryKind::Folder)
      continue;
    // A subfolder that cannot be opened is left out, so one unreadable camera does not fail the
    // whole list.
    auto camera = folder.open_child(std::string(name));
    if (!camera)
      continue;
    const std::string path = join_path(parent, name);
    auto files = videos_in(*camera, path, {"mp4", "mov", "m4v", "webm"});
    if (!files.empty())
      out.push_back({std::string(name), std::move(files)});
  }
  // Names within one folder differ, so an unstable sort still gives one fixed order.
  std::sort(out.begin(), out.end(),
            [](const CameraFolder& a, const CameraFolder& b) { return a.name < b.name; });
  return out;
}

ordered_json to_json(const MediaFileEntry& entry) {
  ordered_json out;
  out["name"] = entry.name;
  out["path"] = entry.path;
  return out;
}

ordered_json to_json(const CameraFolder& folder) {
  ordered_json out;
  out["name"] = folder.name;
  out["files"] = folder.files;
  return out;
}

}  // namespace velkora::workspace

namespace velkora {

void register_media_listing_commands(CommandTable& table) {
  using namespace workspace;
  table.add("list_media_files", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const auto folder = args.get<std::string>("folder");
    // Starts as an array so that an empty result reaches the page as [] and not as null.
    ordered_json out = ordered_json::array();
    for (const auto& entry : list_media_files(folder))
      out.push_back(to_json(entry));
    return Answer::of(out);
  });
  table.add("list_dir_videos", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const auto dir = args.get<std::string>("dir");
    return Answer::of(ordered_json(list_dir_videos(dir)));
  });
  table.add("list_camera_folders", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const auto parent = args.get<std::string>("parent");
    ordered_json out = ordered_json::array();
    for (const auto& folder : list_camera_folders(parent))
      out.push_back(to_json(folder));
    return Answer::of(out);
  });
}

}  // namespace velkora
