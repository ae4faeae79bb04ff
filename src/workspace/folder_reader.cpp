/*
 * Lists folders through one shared directory stream and looks at entries relative to its
 * descriptor. Each step of the listing refills the caller's entry with a borrowed name and
 * descriptor, so an entry is usable only until the next step and while the folder stays open.
 * Status is fetched on first need and then kept in the entry. A separate chain of parent indexes
 * lets a walk recognise a folder it is already inside.
 */
#include "workspace/folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"

namespace velkora::workspace {
namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode))
    return EntryKind::Folder;
  if (S_ISREG(mode))
    return EntryKind::File;
  return EntryKind::Other;
}

int open_folder_at(int dir_fd, const char* path) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct OpenFolder::Stream {
  DIR* dir = nullptr;
  explicit Stream(DIR* d) : dir(d) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { ::closedir(dir); }
};

void FolderEntry::stat_once() const {
  if (stated_)
    return;
  // Set before the call, so a failed lookup is remembered as well and not tried again.
  stated_ = true;
  struct stat st;
  if (::fstatat(dir_fd_, name_.data(), &st, 0) != 0)
    return;
  stat_ok_ = true;
  stat_kind_ = kind_of_mode(st.st_mode);
  stat_size_ = static_cast<uint64_t>(st.st_size);
  stat_modified_ = {static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

EntryKind FolderEntry::kind() const {
  switch (type_) {
    case DT_DIR:
      return EntryKind::Folder;
    case DT_REG:
      return EntryKind::File;
    // A link's own type says nothing of its target, and some file systems report no type; both
    // need the stat.
    case DT_LNK:
    case DT_UNKNOWN:
      stat_once();
      return stat_ok_ ? stat_kind_ : EntryKind::Missing;
    default:
      return EntryKind::Other;
  }
}

uint64_t FolderEntry::size() const {
  stat_once();
  return stat_ok_ ? stat_size_ : 0;
}

std::optional<EntryStatus> FolderEntry::status() const {
  stat_once();
  if (!stat_ok_)
    return std::nullopt;
  return EntryStatus{stat_kind_, stat_size_, stat_modified_};
}

int FolderEntry::remove_file() const {
  return ::unlinkat(dir_fd_, name_.data(), 0) == 0 ? 0 : errno;
}

std::optional<OpenFolder> OpenFolder::adopt(int fd, int* error) {
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno. Once fdopendir succeeds the stream owns the
    // descriptor, and closedir closes it.
    const int err = errno;
    if (fd >= 0)
      ::close(fd);
    if (error != nullptr)
      *error = err;
    return std::nullopt;
  }
  return OpenFolder(std::make_shared<Stream>(dir));
}

std::optional<OpenFolder> OpenFolder::open(const std::string& path, int* error) {
  return adopt(open_folder_at(AT_FDCWD, path.c_str()), error);
}

std::optional<OpenFolder> OpenFolder::open_child(const std::string& name, int* error) const {
  return adopt(open_folder_at(fd(), name.c_str()), error);
}

int OpenFolder::fd() const {
  return ::dirfd(stream_->dir);
}

FolderIdentity OpenFolder::identity() const {
  struct stat st;
  if (::fstat(fd(), &st) != 0)
    return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool OpenFolder::next(FolderEntry& entry) {
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* d = ::readdir(stream_->dir);
    if (d == nullptr) {
      read_error_ = errno;
      return false;
    }
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
      continue;
    // Drops the status cached for the previous entry, which would otherwise be answered for this
    // one.
    entry = FolderEntry();
    entry.name_ = name;
    entry.dir_fd_ = fd();
    entry.type_ = d->d_type;
    return true;
  }
}

std::optional<std::string> OpenFolder::read_file(const std::string& name, size_t limit,
                                                 int* error) const {
  std::string out;
  if (const int err = read_regular_file_at(fd(), name, limit, out); err != 0) {
    *error = err;
    return std::nullopt;
  }
  return out;
}

bool OpenFolder::exists(const std::string& name) const {
  struct stat st;
  return ::fstatat(fd(), name.c_str(), &st, 0) == 0;
}

// Links are only appended, so indexes stay valid and siblings can share a parent. A root added
// with parent -1 gets 0, and its first child, added with parent 0, gets 1; a search from 1 visits
// 1, then 0, and stops at -1.
int32_t AncestorChain::add(FolderIdentity id, int32_t parent) {
  links_.push_back({id, parent});
  return static_cast<int32_t>(links_.size() - 1);
}

bool AncestorChain::contains(int32_t from, FolderIdentity id) const {
  for (int32_t i = from; i >= 0; i = links_[static_cast<size_t>(i)].parent) {
    if (links_[static_cast<size_t>(i)].id == id)
      return true;
  }
  return false;
}

}  // namespace velkora::workspace
