#include "common/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "common/number_text.h"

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

ssize_t read_some_at(int fd, void* buffer, size_t size, uint64_t offset) noexcept {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR)
      return n;
  }
}

bool read_exact_at(int fd, uint64_t offset, char* buffer, size_t size) noexcept {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read_some_at(fd, buffer + done, size - done, offset + done);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int read_all(int fd, std::string& out) {
  return read_all_within(fd, SIZE_MAX, out);
}

int read_all_within(int fd, size_t limit, std::string& out) {
  const size_t start = out.size();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read_some(fd, buffer, sizeof buffer);
    if (n == 0)
      return 0;
    if (n < 0)
      return errno;
    if (static_cast<size_t>(n) > limit - (out.size() - start))
      return EFBIG;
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

int open_regular_file(const std::string& path, UniqueFd& out) {
  return open_regular_file_at(AT_FDCWD, path, out);
}

int open_regular_file_at(int folder_fd, const std::string& name, UniqueFd& out) {
  if (name.find('\0') != std::string::npos)
    return ENOENT;  // a path with a NUL byte names no file
  // Non-blocking, so that opening a FIFO never waits for its writer.
  int raw;
  do {
    raw = ::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd)
    return errno;
  struct stat status;
  if (::fstat(fd.get(), &status) != 0)
    return errno;
  if (!S_ISREG(status.st_mode))
    return kNotRegularFile;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0)
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  out = std::move(fd);
  return 0;
}

int read_regular_file_at(int folder_fd, const std::string& name, size_t limit, std::string& out) {
  out.clear();
  UniqueFd fd;
  if (const int err = open_regular_file_at(folder_fd, name, fd); err != 0) {
    // A folder fails as reading a folder does.
    struct stat what;
    if (err == kNotRegularFile && ::fstatat(folder_fd, name.c_str(), &what, 0) == 0 &&
        S_ISDIR(what.st_mode))
      return EISDIR;
    return err;
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0)
    return errno;
  if (static_cast<uint64_t>(status.st_size) > limit)
    return EFBIG;
  // The file may grow while it is read: the limit holds for what is read, not for its size.
  out.reserve(static_cast<size_t>(status.st_size));
  const int err = read_all_within(fd.get(), limit, out);
  if (err != 0)
    out.clear();
  return err;
}

int read_regular_file(const std::string& path, size_t limit, std::string& out) {
  return read_regular_file_at(AT_FDCWD, path, limit, out);
}

int read_up_to(int fd, size_t limit, std::string& out) {
  const size_t start = out.size();
  out.resize(start + limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = read_some(fd, out.data() + start + got, limit - got);
    if (n < 0) {
      const int err = errno;
      out.resize(start + got);
      return err;
    }
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  out.resize(start + got);
  return 0;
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

namespace {

std::string temporary_sibling_prefix(const std::filesystem::path& target) {
  return "." + target.stem().string() + ".part-";
}

// flock(), repeated while it is interrupted. 0 or an errno.
int lock_file(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creates `path` exclusively, never through a link, and takes its writer lock. A sweeper that
// came between the creation and the lock could take the lock and remove the name: then the
// file is made again. On a file system without locks the file stays unlocked, and no sweeper
// can take a lock to remove it either. 0 or an errno.
int create_pending_file(const std::filesystem::path& path, mode_t mode, UniqueFd& out) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
      return errno;
    struct stat opened;
    struct stat named;
    if (lock_file(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &opened) != 0) {
      out = std::move(fd);
      return 0;
    }
    const bool gone =
        ::lstat(path.c_str(), &named) != 0 ? errno == ENOENT : !same_file(opened, named);
    if (!gone) {
      out = std::move(fd);
      return 0;
    }
  }
}

}  // namespace

std::string unique_writer_tag() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

bool is_writer_tag(std::string_view text) {
  const size_t dash = text.find('-');
  return dash != std::string_view::npos &&
         parse_integer_text<uint64_t>(text.substr(0, dash)).has_value() &&
         parse_integer_text<uint64_t>(text.substr(dash + 1)).has_value();
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  return target.parent_path() /
         (temporary_sibling_prefix(target) + unique_writer_tag() + target.extension().string());
}

bool is_temporary_sibling_name(std::string_view name, const std::filesystem::path& target) {
  const std::string prefix = temporary_sibling_prefix(target);
  const std::string suffix = target.extension().string();
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  return is_writer_tag(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

bool remove_abandoned(const std::filesystem::path& path) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | kFlags));
  if (!fd && errno == EACCES)
    fd.reset(::open(path.c_str(), O_WRONLY | kFlags));  // a replacement of a write-only file
  struct stat opened;
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return false;
  if (lock_file(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return false;  // held by its writer, or no locks here to tell
  // The name may have been placed or replaced since it was opened: only the file whose lock
  // was taken goes.
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0 || !same_file(opened, named))
    return false;
  return ::unlink(path.c_str()) == 0;
}

void remove_abandoned_siblings(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (is_temporary_sibling_name(it->path().filename().native(), target))
      (void)remove_abandoned(it->path());
  }
}

void sync_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  const UniqueFd dir(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir)
    (void)::fsync(dir.get());
}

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
  sync_parent_folder(target);
  return 0;
}

TemporarySibling::TemporarySibling(const std::filesystem::path& target, mode_t mode)
    : TemporarySibling(target, temporary_sibling(target), mode) {}

TemporarySibling::TemporarySibling(const std::filesystem::path& target, std::filesystem::path name,
                                   mode_t mode)
    : target_(target), path_(std::move(name)) {
  error_ = create_pending_file(path_, mode, file_);
  // A second descriptor of the same open file keeps the lock once `file_` is closed (which is
  // where a deferred write error shows, before the rename).
  if (error_ == 0) {
    lock_.reset(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
    if (!lock_)
      error_ = errno;
  }
  if (error_ != 0 && file_) {
    ::unlink(path_.c_str());
    file_.reset();
  }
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
  if (placed_)
    lock_.reset();  // a file that was not placed is removed before its lock goes
  return err;
}

int TemporarySibling::place_unflushed() {
  int err = error_ != 0 ? error_ : close_checked(file_);
  if (err == 0 && ::rename(path_.c_str(), target_.c_str()) != 0)
    err = errno;
  placed_ = err == 0;
  if (placed_)
    lock_.reset();  // a file that was not placed is removed before its lock goes
  return err;
}

int write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  TemporarySibling temp(target);
  if (temp.error() != 0)
    return temp.error();
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && ::fchmod(temp.fd(), existing.st_mode & 07777) != 0)
    return errno;
  if (const int err = write_all(temp.fd(), bytes); err != 0)
    return err;
  // Flushed through the descriptor it was written with: a replaced file's permission bits may
  // not let it be opened again for reading.
  if (::fsync(temp.fd()) != 0)
    return errno;
  if (const int err = temp.place_unflushed(); err != 0)
    return err;
  sync_parent_folder(target);
  return 0;
}

}  // namespace velkora
