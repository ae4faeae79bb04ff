#pragma once

// A local file that an upload sends: opened read-only and read at explicit offsets, so that a
// request body asked for again from its start (a redirect, a connection the server had closed)
// reads the same bytes again.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/fd_io.h"

namespace velkora {

// A failed system call; what() is the system's text, "No such file or directory (os error 2)".
class SourceFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SourceFile {
 public:
  // Throws SourceFileError when the file cannot be opened.
  explicit SourceFile(const std::string& path);

  // The file's size now, in bytes.
  uint64_t size() const;
  // One read of up to `size` bytes at `offset`: the count read, 0 at the end of the file.
  size_t read_at(uint64_t offset, char* out, size_t size) const;
  // Reads at `offset` until `size` bytes are in or the file ends: the count read.
  size_t read_full_at(uint64_t offset, char* out, size_t size) const;

 private:
  UniqueFd fd_;
};

// The size of the file at `path`, following symbolic links. Throws SourceFileError.
uint64_t file_size_at(const std::string& path);

}  // namespace velkora
