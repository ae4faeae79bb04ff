// Sends of the assistant end to end through the dispatcher: a session started with the gateway
// stand-in, stand-in model services of each provider's shape, and a scripted page answering
// host calls; run under tests/with-keyring.sh (a start stores its key).

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "ask_velkora/host_calls.h"
#include "ask_velkora/keys.h"
#include "ask_velkora/model_stand_in.h"
#include "ask_velkora/session.h"
#include "ask_velkora/turn.h"
#include "build_paths.h"
#include "common/keyring.h"
#include "common/run_settings.h"
#include "support/command_call.h"
#include "support/run_harness.h"
#include "support/scripted_page.h"
#include "support/temp_dir.h"

namespace velkora::ask_velkora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ModelStandIn;
using testing::ScriptedPage;
using testing::TempDir;

const std::string kGateway = VELKORA_SOURCE_DIR "/tests/cpp/support/mcp_gateway_stand_in.py";
const std::string kLedger = "ask_velkora_ledger.jsonl";
const json kLayout = json::parse(
    R"({"ok": true, "folder": "/rushes/day1", "angles": [{"angle": "A", "channels": 2,
        "labels": {"1": "Boom"}}, {"angle": "B", "channels": 1, "labels": {}}]})");
const std::string kLayoutText =
    R"({"angles":[{"angle":"A","channels":2,"labels":{"1":"Boom"}},)"
    R"({"angle":"B","channels":1,"labels":{}}],"folder":"/rushes/day1","ok":true})";

struct Call {
  std::string id;  // ignored for Gemini, whose calls carry no id
  std::string name;
  json input = json::object();
};

// A reply in the shape of `provider`'s service: `text` (when not empty) before `calls`, with
// the given token counts. `stop` is Anthropic's stop reason ("tool_use" when there are calls).
json reply(Provider provider, const std::string& text, const std::vector<Call>& calls,
           uint64_t in = 10, uint64_t out = 5, uint64_t cache = 0, std::string stop = "") {
  switch (provider.kind()) {
    case Provider::Anthropic: {
      json content = json::array();
      if (!text.empty())
        content.push_back({{"type", "text"}, {"text", text}});
      for (const Call& c : calls)
        content.push_back(
            {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.input}});
      if (stop.empty())
        stop = calls.empty() ? "end_turn" : "tool_use";
      return {{"content", content},
              {"stop_reason", stop},
              {"usage",
               {{"input_tokens", in}, {"output_tokens", out}, {"cache_read_input_tokens", cache}}}};
    }
    case Provider::Gemini: {
      json parts = json::array();
      if (!text.empty())
        parts.push_back({{"text", text}});
      for (const Call& c : calls)
        parts.push_back({{"functionCall", {{"name", c.name}, {"args", c.input}}}});
      return {{"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}}}},
              {"usageMetadata",
               {{"promptTokenCount", in + cache},
                {"cachedContentTokenCount", cache},
                {"candidatesTokenCount", out}}}};
    }
    case Provider::Grok: {
      json message = {{"role", "assistant"}, {"content", text.empty() ? json() : json(text)}};
      for (const Call& c : calls) {
        message["tool_calls"].push_back(
            {{"id", c.id},
             {"type", "function"},
             {"function", {{"name", c.name}, {"arguments", to_json_text(c.input)}}}});
      }
      return {{"choices", {{{"message", message}}}},
              {"usage",
               {{"prompt_tokens", in + cache},
                {"completion_tokens", out},
                {"prompt_tokens_details", {{"cached_tokens", cache}}}}}};
    }
  }
  return {};
}

