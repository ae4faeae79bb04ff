#pragma once

#include <gio/gio.h>

#include "shell/uri_scheme.h"

namespace velkora::desktop {

// A stream of the bytes of a core handler's streamed body (a new reference). Reads run
// wherever the consumer runs them; for WebKit that is a worker thread, never the main loop.
GInputStream* new_streamed_body_stream(StreamedBody body);

}  // namespace velkora::desktop
