#include "workspace/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fd_io.h"

namespace velkora::workspace {
namespace {

// Writes, flushes and closes an open file; 0 or the first error.
int finish_file(UniqueFd& file, std::string_view bytes) {
  int err = write_all(file.get(), bytes);
  if (err == 0 && ::fsync(file.get()) != 0)
    err = errno;
  const int close_err = close_checked(file);
  return err != 0 ? err : close_err;
}

}  // namespace

int write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file)
    return errno;
  return finish_file(file, bytes);
}

int write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file)
    return errno;
  const int err = write_all(file.get(), bytes);
  const int close_err = close_checked(file);
  return err != 0 ? err : close_err;
}

void sync_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir)
    (void)::fsync(dir.get());
}

int replace_file(const std::filesystem::path& target, std::string_view bytes) {
  // A file that may not be written keeps its contents, as it would with a write in place.
  if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT)
    return errno;
  const std::filesystem::path temp = temporary_sibling(target);
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file)
    return errno;
  int err = 0;
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
    err = errno;
  if (err == 0) {
    err = finish_file(file, bytes);
  } else {
    close_checked(file);
  }
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
    err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  sync_parent_folder(target);
  return 0;
}

}  // namespace velkora::workspace
