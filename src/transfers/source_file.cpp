/*
 * Opens a local file and reads it with pread at offsets the caller gives, so no shared file
 * position is involved, and reports failed system calls as SourceFileError.
 */
#include "transfers/source_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "common/process.h"

namespace velkora {

namespace {

// Reads errno, so it must be called straight after the failed call, before anything else can
// change it.
[[noreturn]] void throw_os_error() {
  throw SourceFileError(os_error_text(errno));
}

}  // namespace

SourceFile::SourceFile(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw_os_error();
  fd_.reset(fd);
}

uint64_t SourceFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0)
    throw_os_error();
  return static_cast<uint64_t>(st.st_size);
}

size_t SourceFile::read_at(uint64_t offset, char* out, size_t size) const {
  // A larger offset would turn negative in the cast to off_t below.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return 0;  // no file reaches that far
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), out, size, static_cast<off_t>(offset));
    if (n >= 0)
      return static_cast<size_t>(n);
    if (errno != EINTR)
      throw_os_error();
  }
}

size_t SourceFile::read_full_at(uint64_t offset, char* out, size_t size) const {
  size_t got = 0;
  while (got < size) {
    const size_t n = read_at(offset + got, out + got, size - got);
    // A short read is not the end of the file; only 0 is. A result below `size` therefore means
    // the file ended.
    if (n == 0)
      break;
    got += n;
  }
  return got;
}

uint64_t file_size_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw_os_error();
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace velkora
