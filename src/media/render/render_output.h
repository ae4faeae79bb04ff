#pragma once

#include <cstdint>
#include <string>

namespace velkora {

// The size of a finished render's output file. Fails with "Output file not readable: {e}" when
// it cannot be examined and "ffmpeg produced an empty output file" when it is empty.
uint64_t rendered_output_size(const std::string& path);

}  // namespace velkora
