// Range headers against resources of any size: the decision stays inside the resource, and a
// partial answer read back from its own Content-Range numbers decides the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/byte_range.h"

using velkora::desktop::content_range;
using velkora::desktop::decide_range;
using velkora::desktop::RangeDecision;

// Input: the resource size (8 bytes, little endian), then the header; no header when the input
// is only the size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8)
    return 0;
  uint64_t length = 0;
  for (int i = 7; i >= 0; --i)
    length = length << 8 | data[i];
  std::optional<std::string_view> header;
  if (size > 8)
    header = std::string_view(reinterpret_cast<const char*>(data + 8), size - 8);

  const RangeDecision range = decide_range(header, length);
  const std::string total = "/" + std::to_string(length);
  switch (range.kind) {
    case RangeDecision::Kind::Whole:
      if (range.start != 0 || range.length != length)
        std::abort();
      break;
    case RangeDecision::Kind::Unsatisfiable:
      if (content_range(range, length) != "bytes *" + total)
        std::abort();
      break;
    case RangeDecision::Kind::Partial: {
      if (range.length == 0 || range.start >= length || range.length > length - range.start)
        std::abort();
      const uint64_t last = range.start + range.length - 1;
      const std::string numbers = std::to_string(range.start) + "-" + std::to_string(last);
      if (content_range(range, length) != "bytes " + numbers + total)
        std::abort();
      const RangeDecision again = decide_range("bytes=" + numbers, length);
      if (again.kind != range.kind || again.start != range.start || again.length != range.length)
        std::abort();
      break;
    }
  }
  return 0;
}
