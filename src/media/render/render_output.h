#pragma once

#include <cstdint>
#include <string>

#include "common/process.h"

namespace velkora {

// The size of a finished render's output file. Fails with "Output file not readable: {e}" when
// it cannot be examined and "ffmpeg produced an empty output file" when it is empty.
uint64_t rendered_output_size(const std::string& path);

// Starts a render's ffmpeg. Fails with "Failed to run ffmpeg: {e}. Is ffmpeg installed and on
// PATH?" when it cannot be started.
Child spawn_render_ffmpeg(const ProcessSpec& spec);

}  // namespace velkora
