#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/fd_io.h"

namespace velkora::desktop {

// A local regular file opened for reading, with its size at opening. Opening and reading
// block on slow storage: call them off the main loop.
class LocalFile {
 public:
  // Null when the path cannot be opened or is not a regular file; `error` then says why (the
  // system's text, or "not a regular file" for a folder, FIFO, socket or device).
  static std::shared_ptr<LocalFile> open(const std::string& path, std::string* error);

  uint64_t size() const { return size_; }
  // Reads up to `length` bytes at `offset`; fewer only at the end of the file. Throws when the
  // read fails.
  size_t read_at(uint64_t offset, void* buffer, size_t length) const;

 private:
  LocalFile(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  UniqueFd fd_;
  uint64_t size_;
};

}  // namespace velkora::desktop
