#pragma once

// A zip package opened for reading, whose members are read whole or streamed, never past the
// uncompressed size that the archive declares for them (so that a caller can cap what a
// package may expand to before reading any of it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd_io.h"

namespace velkora::ask_velkora {

// Streamed bytes: read() copies up to `size` bytes and answers how many, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t read(char* out, size_t size) = 0;
};

struct ZipMember {
  uint64_t index = 0;
  std::string name;   // as stored in the archive
  uint64_t size = 0;  // the uncompressed size the archive declares
};

// All failures throw WorkbookError; what() is the reason, member names included.
class ZipPackage {
 public:
  // Takes the descriptor over, also when opening fails.
  explicit ZipPackage(UniqueFd file);
  ~ZipPackage();
  ZipPackage(const ZipPackage&) = delete;
  ZipPackage& operator=(const ZipPackage&) = delete;

  // The member of that name: the exact name first, then one that differs only in ASCII case
  // (package part names are case-insensitive), then one written with '\' between folders.
  std::optional<ZipMember> find(std::string_view name) const;

  // The whole member.
  std::string read(const ZipMember& member) const;

  // The member's bytes as they are inflated. Fails on reading when the data is damaged or
  // ends before the declared size.
  std::unique_ptr<ByteSource> stream(const ZipMember& member) const;

 private:
  struct Archive;
  std::unique_ptr<Archive> archive_;
};

}  // namespace velkora::ask_velkora
