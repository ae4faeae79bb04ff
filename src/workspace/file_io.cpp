#include "workspace/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "common/number_text.h"

namespace velkora::workspace {
namespace {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Writes, flushes and closes an open file; 0 or the first error.
int finish_file(OwnedFd& file, std::string_view bytes) {
  int err = write_all(file.get(), bytes);
  if (err == 0 && ::fsync(file.get()) != 0)
    err = errno;
  const int close_err = file.close_checked();
  return err != 0 ? err : close_err;
}

// A hidden name beside `target` that no other writer uses. A long name is cut so that the
// sibling's name stays within the file system's limit.
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  const std::string name = target.filename().string().substr(0, 200);
  return target.parent_path() /
         ("." + name + ".part-" + int_text(::getpid()) + "-" + int_text(++counter));
}

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

int OwnedFd::close_checked() {
  const int fd = fd_;
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int read_whole_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return errno;
  struct stat status;
  if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode))
    out.reserve(static_cast<size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

int write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0)
    return errno;
  return finish_file(file, bytes);
}

int write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0)
    return errno;
  const int err = write_all(file.get(), bytes);
  const int close_err = file.close_checked();
  return err != 0 ? err : close_err;
}

void sync_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  OwnedFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0)
    (void)::fsync(dir.get());
}

int replace_file(const std::filesystem::path& target, std::string_view bytes) {
  // A file that may not be written keeps its contents, as it would with a write in place.
  if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT)
    return errno;
  const std::filesystem::path temp = temporary_sibling(target);
  OwnedFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0)
    return errno;
  int err = 0;
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
    err = errno;
  if (err == 0) {
    err = finish_file(file, bytes);
  } else {
    file.close_checked();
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
