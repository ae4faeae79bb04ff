// The MP4 box walk and the timecode read on any bytes: a result or Mp4TimecodeError, every box
// found inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/probe/timecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view buf(reinterpret_cast<const char*>(data), size);
  for (std::string_view type : {"moov", "trak", "tmcd", "stbl", "mvhd"}) {
    const auto found = velkora::find_atom(buf, 0, buf.size(), type);
    if (found && !(found->payload <= found->end && found->end <= buf.size()))
      std::abort();
  }
  try {
    const velkora::Mp4TimecodeResult result = velkora::extract_tmcd(buf);
    if (result.tc_string.size() < 11)
      std::abort();
  } catch (const velkora::Mp4TimecodeError&) {
  }
  return 0;
}