class AssistantSend : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_run_settings({{"askVelkora",
                           {{"gatewayPath", kGateway},
                            {"gatewayHandshakeTimeoutSeconds", 60},
                            {"hostCallTimeoutSeconds", 600},
                            {"anthropicBaseUrl", model_.base_url()},
                            {"geminiBaseUrl", model_.base_url()},
                            {"grokBaseUrl", model_.base_url()}}}});
    ::setenv("QRV_STAND_IN_MODE", "normal", 1);
  }
  void TearDown() override {
    reset_session(states_.ask);
    for (const Provider p : {Provider::Anthropic, Provider::Gemini, Provider::Grok})
      keyring_delete(keychain_service(), keychain_account(p));
  }

  Answer call(const std::string& command, json args = json::object()) {
    return testing::call_command(page_, states_, command, std::move(args), 120s);
  }
  std::future<Answer> start_send(const std::string& message) {
    return testing::start_command(page_, states_, "ask_velkora_send", json{{"message", message}});
  }
  Answer send(const std::string& message) {
    return call("ask_velkora_send", {{"message", message}});
  }

  // Starts a session with `provider` (and its default model) and forgets the start's events.
  void start(Provider provider) {
    const Answer started =
        call("ask_velkora_start", {{"token", "tok"},
                                   {"provider", provider.id()},
                                   {"apiKey", std::string(provider.key_prefix()) + "test-key"}});
    ASSERT_EQ(started.kind, Answer::Kind::Json) << started.text;
    page_.clear_events();
  }

  std::shared_ptr<AskSession> session() {
    std::lock_guard lock(states_.ask.mutex);
    return states_.ask.session;
  }
  std::vector<json> transcript() {
    return json::parse(call("ask_velkora_state").text)["transcript"].get<std::vector<json>>();
  }
  json request_body(size_t i) { return json::parse(model_.requests().at(i).body); }
  std::vector<json> events_of(const std::string& kind) {
    std::vector<json> out;
    for (const json& e : page_.assistant_events()) {
      if (e["kind"] == kind)
        out.push_back(e);
    }
    return out;
  }
  std::vector<json> ledger() {
    std::ifstream in(dir_ / kLedger);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(json::parse(line));
    return lines;
  }

  ModelStandIn model_;
  TempDir dir_;
  ManagedStates states_;
  ScriptedPage page_{dir_.path(), states_};
};

TEST_F(AssistantSend, HostCallRoundThenFinalText) {
  start(Provider::Anthropic);
  const json labels = {{"labels", json::array({{{"angle", "A"}, {"name", "Boom"}, {"track", 1}}})}};
  model_.script_json(reply(Provider::Anthropic, "Let me look.",
                           {{"toolu_1", "get_audio_layout"},
                            {"toolu_2", "read_track_map", {{"path", "/no/such/map.csv"}}}},
                           100, 20, 7));
  model_.script_json(
      reply(Provider::Anthropic, "", {{"toolu_3", "apply_audio_labels", labels}}, 150, 30, 0));
  model_.script_json(reply(Provider::Anthropic, "Angle A channel 1 is now Boom.", {}, 200, 40, 3));
  page_.answer_with(
      {kLayout, {{"applied", 1}, {"ok", true}, {"skipped", 0}, {"template_id", nullptr}}});

  const Answer answer = send("Map the boom to A");
  ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.text;
  EXPECT_EQ(answer.text, R"("Angle A channel 1 is now Boom.")");

  EXPECT_EQ(page_.kinds(),
            (std::vector<std::string>{"assistant", "tool_call", "host_call", "tool_result",
                                      "tool_call", "tool_result", "tool_call", "host_call",
                                      "tool_result", "assistant", "usage", "final"}));
  const std::vector<json> host_calls = events_of("host_call");
  const std::string first_id = host_calls[0]["call_id"];
  const uint64_t n = std::stoull(first_id.substr(3));
  EXPECT_EQ(host_calls[0], (json{{"args", json::object()},
                                 {"call_id", "hc_" + std::to_string(n)},
                                 {"kind", "host_call"},
                                 {"tool", "get_audio_layout"}}));
  EXPECT_EQ(host_calls[1]["call_id"], "hc_" + std::to_string(n + 1));
  EXPECT_EQ(host_calls[1]["args"], labels);
  const std::vector<json> results = events_of("tool_result");
  EXPECT_EQ(results[0], (json{{"is_error", false},
                              {"kind", "tool_result"},
                              {"name", "get_audio_layout"},
                              {"text", kLayoutText}}));
  EXPECT_EQ(results[1]["is_error"], true);
  const std::string missing = R"({"error":"file not found: /no/such/map.csv","ok":false})";
  EXPECT_EQ(results[1]["text"], missing);
  EXPECT_EQ(events_of("tool_call")[1], (json{{"input", {{"path", "/no/such/map.csv"}}},
                                             {"kind", "tool_call"},
                                             {"name", "read_track_map"}}));
  EXPECT_EQ(to_json_text(events_of("usage")[0]),
            R"({"cache_read":10,"gbp":)" +
                to_json_text(json(cost_gbp("claude-opus-4-8", {450, 90, 10}))) +
                R"(,"input":450,"kind":"usage","model":"claude-opus-4-8","output":90,)"
                R"("provider":"anthropic","session_gbp":)" +
                to_json_text(json(cost_gbp("claude-opus-4-8", {450, 90, 10}))) +
                R"(,"session_total":550,"total":550})");
  EXPECT_EQ(events_of("final")[0],
            (json{{"kind", "final"}, {"text", "Angle A channel 1 is now Boom."}}));

  const json greeting = entry("assistant", std::nullopt, kGreeting);
  EXPECT_EQ(
      json(transcript()),
      json::array({greeting, entry("user", std::nullopt, "Map the boom to A"),
                   entry("assistant", std::nullopt, "Let me look."),
                   entry("tool", "\u2192 get_audio_layout", "{}"),
                   entry("tool", "\u2713 get_audio_layout", kLayoutText),
                   entry("tool", "\u2192 read_track_map", "{\n  \"path\": \"/no/such/map.csv\"\n}"),
                   entry("tool", "\u26a0 read_track_map", missing),
                   entry("tool", "\u2192 apply_audio_labels",
                         "{\n  \"labels\": [\n    {\n      \"angle\": \"A\",\n      \"name\": "
                         "\"Boom\",\n      \"track\": 1\n    }\n  ]\n}"),
                   entry("tool", "\u2713 apply_audio_labels",
                         R"({"applied":1,"ok":true,"skipped":0,"template_id":null})"),
                   entry("assistant", std::nullopt, "Angle A channel 1 is now Boom.")}));

  // Round two sent one user message with both results, in call order, after the calls.
  ASSERT_EQ(model_.requests().size(), 3u);
  const json second = request_body(1)["messages"];
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2], json::parse(R"({"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "toolu_1", "content": )" +
                                   json(kLayoutText).dump() +
                                   R"(, "is_error": false},
      {"type": "tool_result", "tool_use_id": "toolu_2", "content": )" +
                                   json(missing).dump() + R"(, "is_error": true}]})"));

  const std::vector<json> lines = ledger();
  ASSERT_EQ(lines.size(), 1u);
  const uint64_t ts = lines[0]["ts"];
  EXPECT_EQ(std::to_string(ts).size(), 10u);
  EXPECT_EQ(to_json_text(lines[0]),
            R"({"cache_read":10,"gbp":)" +
                to_json_text(json(cost_gbp("claude-opus-4-8", {450, 90, 10}))) +
                R"(,"input":450,"model":"claude-opus-4-8","output":90,)"
                R"("provider":"anthropic","ts":)" +
                std::to_string(ts) + "}");
  EXPECT_EQ(pending_host_calls(), 0u);
}

