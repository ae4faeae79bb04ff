#pragma once

// The page's commands on the encrypted offline store, and the signed-in user that the
// `velkora` scheme serves.

#include <cstdint>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace velkora::secure_store {

// The most content one download may hold: 10 GiB, exactly that allowed.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t(10) << 30;

struct DownloadRequest {
  std::string file_id;
  std::string url;
  std::string uid;  // the key is this user's, whoever is signed in
  std::optional<std::string> file_name;
  std::optional<std::string> package_name;
};

// Downloads `url` with a GET into the store under `file_id`, encrypted for `uid` as the body
// arrives, with a "download-progress" event {downloaded, fileId, progress, total} for each
// piece kept and one "download-complete" {fileId} once both files are in place.
//
// The content and its record are written beside the store's files and take their places
// together at the end, so a failed download leaves the store as it was, and a download and a
// delete of the same id never interleave. What downloads killed part-way left there is removed
// before each download (and on the store's first use in a process by any of its commands). Failure
// texts: "File exceeds maximum download size" (announced length over the limit), "Download exceeded
// maximum file size" (more received), "Download HTTP {status}" (a non-2xx answer: nothing is
// stored), "Invalid file id {id}", the HTTP client's text, or the system's error text.
void download_file(AppHandle& app, const DownloadRequest& request);

}  // namespace velkora::secure_store
