/*
 * Sorts a source text into local path or URL and builds the tool's input from it. An empty scheme
 * is what marks a local path.
 */
#include "media/tools/media_input.h"

#include <algorithm>

#include "common/text_codec.h"

namespace velkora {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

std::string_view media_url_scheme(std::string_view text) {
  const size_t end = static_cast<size_t>(
      std::find_if_not(text.begin(), text.end(), is_scheme_char) - text.begin());
  // A file name with a colon can read as a URL: "clip:1.mp4" has the scheme "clip" and is refused,
  // while "./clip:1.mp4" is local because the slash ends the scan.
  if (end > 0 && end < text.size() && text[end] == ':')
    return text.substr(0, end);
  // The comma ends the scan above, so this form needs its own test; the colon is searched from
  // index 8, just past "subfile,".
  if (text.starts_with("subfile,") && text.find(':', 8) != std::string_view::npos) {
    return text.substr(0, 7);
  }
  return {};
}

MediaInput media_input(std::string_view text) {
  const std::string_view scheme = media_url_scheme(text);
  if (scheme.empty()) {
    MediaInput input;
    input.source = text.starts_with('-') ? "file:" + std::string(text) : std::string(text);
    return input;
  }
  const bool https = ascii_iequals(scheme, "https");
  if (!https && !ascii_iequals(scheme, "http")) {
    throw UnsafeMediaSource("unsupported URL scheme '" + std::string(scheme) +
                            "': only http and https sources are accepted");
  }
  MediaInput input;
  input.remote = true;
  input.source = std::string(text);
  if (https)
    input.options = {"-tls_verify", "1"};
  return input;
}

}  // namespace velkora
