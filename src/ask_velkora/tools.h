#pragma once

// The assistant's tools: the definitions that a session offers to the model, and how a tool
// call becomes the result the model reads.
//
// A tool call's outcome is always a ToolOutcome, never a failure: the text goes back to the
// model as the content of a ToolResult block, and `is_error` marks a call that failed.

#include <string>
#include <string_view>

#include "ask_velkora/mcp/client.h"
#include "ask_velkora/providers.h"

namespace velkora::ask_velkora {

// What one tool call gives back to the model.
struct ToolOutcome {
  std::string text;
  bool is_error = false;
  friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

// The three tools that every session offers, in this order. Each call builds a new value.
ToolDef get_audio_layout_tool();
ToolDef read_track_map_tool();
ToolDef apply_audio_labels_tool();

// A tools/call of `name` on the session's gateway. `input` goes as the arguments when it is a
// JSON object (an empty one included); anything else sends no arguments. Waits without a time
// limit. The text items of the result's content, joined by "\n" (images, audio and resources
// are skipped); when there are none, the `structuredContent` as compact JSON, else "(empty
// result)"; `is_error` is the result's `isError`. A failed request gives "gateway error: {e}"
// with `is_error` set. Never throws.
ToolOutcome gateway_call(mcp::Client& gateway, std::string_view name, const json& input);

}  // namespace velkora::ask_velkora
