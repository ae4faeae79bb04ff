#pragma once

// A compound file (the container of legacy .xls workbooks) opened for reading its streams.
// Every sector number, chain and size read from the file is checked against the file before it
// is used: a chain that loops, leaves the file or is shorter than its stream fails to open.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd_io.h"

namespace velkora::ask_velkora {

// One stream, read at any offset. Sector-sized streams are read from the file as they are
// asked for; small ones (kept in the mini stream) are held whole.
class CompoundStream {
 public:
  uint64_t size() const { return size_; }
  // Copies up to `size` bytes from `offset` and answers how many: fewer only at the end.
  // Throws WorkbookError when the file cannot be read.
  size_t read(uint64_t offset, char* out, size_t size) const;

 private:
  friend class CompoundFile;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint32_t sector_size_ = 0;
  std::vector<uint32_t> sectors_;  // the chain, for a stream in regular sectors
  std::string bytes_;              // the whole stream, for one in the mini stream
};

// All failures throw WorkbookError.
class CompoundFile {
 public:
  // Reads the header, the allocation tables and the directory; the descriptor is owned from
  // now on, also when this fails.
  explicit CompoundFile(UniqueFd file);
  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  // The stream of that name (ASCII case ignored) directly in the root storage, or none.
  std::optional<CompoundStream> root_stream(std::string_view name) const;

 private:
  struct Entry {
    std::u16string name;
    uint8_t type = 0;
    uint32_t left = 0, right = 0, child = 0;
    uint32_t start = 0;
    uint64_t size = 0;
  };
  std::vector<uint32_t> chain(uint32_t start, const std::vector<uint32_t>& table,
                              std::string_view what) const;
  std::string read_chain(const std::vector<uint32_t>& sectors, uint64_t size) const;
  CompoundStream open_entry(const Entry& entry) const;

  UniqueFd fd_;
  uint64_t file_size_ = 0;
  uint32_t sector_size_ = 512;
  uint32_t mini_cutoff_ = 4096;
  uint32_t first_mini_fat_ = 0;
  std::vector<uint32_t> fat_;
  std::vector<Entry> entries_;
};

}  // namespace velkora::ask_velkora
