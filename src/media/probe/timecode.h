#pragma once

// The start timecode of a remote MP4 or QuickTime proxy, read from its timecode ("tmcd")
// track without downloading the whole file when the index sits near the front: the head of the
// file is fetched with range requests of 4 MiB and then 32 MiB, and only as the last resort
// the whole file, up to 1 GiB. The boxes are read in place from the fetched bytes.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/json_text.h"
#include "shell/dispatcher.h"

namespace velkora {

struct Mp4TimecodeResult {
  uint64_t start_tc_ms = 0;  // frame number × 1000 ÷ fps, truncated; 0 when fps is not above 0
  double fps = 0;            // timescale ÷ frame duration; 25 when the frame duration is 0
  std::string tc_string;     // the frame number as HH:MM:SS:FF at the whole rate
  uint64_t duration_ms = 0;  // movie duration from the movie header; 0 when unreadable
  bool drop_frame = false;   // bit 0 of the tmcd sample description's flags

  bool operator==(const Mp4TimecodeResult&) const = default;
};

// {"startTcMs", "fps", "tcString", "durationMs", "dropFrame"}, in that order.
ordered_json to_json(const Mp4TimecodeResult& result);

inline constexpr uint64_t kHeadFetchFirstBytes = 4ull << 20;    // stage 1
inline constexpr uint64_t kHeadFetchSecondBytes = 32ull << 20;  // stage 2
inline constexpr uint64_t kFullFetchCapBytes = 1ull << 30;      // stage 3

// A fetch that ends the command; what() is its failure text.
class FetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GET with "Range: bytes=first-last". Any 2xx answer is taken (a 200 with the whole file as
// well as a 206); at most last - first + 1 bytes are kept, and a longer body is cut off there.
// Throws FetchError: "range fetch failed: {e}", "range fetch status {status}",
// "read range body failed: {e}".
std::string range_fetch(HttpClient& client, const std::string& url, uint64_t first, uint64_t last);

// A plain GET of the whole file. A declared length above `cap` is refused before the body is
// read; a body without a declared length is read up to `cap` bytes and cut off there.
// Throws FetchError: "full fetch failed: {e}", "full fetch status {status}",
// "proxy is {len} bytes, exceeds {cap} byte safety cap", "read full body failed: {e}".
std::string full_fetch_capped(HttpClient& client, const std::string& url,
                              uint64_t cap = kFullFetchCapBytes);

// A box found by find_atom: where its payload starts (after the 8- or 16-byte header) and
// where the box ends, as offsets in the buffer.
struct AtomSpan {
  size_t payload = 0;
  size_t end = 0;

  bool operator==(const AtomSpan&) const = default;
};

// The first box of `type` in [start, end) of `buf`, depth first in file order: the payloads of
// moov, trak, edts, mdia, minf, dinf and stbl are searched before their next sibling. A
// malformed box (a size below its header, or past the end of its range) ends the walk of its
// range.
std::optional<AtomSpan> find_atom(std::string_view buf, size_t start, size_t end,
                                  std::string_view type);

class Mp4TimecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the start timecode from the bytes of a file from offset 0. Pure.
// Throws Mp4TimecodeError with the reason (e.g. "no tmcd track found in this mp4").
Mp4TimecodeResult extract_tmcd(std::string_view buf);

// The frame number as "HH:MM:SS:FF" counted at the rate rounded to a whole number (halves away
// from zero); hours are not wrapped; "00:00:00:00" when that rate is 0. Drop-frame tracks are
// counted the same way.
std::string format_tc_string(uint32_t frame_number, double rate);

// The command: stages 1 to 3 as described above, with "[extract_mp4_timecode] " lines on
// standard error. Throws CommandError with the failure text.
Mp4TimecodeResult extract_mp4_timecode(const std::string& proxy_url);

void register_mp4_timecode_commands(CommandTable& table);

}  // namespace velkora
