#pragma once

// `velkora-core session`: several commands in one process, for what lasts from one command to
// the next (an assistant session, a pending host call).
//
// Input: one JSON object per line, {"cmd": name, "args": {…}, "wait": bool}; `args` defaults
// to {}, `wait` to true. Lines run in order: a waiting line's command answers before the next
// line is read; "wait": false starts the command and goes on at once. Blank lines are skipped.
//
// Output, one JSON line each, tagged with the index of the input line (counting from 0, blank
// lines included) whose command caused it:
//   {"event": name, "line": i, "payload": …}   an event of that command
//   {"line": i, "ok": value}                   its answer ({"line": i, "ok_bytes": base64})
//   {"error": text, "line": i}                 its failure, or why the line could not run
//   {"host_call": id, "line": i, "ok": null}   the answer to a scripted host-call reply
//                                              ({"error": …, "host_call": id, "line": i})
//
// Host calls: each "ask-velkora-event" of kind "host_call" takes the next of the scripted
// replies and hands it to ask_velkora_host_result as `result`; without one left, the call stays
// unanswered.

#include <vector>

#include "common/json_text.h"
#include "headless/headless_app.h"
#include "shell/dispatcher.h"

namespace velkora {

struct SessionOptions {
  std::vector<json> host_replies;  // one `result` per host call, in order
};

// Runs the command lines read from `input` (a file descriptor, closed at its end) and returns
// once every command started has answered: 0 when none failed and every line could run, else 1.
int run_session(int input, const CommandTable& table, ManagedStates& states, HeadlessApp& out,
                SessionOptions options);

}  // namespace velkora
