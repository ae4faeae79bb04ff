#pragma once

#include <span>
#include <string_view>

namespace velkora::context {

// One file of the page, compressed as a single Brotli stream.
struct PageFile {
  std::string_view path;    // "/index.html", "/assets/index-<hash>.js", …
  std::string_view brotli;  // the compressed bytes
  // The CSP sources ("'sha256-…'") of the file's inline scripts; HTML pages only.
  std::span<const std::string_view> script_hashes;
};

// The page's files, sorted by path.
struct PageFileTable {
  std::span<const PageFile> files;

  const PageFile* find(std::string_view path) const;
};

// The table compiled into the program from the page's build output.
const PageFileTable& embedded_page_files();

}  // namespace velkora::context
