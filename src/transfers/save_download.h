#pragma once

// Saving a remote file to a path of the user's choosing, written to disk as it arrives.

#include <string>

#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

// Downloads `url` to `output_path` (missing parent folders are created) with a client of its
// own, reporting "save-download-progress" events {downloaded, path, step, total}: "starting"
// once the response is accepted, "downloading" at most once per 151 ms, "complete" at the end.
// Answers `output_path`.
//
// The body goes to a hidden file beside the target and takes the target's place only once it
// is whole, so a failed download leaves an existing file at `output_path` as it was (and
// leaves nothing behind). Hidden files that earlier saves of the same target left when their
// process was killed are removed before the body is written. Failure texts: "Failed to create
// parent dir: {e}", "Download request failed: {e}", "Download HTTP {status}" (nothing created),
// "Failed to create output file: {e}", "Stream error: {e}" (also for a body that ends short of its
// Content-Length), "Write error: {e}", "Flush error: {e}".
std::string save_download_file(AppHandle& app, const std::string& url,
                               const std::string& output_path);

void register_save_download_commands(CommandTable& table);

}  // namespace velkora
