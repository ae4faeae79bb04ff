/*
 * Holds the two ends of a render, starting ffmpeg and measuring its output, and reports their
 * failures as CommandError texts.
 */
#include "media/render/render_output.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/command_error.h"

namespace velkora {

uint64_t rendered_output_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno has to be read right after stat, before another call can overwrite it.
    throw CommandError("Output file not readable: " + os_error_text(errno));
  }
  if (st.st_size == 0)
    throw CommandError("ffmpeg produced an empty output file");
  return static_cast<uint64_t>(st.st_size);
}

Child spawn_render_ffmpeg(const ProcessSpec& spec) {
  try {
    return Child::spawn(spec);
  } catch (const SpawnError& e) {
    throw CommandError(std::string("Failed to run ffmpeg: ") + e.what() +
                       ". Is ffmpeg installed and on PATH?");
  }
}

}  // namespace velkora
