#pragma once

// One exchange of the assistant: ask_velkora_send carries the user's message through the
// session's model, running the tools that the model asks for, round after round, until the
// model gives a final answer or 16 rounds have passed. Each finished send is priced in pounds,
// added to the session's totals and appended to the cost ledger `ask_velkora_ledger.jsonl` in
// the application data folder.
//
// The send holds AskState's lock from start to end (model calls, tool runs, host-call waits),
// so the other session commands and a second send queue behind it in arrival order; the page's
// host-call answers (ask_velkora_host_result) do not need the lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "ask_velkora/providers.h"
#include "shell/app_handle.h"
#include "shell/managed_states.h"

namespace velkora::ask_velkora {

// Model calls per send, at most.
inline constexpr int kRoundLimit = 16;

// Tokens of a send.
struct TokenUsage {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
};

// ask_velkora_send: answers the last text that the model gave. Throws CommandError with the
// page's text: "No Ask Velkora session — start one first.", the model call's own failure text,
// or "Stopped after 16 tool rounds without a final answer.". What a send appended to the
// history and the transcript stays there whether it finishes or fails; only a finished send
// counts its tokens, writes a ledger line and sends "usage" and "final".
std::string send_message(AppHandle& app, AskState& state, const std::string& message);

// The pounds of `usage` on `model`: the price row of the first model family whose name the
// model's name holds (ASCII letters compared case-blind), in US dollars per million tokens,
// at 0.79 pounds to the dollar.
double cost_gbp(std::string_view model, const TokenUsage& usage);

// One ledger line: {cache_read, gbp, input, model, output, provider, ts} as compact JSON and a
// line feed; `ts` in whole seconds since the Unix epoch.
std::string ledger_line(Provider provider, std::string_view model, const TokenUsage& usage,
                        double gbp, uint64_t ts);

// Appends the ledger line of a finished send, stamped now. Never fails: without a data folder,
// or when the file cannot be created or written, nothing is written.
void append_ledger(AppHandle& app, Provider provider, std::string_view model,
                   const TokenUsage& usage, double gbp);

}  // namespace velkora::ask_velkora
