#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text_codec.h"
#include "shell/dispatcher.h"

namespace velkora {

// One request of the web view for a URL of a custom scheme of the core.
struct UriSchemeRequest {
  std::string method;  // "GET", "HEAD", …
  std::string uri;     // the whole URL, e.g. "velkora://localhost/<fileId>"
  std::string path;    // its path, still percent-encoded, e.g. "/<fileId>"
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of a request header, matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A body produced while it is sent, for answers too large to hold: `length` bytes in all,
// pulled in order by `read`, which fills up to `size` bytes of `out` and answers how many (0
// only once all are given) or throws when the rest cannot be produced (the body then ends
// short). Called from whichever thread sends the body, one call at a time.
struct StreamedBody {
  uint64_t length = 0;
  std::function<size_t(char* out, size_t size)> read;
};

// The answer: status and headers computed before the handler returns, the body either held
// whole or streamed.
struct UriSchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  Bytes body;
  std::optional<StreamedBody> streamed;  // when set, the body (and `body` is empty)
};

// A synchronous scheme handler: it computes the whole answer before it returns. The desktop
// layer calls it on a worker (for the web view and for media elements alike), never on a
// thread that others wait for, so it must be safe to call from several threads at once.
using UriSchemeHandler =
    std::function<UriSchemeResponse(const UriSchemeRequest& request, CommandContext& ctx)>;

inline std::optional<std::string_view> UriSchemeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name))
      return value;
  }
  return std::nullopt;
}

}  // namespace velkora