TEST_F(AssistantSend, EachProviderCarriesThePagesAnswerBack) {
  const struct {
    Provider provider;
    const char* model;
    // Where the second request holds the tool's answer.
    const char* answer_pointer;
  } cases[] = {
      {Provider::Gemini, "gemini-3.5-flash",
       "/contents/2/parts/0/functionResponse/response/result"},
      {Provider::Grok, "grok-4", "/messages/3/content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider.id()));
    start(c.provider);
    const size_t first_request = model_.requests().size();
    model_.script_json(reply(c.provider, "", {{"call_1", "get_audio_layout"}}, 40, 8, 2));
    model_.script_json(reply(c.provider, "Two angles.", {}, 60, 12, 0));
    page_.answer_with({kLayout});

    EXPECT_EQ(send("what is loaded?").text, R"("Two angles.")");
    EXPECT_EQ(page_.kinds(), (std::vector<std::string>{"tool_call", "host_call", "tool_result",
                                                       "assistant", "usage", "final"}));
    const json second = request_body(first_request + 1);
    EXPECT_EQ(second.at(json::json_pointer(c.answer_pointer)), kLayoutText) << second.dump();
    const json usage = events_of("usage").at(0);
    EXPECT_EQ(usage["provider"], c.provider.id());
    EXPECT_EQ(usage["model"], c.model);
    EXPECT_EQ(usage["total"], 122);
    EXPECT_EQ(ledger().back()["provider"], c.provider.id());
    page_.clear_events();
  }
  EXPECT_EQ(ledger().size(), 2u);
}

TEST_F(AssistantSend, ToolCallsForeverStopAfterSixteenRounds) {
  start(Provider::Anthropic);
  model_.script_json(reply(Provider::Anthropic, "Reading the map.",
                           {{"toolu_0", "read_track_map", {{"path", "/none"}}}}));
  model_.otherwise_json(
      reply(Provider::Anthropic, "", {{"toolu_n", "read_track_map", {{"path", "/none"}}}}));

  const Answer answer = send("map it");
  EXPECT_EQ(answer.kind, Answer::Kind::Failure);
  EXPECT_EQ(answer.text, "Stopped after 16 tool rounds without a final answer.");
  EXPECT_EQ(model_.requests().size(), 16u);
  // The sixteenth round's tool still ran and its result is in the history.
  EXPECT_EQ(events_of("tool_result").size(), 16u);
  EXPECT_TRUE(events_of("usage").empty());
  EXPECT_TRUE(events_of("final").empty());
  const std::shared_ptr<AskSession> s = session();
  ASSERT_EQ(s->messages.size(), 1u + 16 * 2);
  EXPECT_EQ(s->messages.back().role, Role::User);
  EXPECT_TRUE(std::holds_alternative<ToolResult>(s->messages.back().blocks.at(0)));
  EXPECT_EQ(s->session_input, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / kLedger));
}

