#pragma once

// Reads of remote media behind presigned URLs that the web view's cross-origin rules keep from
// the page: one byte range with the object's Content-Range, and a first-byte probe whose
// status, headers and timing go into the page's diagnostics. Both go through the shared client
// (shared_http_client::CLIENT), so the page's many small reads reuse its connections.

#include <cstdint>
#include <string>

#include "common/json_text.h"
#include "shell/dispatcher.h"

namespace velkora {

// GET `url` with "Range: bytes={start}-{end_inclusive}". Answers the 64-bit little-endian
// length L of the response's Content-Range (0 when it is missing or not tab and printable
// ASCII), those L bytes, then the body as received, at most the range's length of it (a
// server that ignores Range answers 200 with the whole object: its first bytes). Writes one line to
// standard error,
// "[range_fetch] {code} {range} → {k}KB in {ms}ms", or "[range_fetch_remote] ✗ {range} after
// {ms}ms: {e}" when nothing came back; neither carries the URL.
//
// Throws CommandError with "Invalid range: {start}-{end}" (before any request), "GET {url}
// {range}: {e}", "Range fetch failed: {code} {reason} (Range: {range})" for a status other
// than 200 and 206 ("?" for a code without a standard reason) or "read body: {e}". The URL in
// a failure text keeps its query out ("?<redacted>").
Bytes range_fetch_remote(const std::string& url, uint64_t start, uint64_t end_inclusive);

// GET `url` with "Range: bytes=0-0". Whatever the status, answers an object of strings:
// `status`, each of content-type, content-length, accept-ranges, content-range, etag,
// last-modified, cache-control, content-encoding and server that the response has with a tab
// and printable ASCII value, and `headMs`, the milliseconds until the head arrived (a first
// probe includes building the shared client). The rest of the body is read and dropped.
// Throws CommandError with "GET {url} (range diag): {e}" when no answer came.
ordered_json head_fetch_remote(const std::string& url);

void register_remote_probe_commands(CommandTable& table);

}  // namespace velkora
