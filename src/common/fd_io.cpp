#include "common/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace velkora {

namespace detail {
void close_fd_quietly(int fd) noexcept {
  ::close(fd);
}
}  // namespace detail

int close_checked(UniqueFd& fd) noexcept {
  if (!fd)
    return 0;
  if (::close(fd.release()) != 0 && errno != EINTR)
    return errno;
  return 0;
}

ssize_t read_some(int fd, void* buffer, size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR)
      return n;
  }
}

int read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read_some(fd, buffer, sizeof buffer);
    if (n == 0)
      return 0;
    if (n < 0)
      return errno;
    out.append(buffer, static_cast<size_t>(n));
  }
}

int read_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return errno;
  return read_all(fd.get(), out);
}

int write_all(int fd, std::string_view bytes) noexcept {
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

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  const std::string name = "." + target.stem().string() + ".part-" + std::to_string(::getpid()) +
                           "-" + std::to_string(++counter) + target.extension().string();
  return target.parent_path() / name;
}

namespace {

// The folder's entry for a renamed file reaches the disk only with the folder itself. Some file
// systems cannot flush a folder; the file is in place either way, so that is no failure.
void sync_folder_of(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  const UniqueFd dir(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir)
    (void)::fsync(dir.get());
}

}  // namespace

int rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target) {
  {
    UniqueFd file(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
      return errno;
    if (::fsync(file.get()) != 0)
      return errno;
    if (const int err = close_checked(file); err != 0)
      return err;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return errno;
  sync_folder_of(target);
  return 0;
}

TemporarySibling::TemporarySibling(const std::filesystem::path& target, mode_t mode)
    : target_(target), path_(temporary_sibling(target)) {
  file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file_)
    error_ = errno;
}

TemporarySibling::~TemporarySibling() {
  if (error_ == 0 && !placed_)
    ::unlink(path_.c_str());
}

int TemporarySibling::place() {
  int err = error_ != 0 ? error_ : close_checked(file_);
  if (err == 0)
    err = rename_into_place(path_, target_);
  placed_ = err == 0;
  return err;
}

int write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = temporary_sibling(target);
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file)
    return errno;
  int err = 0;
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
    err = errno;
  if (err == 0)
    err = write_all(file.get(), bytes);
  if (err == 0 && ::fsync(file.get()) != 0)
    err = errno;
  if (const int close_err = close_checked(file); err == 0)
    err = close_err;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
    err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  sync_folder_of(target);
  return 0;
}

}  // namespace velkora