TEST_F(AssistantSend, ModelFailureEndsTheSendWithItsText) {
  start(Provider::Anthropic);
  model_.script({{500, R"({"type":"error","error":{"type":"api_error","message":"Overloaded"}})"}});
  EXPECT_EQ(send("hello").text, "Anthropic 500: Overloaded");
  EXPECT_TRUE(page_.assistant_events().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / kLedger));
  // What the send appended stays: the next send carries it.
  const std::vector<json> entries = transcript();
  EXPECT_EQ(entries.back(), entry("user", std::nullopt, "hello"));

  model_.script_json(reply(Provider::Anthropic, "Hi.", {}));
  EXPECT_EQ(send("").text, R"("Hi.")");
  const json messages = request_body(1)["messages"];
  EXPECT_EQ(messages, json::parse(R"([
      {"role": "user", "content": [{"type": "text", "text": "hello"}]},
      {"role": "user", "content": [{"type": "text", "text": ""}]}])"));
  EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(AssistantSend, ReplyDoneWithToolCallsLeavesAHistoryTheProviderAccepts) {
  start(Provider::Anthropic);
  // Cut off at its token limit in the middle of a call.
  model_.script_json(reply(Provider::Anthropic, "I will apply",
                           {{"toolu_cut", "apply_audio_labels", {{"labels", json::array()}}}}, 10,
                           8192, 0, "max_tokens"));
  EXPECT_EQ(send("label everything").text, R"("I will apply")");
  EXPECT_EQ(page_.kinds(), (std::vector<std::string>{"assistant", "usage", "final"}));
  EXPECT_TRUE(page_.unanswered().empty()) << "the cut-off call must not run";

  page_.clear_events();
  model_.script_json(reply(Provider::Anthropic, "Done for real.", {}));
  const Answer next = send("go on");
  EXPECT_EQ(next.text, R"("Done for real.")");
  const json messages = request_body(1)["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], json::parse(R"({"role": "user", "content": [{"type": "tool_result",
      "tool_use_id": "toolu_cut", "content": "not run", "is_error": true}]})"));
  // The transcript shows what the page saw: no tool lines for the call that did not run.
  for (const json& e : transcript())
    EXPECT_NE(e["role"], "tool");
}

TEST_F(AssistantSend, HostCallTimesOutAndTheModelHearsIt) {
  overlay_run_settings({{"askVelkora", {{"hostCallTimeoutSeconds", 1}}}});
  start(Provider::Anthropic);
  model_.script_json(reply(Provider::Anthropic, "", {{"toolu_1", "get_audio_layout"}}));
  model_.script_json(reply(Provider::Anthropic, "The desktop did not answer.", {}));

  EXPECT_EQ(send("layout?").text, R"("The desktop did not answer.")");
  const json result = events_of("tool_result").at(0);
  EXPECT_EQ(result["text"], "get_audio_layout: timed out waiting for the desktop to finish");
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(transcript().at(3)["title"], "\u26a0 get_audio_layout");

  ASSERT_EQ(page_.unanswered().size(), 1u);
  const std::string late = page_.unanswered()[0];
  EXPECT_EQ(call("ask_velkora_host_result", {{"callId", late}, {"result", kLayout}}).text,
            "no pending host call " + late);
}

TEST_F(AssistantSend, SendsQueueInArrivalOrderWhileTheHostAnswers) {
  start(Provider::Anthropic);
  model_.script_json(reply(Provider::Anthropic, "", {{"toolu_1", "get_audio_layout"}}));
  model_.script_json(reply(Provider::Anthropic, "first", {}, 10, 5));
  model_.script_json(reply(Provider::Anthropic, "second", {}, 20, 5));

  // The first send waits on its host call with the session held...
  std::future<Answer> first = start_send("one");
  ASSERT_TRUE(eventually([&] { return page_.unanswered().size() == 1; }));
  std::future<Answer> second = start_send("two");
  ASSERT_TRUE(eventually([&] { return states_.ask.mutex.contenders() == 2; }));
  std::future<Answer> state =
      testing::start_command(page_, states_, "ask_velkora_state", json::object());
  ASSERT_TRUE(eventually([&] { return states_.ask.mutex.contenders() == 3; }));
  // ...while the page's answer needs no lock.
  EXPECT_EQ(
      call("ask_velkora_host_result", {{"callId", page_.unanswered()[0]}, {"result", kLayout}})
          .text,
      "null");

  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get().text, R"("first")");
  EXPECT_EQ(second.get().text, R"("second")");
  const json state_answer = json::parse(state.get().text);
  EXPECT_EQ(state_answer["transcript"].back(), entry("assistant", std::nullopt, "second"));
  std::vector<json> finals = events_of("final");
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0]["text"], "first");
  EXPECT_EQ(finals[1]["text"], "second");
  // The session's totals grow with each finished send, and survive a cleared history.
  EXPECT_EQ(events_of("usage")[1]["session_total"], 10 + 5 + 10 + 5 + 20 + 5);
  ASSERT_EQ(call("ask_velkora_clear_history").text, "null");
  page_.clear_events();
  model_.script_json(reply(Provider::Anthropic, "third", {}, 1, 1));
  EXPECT_EQ(send("three").text, R"("third")");
  EXPECT_EQ(events_of("usage")[0]["session_total"], 55 + 2);
  EXPECT_EQ(request_body(3)["messages"].size(), 1u);
  EXPECT_EQ(ledger().size(), 3u);
}

