#pragma once

// The diagnostics trace: an append-only file of JSON lines, traces/trace.ndjson in the
// application data folder, fed by the page (trace_start, trace_event, trace_stop) and by the
// core through core_trace while a session is active.

#include <string_view>

#include "common/json_text.h"

namespace velkora {

// The `source` of every record that the core writes itself (the page writes "ui").
inline constexpr std::string_view kCoreTraceSource = "core";

// Appends one record of the core to the active trace session: `category`, `name`, `props`,
// with the record's time, `rel_ms`, `session_id` and the core's `source`. Does nothing when no
// session is active. Never fails: a write error is ignored.
//
// Callers may hold the export-job registry's lock; code that holds the trace session never
// takes another lock.
void core_trace(std::string_view category, std::string_view name, json props) noexcept;

}  // namespace velkora
