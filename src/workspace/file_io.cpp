/*
 * Words read errors for the caller and writes whole files, each write answering 0 or the error
 * number of its first failed step. Two writers truncate the target and fill it directly, one of
 * them also flushing it to disk. The third checks write permission first, then hands the bytes to
 * the atomic writer.
 */
#include "workspace/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fd_io.h"
#include "common/process.h"

namespace velkora::workspace {

std::string file_read_error_text(int err) {
  if (err == kNotRegularFile)
    return "not a regular file";
  if (err == EFBIG)
    return "larger than " + std::to_string(kWholeFileReadLimit >> 20) + " MiB";
  return os_error_text(err);
}

int write_file_synced(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file)
    return errno;
  int err = write_all(file.get(), bytes);
  // Flushed only after a complete write, so that errno from here never replaces the write's own
  // error.
  if (err == 0 && ::fsync(file.get()) != 0)
    err = errno;
  // Closing can report a failure too, but it counts only when nothing failed earlier.
  const int close_err = close_checked(file);
  return err != 0 ? err : close_err;
}

int write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file)
    return errno;
  const int err = write_all(file.get(), bytes);
  const int close_err = close_checked(file);
  return err != 0 ? err : close_err;
}

int replace_file(const std::filesystem::path& target, std::string_view bytes) {
  // A file that may not be written keeps its contents, as it would with a write in place.
  if (::access(target.c_str(), W_OK) != 0 && errno != ENOENT)
    return errno;
  return write_file_atomically(target, bytes);
}

}  // namespace velkora::workspace
