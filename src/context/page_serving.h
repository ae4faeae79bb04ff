#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "context/page_files.h"

namespace velkora::context {

// The placeholder that HTML pages put into the nonce attribute of their inline styles; each
// response replaces it with that response's nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELKORA_STYLE_NONCE__";

// Sources that this platform adds to the policy: the loopback media server's origin for media
// and images, and object URLs for media (Media Source playback).
struct PlatformCspSources {
  std::string media_origin;  // e.g. "http://127.0.0.1:38123"; empty adds nothing
};

// One page file ready to send.
struct PageResponse {
  std::string path;  // the table entry that answers
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // HTML pages only, else empty
};

class PageFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entry that answers a request path: "/" is "/index.html"; an unknown path is answered by
// the entry of that path followed by ".html" when there is one, else by "/index.html". Null
// only when the table has no "/index.html" either.
const PageFile* resolve_page_path(const PageFileTable& table, std::string_view path);

// The content type of a file by its extension ("application/octet-stream" when unknown).
std::string content_type_for_path(std::string_view path);

// `base` with the inline-script hashes appended to script-src, 'nonce-<nonce>' to style-src,
// the platform's sources to media-src (with any https source, for presigned proxies) and
// img-src, and "velkora:" to a connect-src that allows the offline store in its http form.
std::string page_content_security_policy(std::string_view base,
                                         std::span<const std::string_view> script_hashes,
                                         std::string_view style_nonce,
                                         const PlatformCspSources& platform);

// Decompresses one Brotli stream; throws PageFileError when it is damaged.
std::string brotli_decompress(std::string_view compressed);

// Answers a request path from the table. HTML pages get a fresh style nonce, in their policy
// and in place of every nonce placeholder of the page. Throws PageFileError when the table has
// no page for the path or a file does not decompress.
PageResponse serve_page_file(const PageFileTable& table, std::string_view path,
                             std::string_view base_policy, const PlatformCspSources& platform);

}  // namespace velkora::context
