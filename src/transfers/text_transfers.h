#pragma once

// Small text documents that the page keeps behind presigned URLs, read and written whole.

#include <optional>
#include <string>

#include "shell/dispatcher.h"

namespace velkora {

// GET `url` with a client of its own; answers the body as text. A transport failure, or a
// success status whose body breaks off, fails with "GET request failed: {e}"; another status
// with "GET HTTP {status}: {body}".
std::string http_get_string(const std::string& url);

// PUT `body` to `url` with Content-Type `content_type` (else "application/octet-stream").
// Fails with "PUT request failed: {e}" (nothing is sent when the content type is not a valid
// header value) or "PUT HTTP {status}: {body}"; a success's body is not read.
void http_put_string(const std::string& url, const std::optional<std::string>& content_type,
                     const std::string& body);

void register_text_transfer_commands(CommandTable& table);

}  // namespace velkora
