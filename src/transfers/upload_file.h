#pragma once

// A finished local file sent whole to a presigned URL in one PUT, streamed from disk while it
// goes out, so that a file of many gigabytes is never held in memory. Cancellable through the
// export-job registry under the page's progress id, at any moment until the answer is in.

#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace velkora {

struct UploadFileArgs {
  std::string src_path;
  std::string upload_url;
  std::optional<std::string> content_type;   // none: "application/octet-stream"; "" is sent empty
  std::string progress_id;                   // names the events and the export job
  std::optional<std::string> authorization;  // an Authorization value; never logged or traced
};

// Sends the file and returns once the server has accepted it (2xx). While the body goes out,
// emits "velkora-upload-progress" {loaded, progressId, total} for each piece of at most 2 MiB
// read from the file, and once more with loaded = total on success.
//
// Throws CommandError with "stat {srcPath}: {e}", "File {srcPath} is empty", "open {srcPath}:
// {e}", "HTTP client init: {e}", "cancelled", "PUT {uploadUrl} failed: {e}" or "PUT returned
// {status}: {body}" (the body cut to at most 500 bytes, never inside a character). The URL in
// a failure text keeps its query out ("?<redacted>"). A file that changes size while it is
// sent fails ("unexpected end of file" when it shrank): the server never receives more or
// fewer bytes than the announced length.
void velkora_upload_file(AppHandle& app, const UploadFileArgs& args);

void register_upload_file_commands(CommandTable& table);

}  // namespace velkora
