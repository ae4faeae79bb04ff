#pragma once

// Reading local folders for the workspace walks. Entries come in the order the system lists
// them; an entry's type is taken from the directory entry itself and only a link (or an entry
// of unknown type) costs a stat, through the link. Folders are opened relative to their parent,
// so a walk costs one open per folder and no path lookups from the root.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::workspace {

// What an entry is, judged through symbolic links. `Missing`: a link that leads nowhere (or
// whose target cannot be looked at).
enum class EntryKind { Folder, File, Other, Missing };

// True when `path` is a folder, through links.
bool is_folder(const std::string& path);

// A folder's identity on this machine (device and file number).
struct FolderIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// A modification time: seconds since the Unix epoch (negative before it) and nanoseconds.
struct FileTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  auto operator<=>(const FileTime&) const = default;
};

// An entry's status read through links.
struct EntryStatus {
  EntryKind kind = EntryKind::Missing;
  uint64_t size = 0;
  FileTime modified;
};

// One directory entry, valid until the next call of OpenFolder::next.
class FolderEntry {
 public:
  std::string_view name() const { return name_; }
  EntryKind kind() const;
  // Size in bytes through links; 0 when it cannot be read.
  uint64_t size() const;
  // The status through links, read once; nullopt when it cannot be read.
  std::optional<EntryStatus> status() const;
  // Deletes the entry itself (a link, never what it leads to) unless it is a folder; 0 or the
  // error number.
  int remove_file() const;

 private:
  friend class OpenFolder;
  void stat_once() const;

  std::string_view name_;  // the entry's own NUL-terminated name
  int dir_fd_ = -1;
  unsigned char type_ = 0;
  mutable bool stated_ = false;
  mutable bool stat_ok_ = false;
  mutable EntryKind stat_kind_ = EntryKind::Missing;
  mutable uint64_t stat_size_ = 0;
  mutable FileTime stat_modified_;
};

// An open folder. Copies share the one open stream, which closes with the last copy; a folder
// whose subfolders are still to be opened is kept open that way.
class OpenFolder {
 public:
  // Opens the folder at `path` (through links); nullopt with the error number in `error`.
  static std::optional<OpenFolder> open(const std::string& path, int* error = nullptr);
  // Opens the folder `name` inside this one (through links).
  std::optional<OpenFolder> open_child(const std::string& name, int* error = nullptr) const;

  FolderIdentity identity() const;

  // Moves to the next entry ("." and ".." are left out). False at the end of the folder or when
  // reading fails; read_error() then tells which (0 at the end).
  bool next(FolderEntry& entry);
  int read_error() const { return read_error_; }

  // Reads the regular file `name` of this folder whole when it holds at most `limit` bytes;
  // nullopt with the answer of read_regular_file_at in `error`.
  std::optional<std::string> read_file(const std::string& name, size_t limit, int* error) const;
  // True when `name` in this folder can be looked at through links.
  bool exists(const std::string& name) const;

 private:
  struct Stream;
  explicit OpenFolder(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  // Takes over `fd` (an open folder, or -1 with errno set by the failed open).
  static std::optional<OpenFolder> adopt(int fd, int* error);
  int fd() const;

  std::shared_ptr<Stream> stream_;
  int read_error_ = 0;
};

// A folder that the walk is inside of, with the folders it was reached through. A folder that
// is one of its own ancestors is not entered again, so that a link loop ends.
class AncestorChain {
 public:
  // Index of the new link, whose ancestors are those of `parent` (-1: none).
  int32_t add(FolderIdentity id, int32_t parent);
  bool contains(int32_t from, FolderIdentity id) const;

 private:
  struct Link {
    FolderIdentity id;
    int32_t parent;
  };
  std::vector<Link> links_;
};

}  // namespace velkora::workspace
