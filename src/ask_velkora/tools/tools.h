#pragma once

// The assistant's tools: the definitions that a session offers to the model, and `run_tool`,
// which runs one tool call of the model wherever that tool lives and turns whatever happens
// into a result text and an error flag. It never fails.
//
//   read_track_map, host_put_file                        here, in the core
//   get_audio_layout, apply_audio_labels,
//   create_word_playlist                                 in the page (host calls)
//   any other name                                       the session's MCP gateway
//
// Only a name that the session offers runs at all (exact, case-sensitive comparison).
//
// Using it (the turn loop, for each ToolUse block of a reply):
//
//   ToolRunners runners{client, host_calls, gateway};
//   ToolOutcome outcome = run_tool(runners, session.tools, use.name, use.input);
//   results.push_back(ToolResult{use.id, use.name, outcome.text, outcome.is_error});

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ask_velkora/providers.h"
#include "common/http_client.h"
#include "common/json_text.h"

namespace velkora::ask_velkora {

// What a tool call gives the model: the text it reads, and whether the call failed.
struct ToolOutcome {
  std::string text;
  bool is_error = false;
  friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

// A failed MCP request; what() is the MCP client's description of the failure (the gateway
// closed its connection, answered with an MCP error, or with no tool result).
class GatewayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The session's MCP client, as the tools need it.
class GatewayCaller {
 public:
  virtual ~GatewayCaller() = default;
  // Sends one MCP "tools/call" request for the tool `name`, with `arguments` as its arguments
  // (none: the request has no arguments member), the client's next request id and its next
  // progress token in the request's metadata, and waits for the answer without a time limit.
  // Answers the response's `result` value as received. Throws GatewayError when the request
  // fails.
  virtual json call_tool(const std::string& name, const std::optional<json>& arguments) = 0;
};

// The host-call channel: hands a tool call to the page and waits for its answer.
class HostCaller {
 public:
  virtual ~HostCaller() = default;
  // Runs the tool `name` in the page with `input` as its arguments. Never throws: time-outs
  // and a closed channel are outcomes with the flag set.
  virtual ToolOutcome call_host(const std::string& name, const json& input) = 0;
};

// Where the tools of one send run.
struct ToolRunners {
  HttpClient& http;        // the send's HTTP client (host_put_file)
  HostCaller& host;        // the page
  GatewayCaller& gateway;  // the session's MCP gateway
};

// The tool definitions that a session offers; each call builds a new value.
ToolDef read_track_map_tool();
ToolDef get_audio_layout_tool();
ToolDef apply_audio_labels_tool();

// Runs the tool call `name` with `input` when `offered` holds a tool of exactly that name;
// otherwise runs nothing and answers an error outcome naming the tool as not offered.
ToolOutcome run_tool(const ToolRunners& runners, const std::vector<ToolDef>& offered,
                     std::string_view name, const json& input);

// read_track_map: {"content": text, "ok": true}, or {"error": text, "ok": false} with the
// flag set, written as compact JSON. `input` needs a non-blank text member `path`.
ToolOutcome read_track_map(const json& input);

// Failures of read_track_map_blocking; what() is the failure text ("file not found: {path}",
// "read file: {e}", "open workbook: {e}", "workbook has no readable cells").
class TrackMapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The contents of the spreadsheet or text file at `path` (used as given) as the model reads
// them: at most 200,000 characters and a truncation marker. xlsx, xlsm, ods, xls and xlsb are
// read as workbooks, everything else as UTF-8 text. Only regular files are read ("read file: not a regular file"), and no more of a text
// file than the cap needs. Blocking; throws TrackMapError.
std::string read_track_map_blocking(const std::string& path);

// host_put_file: sends the file at `path` to `url` with one HTTP PUT (an `Authorization`
// header with `auth_header`, when given): {"body": first 300 characters of the response,
// "bytes_sent", "ok": status 200..299, "status"}, flag set when not ok; or a plain failure
// text with the flag set.
ToolOutcome host_put_file(HttpClient& http, const json& input);

// A gateway tool call: the input as arguments when it is an object (none otherwise), the
// answer through gateway_outcome, "gateway error: {e}" when the request fails.
ToolOutcome gateway_call(GatewayCaller& gateway, const std::string& name, const json& input);

// What the model reads of an MCP tool result: its text items joined by line feeds; when there
// are none, its `structuredContent` as compact JSON, else "(empty result)"; the flag is the
// result's `isError`. A value that is no tool result gives "gateway error: …".
ToolOutcome gateway_outcome(const json& result);

}  // namespace velkora::ask_velkora
