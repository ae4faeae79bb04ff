#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>

#include "desktop/local_file.h"

namespace velkora::desktop {

// A stream of `length` bytes of `file` from `start` on (a new reference). Reads run wherever
// the consumer runs them; for WebKit that is a worker thread, never the main loop.
GInputStream* new_file_range_stream(std::shared_ptr<LocalFile> file, uint64_t start,
                                    uint64_t length);

}  // namespace velkora::desktop
