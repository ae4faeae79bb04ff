/*
 * Turns a Range header and a resource size into a start and length, and formats the matching
 * Content-Range value. Syntax is judged before satisfiability, so an unreadable header yields the
 * whole resource even when that is empty.
 */
#include "desktop/byte_range.h"

#include "common/number_text.h"
#include "common/text_codec.h"

namespace velkora::desktop {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

RangeDecision decide_range(std::optional<std::string_view> header, uint64_t size) {
  const RangeDecision whole{RangeDecision::Kind::Whole, 0, size};
  if (!header)
    return whole;
  std::string_view spec = trim(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (!ascii_istarts_with(spec, kUnit))
    return whole;
  spec = trim(spec.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos)
    return whole;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos)
    return whole;
  const std::string_view first = trim(spec.substr(0, dash));
  const std::string_view last = trim(spec.substr(dash + 1));
  const RangeDecision unsatisfiable{RangeDecision::Kind::Unsatisfiable, 0, 0};

  if (first.empty()) {  // the last n bytes
    const auto suffix = parse_integer_text<uint64_t>(last);
    if (!suffix)
      return whole;
    if (*suffix == 0 || size == 0)
      return unsatisfiable;
    // A suffix longer than the resource is clamped: "-500" of 200 bytes gives start 0 and length
    // 200, of 1000 bytes start 500 and length 500.
    const uint64_t n = *suffix < size ? *suffix : size;
    return {RangeDecision::Kind::Partial, size - n, n};
  }
  const auto start = parse_integer_text<uint64_t>(first);
  if (!start)
    return whole;
  std::optional<uint64_t> end;
  if (!last.empty()) {
    end = parse_integer_text<uint64_t>(last);
    // A reversed range such as "9-5" is ignored rather than refused.
    if (!end || *end < *start)
      return whole;
  }
  if (*start >= size)
    return unsatisfiable;
  // Here start < size, so size is at least 1 and size - 1 cannot wrap. Both ends are inclusive:
  // "0-99" of 50 bytes stops at 49, with length 50.
  const uint64_t stop = end && *end < size - 1 ? *end : size - 1;
  return {RangeDecision::Kind::Partial, *start, stop - *start + 1};
}

// Not meant for a Whole decision: the last position needs a length of at least 1, which a Partial
// one has.
std::string content_range(const RangeDecision& range, uint64_t size) {
  if (range.kind == RangeDecision::Kind::Unsatisfiable) {
    return "bytes */" + std::to_string(size);
  }
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

}  // namespace velkora::desktop
