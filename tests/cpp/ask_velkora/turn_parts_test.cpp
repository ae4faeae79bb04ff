// The pieces of a send that need no model and no gateway: host calls answered by a scripted
// page through the dispatcher, the cost table and the ledger.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ask_velkora/host_calls.h"
#include "ask_velkora/turn.h"
#include "common/run_settings.h"
#include "support/command_call.h"
#include "support/scripted_page.h"
#include "support/temp_dir.h"

namespace velkora::ask_velkora {
namespace {

using namespace std::chrono_literals;
using testing::call_command;
using testing::eventually;
using testing::ScriptedPage;
using testing::TempDir;

// Host calls are made on one side by run_host_bridge and answered on the other by the scripted
// page, either from its queue of prepared answers or by a test calling host_result by hand.
class HostCalls : public ::testing::Test {
 protected:
  // Answers a call as the page would, through the command dispatcher. The returned text tells
  // whether a waiting call took the answer: "null" if so, otherwise a refusal that names the id.
  Answer host_result(const std::string& call_id, json result = json::object()) {
    return call_command(page_, states_, "ask_velkora_host_result",
                        json{{"callId", call_id}, {"result", std::move(result)}});
  }

  TempDir dir_;
  ManagedStates states_;
  // Declared last because it is built from dir_ and states_; members are constructed in this order
  // and destroyed in reverse.
  ScriptedPage page_{dir_.path(), states_};
};

TEST_F(HostCalls, TheAnswerBecomesTheResultText) {
  // Only a boolean false under "ok" marks an error. The string "false", the number 0, a missing
  // "ok" and values that are not objects all count as success. The text is the answer written
  // compactly with sorted keys, so "applied" comes before "ok".
  const struct {
    const char* answer;
    const char* text;
    bool is_error;
  } cases[] = {
      {R"({"ok": true, "applied": 2})", R"({"applied":2,"ok":true})", false},
      {R"({"ok": false, "error": "no rushes loaded"})",
       R"({"error":"no rushes loaded","ok":false})", true},
      {R"({"skipped": 1})", R"({"skipped":1})", false},
      {R"({"ok": "false"})", R"({"ok":"false"})", false},
      {R"({"ok": 0})", R"({"ok":0})", false},
      {"42", "42", false},
      {"null", "null", false},
  };
  // All answers are queued before the first call, so the calls below must use them in the same
  // order for each case to meet its own answer.
  for (const auto& c : cases)
    page_.answer_with({json::parse(c.answer)});
  for (const auto& c : cases) {
    EXPECT_EQ(run_host_bridge(page_, "apply_audio_labels", json::object(), 60s),
              (ToolOutcome{c.text, c.is_error}))
        << c.answer;
  }
  // An answered call must also leave the table of waiting calls.
  EXPECT_EQ(pending_host_calls(), 0u);
}

TEST_F(HostCalls, EventCarriesTheCallAndIdsCountUp) {
  page_.answer_with({json::object(), json::object()});
  const json input = {{"labels", json::array({{{"angle", "A"}, {"track", 1}, {"name", "Boom"}}})}};
  run_host_bridge(page_, "get_audio_layout", json::object(), 60s);
  run_host_bridge(page_, "apply_audio_labels", input, 60s);
  const std::vector<json> events = page_.assistant_events();
  ASSERT_EQ(events.size(), 2u);
  const std::string first = events[0]["call_id"];
  ASSERT_TRUE(first.starts_with("hc_"));
  // The starting number is read from the first event instead of assumed, since calls made earlier
  // in the same process may have advanced the count. If the first id is hc_7, the second must be
  // hc_8.
  const uint64_t n = std::stoull(first.substr(3));
  // Compared as text to pin the key order and compact form; the second event is compared as a
  // value, which checks that the arguments arrive unchanged.
  EXPECT_EQ(to_json_text(events[0]), R"({"args":{},"call_id":"hc_)" + std::to_string(n) +
                                         R"(","kind":"host_call","tool":"get_audio_layout"})");
  EXPECT_EQ(events[1], (json{{"args", input},
                             {"call_id", "hc_" + std::to_string(n + 1)},
                             {"kind", "host_call"},
                             {"tool", "apply_audio_labels"}}));
}