// ---- the same through the headless harness: its scripted page answers the first host call -

TEST(AssistantSendHarness, FirstHostCallOfTheProcessIsHc0) {
  ModelStandIn model;
  model.script_json(reply(Provider::Anthropic, "", {{"toolu_1", "get_audio_layout"}}));
  model.script_json(reply(Provider::Anthropic, "Angles A and B.", {}));
  TempDir dir;
  const std::filesystem::path settings = dir / "settings.json";
  std::ofstream(settings)
      << json{{"askVelkora", {{"gatewayPath", kGateway}, {"anthropicBaseUrl", model.base_url()}}}}
             .dump();
  const std::filesystem::path answers = dir / "answers.jsonl";
  std::ofstream(answers) << to_json_text(kLayout) << "\n";
  const std::filesystem::path input = dir / "input.jsonl";
  std::ofstream(input)
      << R"({"cmd": "ask_velkora_start", "args": {"token": "t", "apiKey": "sk-ant-h"}})"
      << "\n"
      << R"({"cmd": "ask_velkora_send", "args": {"message": "layout?"}})"
      << "\n";
  const CapturedOutput out =
      run_capture({"/bin/sh",
                   {"-c", "exec \"$0\" session --settings \"$1\" --host-answers \"$2\" < \"$3\"",
                    VELKORA_CORE_EXE, settings.string(), answers.string(), input.string()},
                   {{"XDG_DATA_HOME", dir.path().string()}, {"QRV_STAND_IN_MODE", "normal"}}});
  ASSERT_EQ(out.status.code, 0) << out.stderr_bytes << out.stdout_bytes;
  std::vector<json> send_lines;
  for (const json& line : testing::json_lines(out.stdout_bytes)) {
    if (line["line"] == 1)
      send_lines.push_back(line);
  }
  std::vector<std::string> kinds;
  for (const json& line : send_lines) {
    if (line.contains("payload"))
      kinds.push_back(line["payload"]["kind"]);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_call", "host_call", "tool_result", "assistant",
                                             "usage", "final"}));
  EXPECT_EQ(send_lines[1]["payload"], json::parse(R"({"args": {}, "call_id": "hc_0",
                                                      "kind": "host_call",
                                                      "tool": "get_audio_layout"})"));
  EXPECT_NE(std::find(send_lines.begin(), send_lines.end(),
                      json::parse(R"({"host_call": "hc_0", "line": 1, "ok": null})")),
            send_lines.end());
  EXPECT_NE(std::find(send_lines.begin(), send_lines.end(),
                      json::parse(R"({"line": 1, "ok": "Angles A and B."})")),
            send_lines.end());
}

}  // namespace
}  // namespace velkora::ask_velkora
