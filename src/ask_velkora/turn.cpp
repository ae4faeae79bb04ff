/*
 * Carries one user message through to the model's final answer. Each round sends the session's
 * whole message history to the model, adds the reply to it, runs the tools the reply asks for and
 * adds their results, until a reply is done or asks for no tool, or the round limit is hit.
 * Alongside the history, a transcript and emitted events record the same steps. A finished send is
 * then priced, added to the session's totals and appended to a ledger file. The session is used
 * under the state's mutex from start to end.
 */
#include "ask_velkora/turn.h"

#include <fcntl.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "ask_velkora/events.h"
#include "ask_velkora/host_calls.h"
#include "ask_velkora/mcp/tool_gateway.h"
#include "ask_velkora/session.h"
#include "ask_velkora/tools/tools.h"
#include "common/app_data_dir.h"
#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/text_codec.h"
#include "shell/command_routes.h"

namespace velkora::ask_velkora {
namespace {

constexpr std::string_view kLedgerFile = "ask_velkora_ledger.jsonl";
// A fixed rate. The ledger stores the converted amount, so a change here affects later sends only.
constexpr double kGbpPerUsd = 0.79;

// US dollars per million tokens; the first row whose family the model's name holds applies.
struct PriceRow {
  // Must be lower case, because it is searched for in the lowercased model name.
  std::string_view family;
  double input;
  double output;
  double cache_read;
};
// Order matters when a name holds two families: "gemini-2.5-flash" matches both "flash" and
// "gemini", and gets the flash prices only because that row comes first.
constexpr std::array<PriceRow, 6> kPrices = {{
    {"opus", 15, 75, 1.5},
    {"sonnet", 3, 15, 0.3},
    {"haiku", 0.8, 4, 0.08},
    {"flash", 0.3, 2.5, 0.075},
    {"gemini", 1.25, 10, 0.31},
    {"grok", 3, 15, 0.75},
}};
// Applies when no row of kPrices matches, so an unknown model is still given a cost.
constexpr PriceRow kOtherModels = {"", 5, 15, 0.5};

// What a tool call that was never run tells the model.
constexpr std::string_view kNotRun = "not run";

// A clock set before 1970 gives 0, since casting a negative count to unsigned would give a huge
// time.
uint64_t unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// Invalid UTF-8 in a tool's input is replaced, because a strict dump would throw and end the send.
std::string pretty_json(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// Ends a send that the model finished: prices it, raises the session's totals, writes the
// ledger and reports "usage" and "final".
void finish_send(AppHandle& app, AskSession& session, const TokenUsage& usage,
                 const std::string& last_text) {
  const double gbp = cost_gbp(session.model, usage);
  session.session_input += usage.input;
  session.session_output += usage.output;
  session.session_cache_read += usage.cache_read;
  session.session_gbp += gbp;
  append_ledger(app, session.provider, session.model, usage, gbp);
  // The token counts and `gbp` cover this send alone, while the session figures already include
  // it, as the totals were raised above.
  emit_usage(app, SendUsage{
                      .provider = session.provider,
                      .model = session.model,
                      .input = usage.input,
                      .output = usage.output,
                      .cache_read = usage.cache_read,
                      .gbp = gbp,
                      .session_total = session.session_input + session.session_output +
                                       session.session_cache_read,
                      .session_gbp = session.session_gbp,
                  });
  emit_final(app, last_text);
}

}  // namespace

std::string send_message(AppHandle& app, AskState& state, const std::string& message) {
  // Held through all model calls and tool runs, so a second send on the same state waits until
  // this one ends, and histories never interleave.
  std::lock_guard lock(state.mutex);
  if (!state.session)
    throw CommandError("No Ask Velkora session \u2014 start one first.");
  AskSession& session = *state.session;
  session.transcript.push_back(entry("user", std::nullopt, message));
  session.messages.push_back({Role::User, {Text{message}}});

  HttpClient client(model_client_options());
  PageHostCaller host(app);
  mcp::ToolGateway gateway(*session.gateway);
  const ToolRunners runners{client, host, gateway};
  TokenUsage usage;
  std::string last_text;

  for (int round = 1;; ++round) {
    ParsedTurn turn = call_brain(client, session.provider, session.model, session.system,
                                 session.tools, session.messages, session.api_key);
    // Summed over the rounds: the history is sent again each time, so earlier messages count anew
    // in every round.
    usage.input += turn.input;
    usage.output += turn.output;
    usage.cache_read += turn.cache_read;

    // The blocks are moved into the history first and read back from there, as `turn.blocks` is
    // empty of use afterwards. The reply must also stand before the results that answer its calls.
    session.messages.push_back({Role::Assistant, std::move(turn.blocks)});
    std::vector<ToolUse> calls;
    for (const NBlock& block : session.messages.back().blocks) {
      if (const auto* text = std::get_if<Text>(&block)) {
        // Later text replaces earlier text, so the answer is the last text block of the send. If
        // the closing reply has none, the text of an earlier round is returned.
        last_text = text->text;
        emit_assistant(app, text->text);
        session.transcript.push_back(entry("assistant", std::nullopt, text->text));
      } else if (const auto* use = std::get_if<ToolUse>(&block)) {
        calls.push_back(*use);
      }
    }

    if (turn.done || calls.empty()) {
      // A reply can stop with calls in it (at its token limit, say). They are not run, but
      // each still gets an answer: the providers refuse a history in which a call has none.
      if (!calls.empty()) {
        std::vector<NBlock> not_run;
        for (const ToolUse& call : calls)
          not_run.push_back(ToolResult{call.id, call.name, std::string(kNotRun), true});
        // Tool results travel in a message with the user role, here as in the normal path below.
        session.messages.push_back({Role::User, std::move(not_run)});
      }
      finish_send(app, session, usage, last_text);
      return last_text;
    }

    std::vector<NBlock> results;
    for (const ToolUse& call : calls) {
      // Reported before the tool runs, so that a slow call is visible while it is under way.
      emit_tool_call(app, call.name, call.input);
      session.transcript.push_back(entry("tool", "\u2192 " + call.name, pretty_json(call.input)));
      // A failed outcome does not end the send: its text goes back to the model marked as an
      // error, and the model can react in the next round.
      const ToolOutcome outcome = run_tool(runners, session.tools, call.name, call.input);
      emit_tool_result(app, call.name, outcome.is_error, outcome.text);
      session.transcript.push_back(
          entry("tool", (outcome.is_error ? "\u26a0 " : "\u2713 ") + call.name, outcome.text));
      results.push_back(ToolResult{call.id, call.name, outcome.text, outcome.is_error});
    }
    // All results of a round go into one message, in the order of the calls, each tied to its call
    // by id.
    session.messages.push_back({Role::User, std::move(results)});

    // Checked only after the results are stored, so that the history holds no unanswered call when
    // the send gives up. The tools of the last allowed round have therefore run, but the model
    // does not see their results in this send.
    if (round >= kRoundLimit) {
      throw CommandError("Stopped after " + std::to_string(kRoundLimit) +
                         " tool rounds without a final answer.");
    }
  }
}

// Cached reads are priced apart from input, so `usage.input` must not include them or they would
// be charged twice. For a "sonnet" model, 200,000 input, 10,000 output and 1,000,000 cached tokens
// cost 0.60 + 0.15 + 0.30 = 1.05 dollars, which gives about 0.83 pounds.
double cost_gbp(std::string_view model, const TokenUsage& usage) {
  const std::string name = ascii_lower(model);
  const PriceRow* row = &kOtherModels;
  for (const PriceRow& candidate : kPrices) {
    if (name.find(candidate.family) != std::string::npos) {
      row = &candidate;
      break;
    }
  }
  const double usd = (static_cast<double>(usage.input) / 1'000'000.0 * row->input +
                      static_cast<double>(usage.output) / 1'000'000.0 * row->output) +
                     static_cast<double>(usage.cache_read) / 1'000'000.0 * row->cache_read;
  return usd * kGbpPerUsd;
}

std::string ledger_line(Provider provider, std::string_view model, const TokenUsage& usage,
                        double gbp, uint64_t ts) {
  const json line = {{"cache_read", usage.cache_read},
                     {"gbp", gbp},
                     {"input", usage.input},
                     {"model", model},
                     {"output", usage.output},
                     {"provider", provider.id()},
                     {"ts", ts}};
  // The newline is part of the returned text, so that the record and its end go out in the same
  // write.
  return to_json_text(line) + "\n";
}

void append_ledger(AppHandle& app, Provider provider, std::string_view model,
                   const TokenUsage& usage, double gbp) {
  // Building the line is inside the try as well, so a failure there is swallowed like a failed
  // write.
  try {
    const std::string line = ledger_line(provider, model, usage, gbp, unix_seconds());
    const std::filesystem::path dir = app.app_data_dir();
    // Without a data directory there is nowhere to keep a ledger, and the record is dropped.
    if (dir.empty())
      return;
    (void)create_app_data_dir(dir);
    // One write() on an O_APPEND descriptor: lines never mix, also across processes.
    const UniqueFd file(::open((dir / kLedgerFile).c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kAppDataFileMode));
    if (file)
      write_all(file.get(), line);
  } catch (...) {
    // The ledger is a record for the user; a send never fails because of it.
  }
}

}  // namespace velkora::ask_velkora

namespace velkora {

void register_ask_velkora_turn_commands(CommandTable& table) {
  table.add("ask_velkora_send", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    // The command answers with the final text alone; the steps before it are reported through
    // events while the send runs.
    const std::string message = args.get<std::string>("message");
    return Answer::of(json(ask_velkora::send_message(ctx.app, ctx.states.ask, message)));
  });
}

}  // namespace velkora