TEST_F(HostCalls, OnlyAWaitingCallTakesAnAnswer) {
  EXPECT_EQ(host_result("hc_made_up").text, "no pending host call hc_made_up");
  // The id is neither trimmed nor normalised: its own leading space follows the one in the
  // message, hence two spaces.
  EXPECT_EQ(host_result(" hc_0 ").text, "no pending host call  hc_0 ");

  // No scripted answer: the call waits until the test answers it, twice.
  std::future<ToolOutcome> call = std::async(std::launch::async, [&] {
    // The call blocks its caller, so it needs a thread of its own. The future's destructor waits
    // for that thread, so the call cannot outlive the fixture it refers to.
    return run_host_bridge(page_, "get_audio_layout", json::object(), 120s);
  });
  // The id exists only once the call has reached the page, so wait for that before reading it.
  ASSERT_TRUE(eventually([&] { return page_.unanswered().size() == 1; }));
  const std::string id = page_.unanswered()[0];
  const Answer first = host_result(id, {{"ok", true}});
  // Deliberately contradicts the first answer: had it been taken, the outcome below would be an
  // error with "ok" false.
  const Answer second = host_result(id, {{"ok", false}});
  EXPECT_EQ(first.text, "null");
  EXPECT_EQ(second.text, "no pending host call " + id);
  EXPECT_EQ(call.get(), (ToolOutcome{R"({"ok":true})", false}));
}

TEST_F(HostCalls, UnansweredCallTimesOutAndALateAnswerFindsNothing) {
  const ToolOutcome outcome = run_host_bridge(page_, "apply_audio_labels", json::object(), 50ms);
  EXPECT_EQ(outcome,
            (ToolOutcome{"apply_audio_labels: timed out waiting for the desktop to finish", true}));
  ASSERT_EQ(page_.unanswered().size(), 1u);
  // A call that gives up withdraws its own entry, which is why the late answer below is refused.
  EXPECT_EQ(pending_host_calls(), 0u);
  const std::string id = page_.unanswered()[0];
  EXPECT_EQ(host_result(id).text, "no pending host call " + id);
}

TEST_F(HostCalls, TheWaitComesFromTheSettings) {
  // With no wait passed to run_host_bridge, the setting decides; one second keeps the test short.
  overlay_run_settings({{"askVelkora", {{"hostCallTimeoutSeconds", 1}}}});
  const ToolOutcome outcome = run_host_bridge(page_, "get_audio_layout", json::object());
  EXPECT_EQ(outcome.text, "get_audio_layout: timed out waiting for the desktop to finish");
  // The settings do not belong to the fixture, so the one-second wait would otherwise remain for
  // later tests.
  overlay_run_settings({{"askVelkora", {{"hostCallTimeoutSeconds", 600}}}});
  EXPECT_EQ(run_settings().host_call_timeout_seconds, 600);
}

TEST_F(HostCalls, AnswerReachesTheCallWhileTheAssistantIsHeld) {
  // A send holds AskState for as long as its host call waits; the page's answer must not
  // need it.
  std::lock_guard held(states_.ask.mutex);
  // If delivering the answer needed the mutex held here, it could not finish while the call waits,
  // and the text would be the timeout message instead.
  page_.answer_with({{{"ok", true}}});
  EXPECT_EQ(run_host_bridge(page_, "get_audio_layout", json::object(), 60s).text, R"({"ok":true})");
}

TEST(Send, WithoutASessionFailsAndCreatesNone) {
  TempDir dir;
  ManagedStates states;
  ScriptedPage page(dir.path(), states);
  // Besides the message, a refused send must leave no trace: no session, no event to the page and
  // no ledger file.
  EXPECT_EQ(call_command(page, states, "ask_velkora_send", json{{"message", "hi"}}).text,
            "No Ask Velkora session \u2014 start one first.");
  EXPECT_FALSE(states.ask.session);
  EXPECT_TRUE(page.assistant_events().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "ask_velkora_ledger.jsonl"));
}

