#pragma once

// How a source text from the page (a local path or a URL) is handed to ffmpeg or ffprobe.
//
// ffmpeg reads any text of the form "<scheme>:..." through the protocol of that name (file:,
// concat:, subfile:, pipe:, ...), so a URL from outside is accepted only with the http or https
// scheme, and https peers must present a certificate that verifies. A local path is passed as it
// is, except that one beginning with "-" gets the "file:" prefix so that it cannot read as an
// option.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

// A source text whose scheme is not http or https. what() reads
// "unsupported URL scheme '{scheme}': only http and https sources are accepted".
class UnsafeMediaSource : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MediaInput {
  // Input options to place before the source: for ffmpeg before its "-i", for ffprobe anywhere
  // before the source. Empty for local paths.
  std::vector<std::string> options;
  // The text to pass as the input.
  std::string source;
  bool remote = false;
};

// The URL scheme of `text` as ffmpeg sees it (the text before the first ':' when every
// character up to it, and at least one, is a letter, digit, '+', '-' or '.'; "subfile" for
// "subfile,...:..."), or an empty view for a local path.
std::string_view media_url_scheme(std::string_view text);

// Checks and prepares a source text. Throws UnsafeMediaSource for a URL that is not http(s).
// For https the options are "-tls_verify" "1".
MediaInput media_input(std::string_view text);

}  // namespace velkora
