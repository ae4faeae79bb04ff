#include "desktop/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/process.h"

namespace velkora::desktop {

std::shared_ptr<LocalFile> LocalFile::open(const std::string& path, std::string* error) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; the type is checked once the
  // file is open, on what was actually opened.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (error != nullptr)
      *error = os_error_text(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error != nullptr)
      *error = "not a regular file";
    return nullptr;
  }
  return std::shared_ptr<LocalFile>(
      new LocalFile(std::move(fd), static_cast<uint64_t>(st.st_size)));
}

size_t LocalFile::read_at(uint64_t offset, void* buffer, size_t length) const {
  size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < length) {
    const ssize_t n =
        pread(fd_.get(), out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error(os_error_text(errno));
    }
    if (n == 0)
      break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace velkora::desktop