TEST(Cost, FirstFamilyInTheTableAnswers) {
  // A million tokens of each kind makes the cost the plain sum of the three prices per million.
  // For opus that is 15 + 75 + 1.5 = 91.5, times 0.79 = 72.285.
  const TokenUsage million_each{1'000'000, 1'000'000, 1'000'000};
  // Matching looks for a family name anywhere in the model, ignoring case, and table order settles
  // ties: "sonnet-opus-mix" is priced as opus and "grok-flash" as flash. Unknown and empty names
  // get the same prices as gpt-4o.
  const struct {
    const char* model;
    double usd;  // input + output + cache read prices of the family
  } cases[] = {
      {"claude-opus-4-8", 15 + 75 + 1.5},
      {"Claude-Sonnet-4-5", 3 + 15 + 0.3},
      {"claude-HAIKU-4", 0.8 + 4 + 0.08},
      {"gemini-3.5-flash", 0.3 + 2.5 + 0.075},
      {"gemini-2.5-pro", 1.25 + 10 + 0.31},
      {"GROK-4", 3 + 15 + 0.75},
      {"gpt-4o", 5 + 15 + 0.5},
      {"", 5 + 15 + 0.5},
      {"sonnet-opus-mix", 15 + 75 + 1.5},
      {"grok-flash", 0.3 + 2.5 + 0.075},
      {"\u00d3PUS", 5 + 15 + 0.5},  // only ASCII letters are compared case-blind
  };
  for (const auto& c : cases)
    EXPECT_NEAR(cost_gbp(c.model, million_each), c.usd * 0.79, 1e-9) << c.model;

  // Without cache reads only input and output count: (15 + 75) * 0.79 = 71.1.
  EXPECT_NEAR(cost_gbp("claude-opus-4-8", {1'000'000, 1'000'000, 0}), 71.1, 1e-9);
  EXPECT_EQ(cost_gbp("grok-4", {}), 0.0);
  // Small counts must not be rounded to pence or whole thousands: 0.0036 + 0.005175 + 0.00005025 =
  // 0.00882525, times 0.79 is about 0.00697.
  EXPECT_NEAR(cost_gbp("grok-4", {1200, 345, 67}),
              ((1200 / 1e6 * 3 + 345 / 1e6 * 15) + 67 / 1e6 * 0.75) * 0.79, 1e-15);
}

TEST(Ledger, LineIsCompactWithSortedKeys) {
  // The newline is part of the line, so appending lines one after another keeps one record per
  // row.
  EXPECT_EQ(ledger_line(Provider::Grok, "grok-4", {1200, 345, 67}, 0.5, 1767225600),
            R"({"cache_read":67,"gbp":0.5,"input":1200,"model":"grok-4","output":345,)"
            R"("provider":"grok","ts":1767225600})"
            "\n");
  // A zero cost stays a floating-point 0.0 while zero counts stay integers, and quotes in a model
  // name are escaped.
  EXPECT_EQ(ledger_line(Provider::Anthropic, "claude \"x\"", {}, 0, 0),
            R"({"cache_read":0,"gbp":0.0,"input":0,"model":"claude \"x\"","output":0,)"
            R"("provider":"anthropic","ts":0})"
            "\n");
}

TEST(Ledger, AppendsInTheDataFolderAndIgnoresFailures) {
  TempDir dir;
  ManagedStates states;
  // Reads one JSON value per row; a missing file gives an empty list, which the size check then
  // catches.
  const auto read_lines = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::vector<json> lines;
    while (std::getline(in, line))
      lines.push_back(json::parse(line));
    return lines;
  };

  // The folder is made with its parents; lines accumulate.
  ScriptedPage page(dir / "a" / "b", states);
  // The ledger's clock: time() reads a coarser one that may still show the second before.
  const auto unix_now = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  // Taken before the first append, so the recorded time must lie between this second and the one
  // read after the file is checked.
  const uint64_t before = unix_now();
  append_ledger(page, Provider::Gemini, "gemini-3.5-flash", {1, 2, 3}, 0.25);
  append_ledger(page, Provider::Anthropic, "claude-opus-4-8", {4, 5, 6}, 1.5);
  const std::vector<json> lines = read_lines(dir / "a" / "b" / "ask_velkora_ledger.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["provider"], "gemini");
  EXPECT_EQ(lines[1]["provider"], "anthropic");
  const uint64_t ts = lines[1]["ts"];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, unix_now());

  // A file where the folder should be: nothing is written, nothing fails.
  std::ofstream(dir / "blocked") << "x";
  // "blocked" is a regular file, so no folder can be made beneath it.
  ScriptedPage blocked(dir / "blocked" / "data", states);
  append_ledger(blocked, Provider::Grok, "grok-4", {1, 1, 1}, 0.1);
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked" / "data"));
  ScriptedPage nowhere("", states);
  // With an empty folder path, the check is simply that the call returns without throwing.
  append_ledger(nowhere, Provider::Grok, "grok-4", {1, 1, 1}, 0.1);
}

}  // namespace
}  // namespace velkora::ask_velkora
