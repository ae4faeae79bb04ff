/*
 * Compresses page contents with Brotli and gathers them, with their paths and hashes, into a table
 * that lives as long as the builder. The add calls fill three parallel lists, and table() rebuilds
 * the entries from them by index.
 */
#pragma once

#include <brotli/encode.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "context/page_files.h"

namespace velkora::testing {

// One Brotli stream of `data`.
inline std::string brotli_compress(const std::string& data) {
  // The variable is the output capacity going in and the compressed length coming out, which is
  // why the string is cut to it afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A page table built in memory: add files in path order, then use table().
class PageTableBuilder {
 public:
  PageTableBuilder& add(std::string path, const std::string& plain,
                        std::vector<std::string> hashes = {}) {
    paths_.push_back(std::move(path));
    data_.push_back(brotli_compress(plain));
    hash_texts_.push_back(std::move(hashes));
    return *this;
  }
  PageTableBuilder& add_raw(std::string path, std::string compressed) {
    paths_.push_back(std::move(path));
    data_.push_back(std::move(compressed));
    // The empty hash list keeps the three lists equally long, since table() reads them with one
    // index.
    hash_texts_.emplace_back();
    return *this;
  }
  const context::PageFileTable& table() {
    // Each call starts over, so files added since the last call are included and none appears
    // twice.
    files_.clear();
    hash_views_.clear();
    for (size_t i = 0; i < paths_.size(); ++i) {
      auto& views = hash_views_.emplace_back();
      for (const auto& h : hash_texts_[i])
        views.push_back(h);
      files_.push_back({paths_[i], data_[i], views});
    }
    table_.files = files_;
    return table_;
  }

 private:
  std::deque<std::string> paths_;
  std::deque<std::string> data_;
  // A deque leaves its elements in place when it grows at the end, so string views into these
  // texts stay valid across later adds.
  std::deque<std::vector<std::string>> hash_texts_;
  std::deque<std::vector<std::string_view>> hash_views_;
  std::vector<context::PageFile> files_;
  context::PageFileTable table_;
};

}  // namespace velkora::testing
