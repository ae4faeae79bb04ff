#pragma once

// multicam_render_local: renders a multicam grid from local files with one ffmpeg run, sends
// its progress lines as multicam-render-local-progress events and, when the request names a
// jobId, stops when the page cancels that export job.

#include <chrono>
#include <string>

#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

inline constexpr const char* kMulticamLocalProgressEvent = "multicam-render-local-progress";

// How often a cancellable render looks at its cancel flag.
inline constexpr std::chrono::milliseconds kMulticamLocalCancelPoll{200};

// Runs the render described by the JSON text `request_text` to its end. Throws CommandError
// with the failure text ("cancelled" after a cancel).
void multicam_render_local(const std::string& request_text, AppHandle& app);

void register_multicam_local_commands(CommandTable& table);

}  // namespace velkora
