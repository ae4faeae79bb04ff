#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::desktop {

// Which bytes of a resource of `size` bytes a request's Range header asks for.
struct RangeDecision {
  enum class Kind {
    Whole,          // no usable range: answer 200 with everything
    Partial,        // answer 206 with [start, start + length)
    Unsatisfiable,  // answer 416
  };
  Kind kind = Kind::Whole;
  uint64_t start = 0;
  uint64_t length = 0;
};

// Reads a single "bytes=" range ("a-b", "a-", "-n"). A header that cannot be read, names
// another unit or asks for several ranges is ignored, as HTTP allows.
RangeDecision decide_range(std::optional<std::string_view> header, uint64_t size);

// "bytes a-b/size" for a partial answer, "bytes */size" for an unsatisfiable one.
std::string content_range(const RangeDecision& range, uint64_t size);

}  // namespace velkora::desktop
