// The assistant session commands with real gateways (our stand-in and the reference MCP
// server) and a real keyring: run under tests/with-keyring.sh.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "ask_velkora/keys.h"
#include "ask_velkora/mcp/tool_gateway.h"
#include "ask_velkora/session.h"
#include "build_paths.h"
#include "common/keyring.h"
#include "common/run_settings.h"
#include "support/child_processes.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora::ask_velkora {
namespace {

using namespace std::chrono_literals;
using testing::DirApp;
using testing::eventually;
using testing::TempDir;

const std::string kStandIn = VELKORA_SOURCE_DIR "/tests/cpp/support/mcp_gateway_stand_in.py";
const std::string kReference = VELKORA_SOURCE_DIR "/tests/mcp-reference/server-everything";
const std::string kGreetingEntry =
    R"({"role":"assistant","text":"Hi — I can help you explore and manage your media. Ask me )"
    R"(about your tenants, projects, uploads, or a clip's transcript."})";
const std::string kOfferedTools = R"(["get_audio_layout","read_track_map","apply_audio_labels"])";

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

class AssistantSession : public ::testing::Test {
 protected:
  void SetUp() override {
    use_gateway(kStandIn);
    set_handshake_limit(60);
    overlay_run_settings({{"page", {{"brokerEndpoint", "https://broker.test"}}}});
    set_mode("normal");
    for (const char* var : {"ANTHROPIC_API_KEY", "GEMINI_API_KEY", "XAI_API_KEY"})
      ::unsetenv(var);
  }
  void TearDown() override {
    reset_session(states_.ask);
    for (const Provider p : {Provider::Anthropic, Provider::Gemini, Provider::Grok})
      keyring_delete(keychain_service(), keychain_account(p));
  }

  static void use_gateway(const std::string& path) {
    overlay_run_settings({{"askVelkora", {{"gatewayPath", path}}}});
  }
  static void set_handshake_limit(int seconds) {
    overlay_run_settings({{"askVelkora", {{"gatewayHandshakeTimeoutSeconds", seconds}}}});
  }
  static void set_mode(const std::string& mode) { ::setenv("QRV_STAND_IN_MODE", mode.c_str(), 1); }

  Answer call(const std::string& command, json args = json::object()) {
    auto answer = testing::start_command(app_, states_, command, std::move(args));
    if (answer.wait_for(120s) != std::future_status::ready)
      return Answer::failure("no answer");
    return answer.get();
  }
  Answer start(json args) { return call("ask_velkora_start", std::move(args)); }
  Answer start_with_key() { return start({{"token", "tok"}, {"apiKey", "sk-ant-test"}}); }

  // The session in place (in-process access, as the turn loop has it).
  std::shared_ptr<AskSession> session() {
    std::lock_guard lock(states_.ask.mutex);
    return states_.ask.session;
  }
  pid_t gateway_pid() { return session()->gateway->pid(); }
  json gateway_env() { return json::parse(mcp::gateway_call(*session()->gateway, "env", {}).text); }
  std::vector<json> assistant_events() {
    std::vector<json> out;
    for (const auto& [name, payload] : app_.events()) {
      EXPECT_EQ(name, "ask-velkora-event");
      out.push_back(payload);
    }
    return out;
  }

  TempDir dir_;
  DirApp app_{dir_.path()};
  ManagedStates states_;
};

TEST_F(AssistantSession, StartAnswersStartInfoAndTheSessionHoldsTheGreeting) {
  EXPECT_EQ(call("ask_velkora_state").text, R"({"started":false,"transcript":[]})");

  ::setenv("GEMINI_API_KEY", "AIza-not-for-the-gateway", 1);
  const Answer info = start({{"token", "  tok-123 \n"},
                             {"provider", nullptr},
                             {"model", "  "},
                             {"apiKey", "sk-ant-abc"}});
  EXPECT_EQ(info.text, R"({"gateway":"qrv-mcp-gateway-stand-in","version":"0.9.1","tools":)" +
                           kOfferedTools + R"(,"skill_prompt_chars":10717})");
  const std::vector<json> events = assistant_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_json_text(events[0]), R"({"kind":"status","text":"Connecting…"})");
  EXPECT_EQ(to_json_text(events[1]), R"({"gateway":"qrv-mcp-gateway-stand-in","kind":"ready",)"
                                     R"("tools":)" +
                                         kOfferedTools + R"(,"version":"0.9.1"})");

  EXPECT_EQ(call("ask_velkora_state").text,
            R"({"model":"claude-opus-4-8","provider":"anthropic","started":true,"transcript":[)" +
                kGreetingEntry + "]}");
  // The gateway gets the trimmed token and the broker, and none of the provider keys.
  EXPECT_EQ(gateway_env(), json::parse(R"({"QRV_BROKER_HTTP":"https://broker.test",
                                          "QRV_TOKEN":"tok-123","provider_keys":[]})"));
  const std::shared_ptr<AskSession> s = session();
  EXPECT_EQ(s->api_key, "sk-ant-abc");
  EXPECT_TRUE(s->messages.empty());
  EXPECT_EQ(s->tools.size(), 3u);
  EXPECT_EQ(s->system.size(), 10863u);
}

TEST_F(AssistantSession, ProviderAndModelChoices) {
  const struct {
    json provider;
    json model;
    std::string expected_provider;
    std::string expected_model;
  } cases[] = {
      {nullptr, nullptr, "anthropic", "claude-opus-4-8"},
      {" Gemini ", " \t", "gemini", "gemini-3.5-flash"},
      {"openai", nullptr, "anthropic", "claude-opus-4-8"},
      {"xai", "  grok-custom  ", "grok", "grok-custom"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(
        start({{"token", "t"}, {"provider", c.provider}, {"model", c.model}, {"apiKey", "k-123"}})
            .kind,
        Answer::Kind::Failure);
    const json state = json::parse(call("ask_velkora_state").text);
    EXPECT_EQ(state["provider"], c.expected_provider) << c.provider;
    EXPECT_EQ(state["model"], c.expected_model) << c.model;
  }
}

TEST_F(AssistantSession, BlankTokenFailsBeforeAnythingStarts) {
  for (const std::string token : {"", "   ", "\u3000\t\n"}) {
    const Answer a = start({{"token", token}, {"apiKey", "sk-ant-abc"}});
    EXPECT_EQ(a.text, "No QRV token — sign in to QRV 2.0 first.");
  }
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(keychain_get(Provider::Anthropic)) << "the key is not even looked at";
  EXPECT_EQ(start({{"apiKey", "k"}}).kind, Answer::Kind::Failure) << "token is required";
}

TEST_F(AssistantSession, KeyComesFromTheArgumentThenTheKeyringThenTheEnvironment) {
  // A given key is stored, even when the start then fails.
  use_gateway("/nonexistent/qrv-mcp-gateway");
  EXPECT_EQ(start({{"token", "t"}, {"provider", "grok"}, {"apiKey", "export K='xai-first'"}}).text,
            "Gateway binary not found at /nonexistent/qrv-mcp-gateway");
  EXPECT_EQ(keychain_get(Provider::Grok), "xai-first");
  use_gateway(kStandIn);

  // A given key that cleans to nothing falls back to the stored key, which wins over the
  // environment.
  ::setenv("XAI_API_KEY", "xai-from-env", 1);
  ASSERT_EQ(start({{"token", "t"}, {"provider", "grok"}, {"apiKey", " '' "}}).kind,
            Answer::Kind::Json);
  EXPECT_EQ(session()->api_key, "xai-first");

  // Nothing stored: the environment's value, exactly as set.
  keychain_clear(Provider::Grok);
  ::setenv("XAI_API_KEY", "  xai-env  ", 1);
  ASSERT_EQ(start({{"token", "t"}, {"provider", "grok"}}).kind, Answer::Kind::Json);
  EXPECT_EQ(session()->api_key, "  xai-env  ");
  EXPECT_EQ(gateway_env()["provider_keys"], json::array());

  // A blank variable counts as none.
  ::setenv("XAI_API_KEY", " \t ", 1);
  const pid_t running = gateway_pid();
  EXPECT_EQ(start({{"token", "t"}, {"provider", "grok"}}).text,
            "No grok API key — enter one (saved to your Keychain) or set XAI_API_KEY.");
  EXPECT_EQ(start({{"token", "t"}, {"provider", "google"}}).text,
            "No gemini API key — enter one (saved to your Keychain) or set GEMINI_API_KEY.");
  EXPECT_EQ(gateway_pid(), running) << "failed starts keep the session";
}

TEST_F(AssistantSession, HandshakeFailureQuotesTheLastEightStderrLinesAndKeepsTheSession) {
  ASSERT_EQ(start_with_key().kind, Answer::Kind::Json);
  const pid_t first = gateway_pid();

  set_mode("stderr_then_exit");
  std::string expected =
      "gateway initialize handshake failed: connection closed\n\n— gateway stderr —";
  for (int n = 13; n <= 20; ++n)
    expected += "\nstand-in stderr line " + std::to_string(n);
  EXPECT_EQ(start_with_key().text, expected);

  // The first session is still there and its gateway still answers.
  EXPECT_EQ(gateway_pid(), first);
  EXPECT_EQ(mcp::gateway_call(*session()->gateway, "echo", {{"message", "ok"}}).text, "Echo: ok");
  EXPECT_EQ(json::parse(call("ask_velkora_state").text)["started"], true);
}

TEST_F(AssistantSession, GatewayThatNeverAnswersFailsAtTheHandshakeLimit) {
  set_mode("silent");
  set_handshake_limit(1);
  const std::set<pid_t> before = testing::child_processes();
  EXPECT_EQ(start_with_key().text,
            "gateway initialize handshake failed: no answer to initialize within 1 second");
  EXPECT_EQ(testing::children_started_since(before), std::set<pid_t>{})
      << "the gateway is stopped and reaped";
  EXPECT_EQ(json::parse(call("ask_velkora_state").text)["started"], false);
}

TEST_F(AssistantSession, GatewayThatCannotBeStartedOrGivesNoServerInformation) {
  const std::filesystem::path not_executable = dir_.path() / "gateway";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  use_gateway(not_executable.string());
  EXPECT_EQ(start_with_key().text, "spawn gateway: Permission denied (os error 13)");

  use_gateway(kStandIn);
  set_mode("no_server_info");
  EXPECT_EQ(start_with_key().text, R"({"gateway":"qrv-mcp-gateway","version":"?","tools":)" +
                                       kOfferedTools + R"(,"skill_prompt_chars":10717})");
}

TEST_F(AssistantSession, ReplacingAndResettingStopTheGateway) {
  ASSERT_EQ(start_with_key().kind, Answer::Kind::Json);
  const pid_t first = gateway_pid();
  ASSERT_EQ(start_with_key().kind, Answer::Kind::Json);
  const pid_t second = gateway_pid();
  EXPECT_NE(first, second);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(alive(second));

  EXPECT_EQ(call("ask_velkora_reset").text, "null");
  EXPECT_FALSE(alive(second));
  EXPECT_EQ(call("ask_velkora_state").text, R"({"started":false,"transcript":[]})");
  EXPECT_EQ(call("ask_velkora_reset").text, "null") << "without a session too";
}

TEST_F(AssistantSession, ClearHistoryKeepsEverythingButTheConversation) {
  EXPECT_EQ(call("ask_velkora_clear_history").text, "null");
  EXPECT_EQ(call("ask_velkora_state").text, R"({"started":false,"transcript":[]})");

  ASSERT_EQ(start({{"token", "t"}, {"provider", "gemini"}, {"apiKey", "AIzaKey"}}).kind,
            Answer::Kind::Json);
  const pid_t gateway = gateway_pid();
  {
    std::lock_guard lock(states_.ask.mutex);
    AskSession& s = *states_.ask.session;
    s.messages.push_back({Role::User, {Text{"hello"}}});
    s.transcript.push_back(entry("user", std::nullopt, "hello"));
    s.session_input = 10;
    s.session_output = 20;
    s.session_cache_read = 5;
    s.session_gbp = 0.25;
  }
  EXPECT_EQ(call("ask_velkora_clear_history").text, "null");
  EXPECT_EQ(call("ask_velkora_state").text,
            R"({"model":"gemini-3.5-flash","provider":"gemini","started":true,"transcript":[)" +
                kGreetingEntry + "]}");
  const std::shared_ptr<AskSession> s = session();
  EXPECT_TRUE(s->messages.empty());
  EXPECT_EQ(s->session_input + s->session_output + s->session_cache_read, 35u);
  EXPECT_EQ(s->session_gbp, 0.25);
  EXPECT_EQ(s->api_key, "AIzaKey");
  EXPECT_EQ(gateway_pid(), gateway);
}

TEST_F(AssistantSession, WaitingCommandsAreServedInArrivalOrder) {
  ASSERT_EQ(start_with_key().kind, Answer::Kind::Json);
  const pid_t first = gateway_pid();
  // A long holder (as a send would be) keeps the lock while a start, two state calls and a
  // reset queue up behind it.
  states_.ask.mutex.lock();
  auto queued = [&](uint64_t n) {
    return eventually([&] { return states_.ask.mutex.contenders() == n; });
  };
  auto replacing = testing::start_command(app_, states_, "ask_velkora_start",
                                          json{{"token", "t"}, {"apiKey", "sk-ant-2"}});
  ASSERT_TRUE(queued(2)) << "the start finishes its handshake and waits only to install";
  auto first_state = testing::start_command(app_, states_, "ask_velkora_state", json::object());
  ASSERT_TRUE(queued(3));
  auto reset = testing::start_command(app_, states_, "ask_velkora_reset", json::object());
  ASSERT_TRUE(queued(4));
  auto second_state = testing::start_command(app_, states_, "ask_velkora_state", json::object());
  ASSERT_TRUE(queued(5));
  EXPECT_TRUE(alive(first)) << "the old session stays until the new one is installed";
  states_.ask.mutex.unlock();

  for (std::future<Answer>* f : {&replacing, &first_state, &reset, &second_state})
    ASSERT_EQ(f->wait_for(60s), std::future_status::ready);
  EXPECT_EQ(replacing.get().kind, Answer::Kind::Json);
  EXPECT_EQ(json::parse(first_state.get().text)["started"], true);
  EXPECT_EQ(reset.get().text, "null");
  EXPECT_EQ(second_state.get().text, R"({"started":false,"transcript":[]})");
  EXPECT_FALSE(alive(first));
}

TEST_F(AssistantSession, ReferenceServerAsTheGateway) {
  use_gateway(kReference);
  const Answer info = start({{"token", "  ref-token "}, {"apiKey", "sk-ant-abc"}});
  ASSERT_EQ(info.kind, Answer::Kind::Json) << info.text;
  const json parsed = json::parse(info.text);
  EXPECT_EQ(parsed["gateway"], "mcp-servers/everything");
  EXPECT_EQ(parsed["version"], session()->gateway->server_info()->version);
  EXPECT_EQ(to_json_text(parsed["tools"]), kOfferedTools);
  EXPECT_EQ(parsed["skill_prompt_chars"], 10717);
  EXPECT_TRUE(info.text.starts_with(R"({"gateway":)"));

  EXPECT_EQ(mcp::gateway_call(*session()->gateway, "echo", {{"message", "hi"}}),
            (ToolOutcome{"Echo: hi", false}));
  const json env = json::parse(mcp::gateway_call(*session()->gateway, "get-env", {}).text);
  EXPECT_EQ(env["QRV_TOKEN"], "ref-token");
  EXPECT_EQ(env["QRV_BROKER_HTTP"], "https://broker.test");

  const pid_t pid = gateway_pid();
  EXPECT_EQ(call("ask_velkora_reset").text, "null");
  EXPECT_FALSE(alive(pid));
}

// ---- the same through the headless harness's session mode ----------------------------------

struct SessionRun {
  int exit_code = -1;
  std::vector<json> lines;
  std::string stderr_text;
  std::vector<json> tagged(size_t line) const {
    std::vector<json> out;
    for (const json& l : lines) {
      if (l.value("line", -1) == static_cast<int>(line))
        out.push_back(l);
    }
    return out;
  }
};

// Runs `velkora-core session` with `input` as its standard input.
SessionRun run_harness_session(const std::string& input, const std::vector<std::string>& flags,
                               std::vector<std::pair<std::string, std::string>> env) {
  TempDir dir;
  const std::filesystem::path input_file = dir.path() / "input.jsonl";
  std::ofstream(input_file) << input;
  std::vector<std::string> args = {"-c", "f=$1; shift; exec \"$0\" session \"$@\" < \"$f\"",
                                   VELKORA_CORE_EXE, input_file.string()};
  args.insert(args.end(), flags.begin(), flags.end());
  const CapturedOutput out = run_capture({"/bin/sh", args, std::move(env)});
  SessionRun run;
  run.exit_code = out.status.signal == 0 ? out.status.code : 128 + out.status.signal;
  run.stderr_text = out.stderr_bytes;
  run.lines = testing::json_lines(out.stdout_bytes);
  return run;
}

TEST(AssistantSessionHarness, SessionLastsFromOneLineToTheNext) {
  TempDir dir;
  const std::filesystem::path settings = dir.path() / "settings.json";
  std::ofstream(settings) << json{{"askVelkora", {{"gatewayPath", kStandIn}}},
                                  {"page", {{"brokerEndpoint", "https://broker.test"}}}}
                                 .dump();
  const SessionRun run = run_harness_session(
      R"({"cmd": "ask_velkora_start", "args": {"token": "tok-0123456789", "apiKey": "sk-ant-h"}}
{"cmd": "ask_velkora_state"}

{"cmd": "ask_velkora_clear_history"}
{"cmd": "ask_velkora_reset"}
{"cmd": "ask_velkora_state", "args": null}
)",
      {"--settings", settings.string()},
      {{"XDG_DATA_HOME", dir.path().string()}, {"QRV_STAND_IN_MODE", "normal"}});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  ASSERT_EQ(run.tagged(0).size(), 3u);
  EXPECT_EQ(run.tagged(0)[0]["payload"]["kind"], "status");
  EXPECT_EQ(run.tagged(0)[1]["event"], "ask-velkora-event");
  EXPECT_EQ(run.tagged(0)[1]["payload"]["kind"], "ready");
  EXPECT_EQ(run.tagged(0)[2]["ok"]["gateway"], "qrv-mcp-gateway-stand-in");
  EXPECT_EQ(run.tagged(1).at(0)["ok"]["started"], true);
  EXPECT_TRUE(run.tagged(2).empty());
  EXPECT_EQ(run.tagged(3).at(0), json::parse(R"({"line":3,"ok":null})"));
  EXPECT_EQ(run.tagged(4).at(0), json::parse(R"({"line":4,"ok":null})"));
  EXPECT_EQ(run.tagged(5).at(0),
            json::parse(R"({"line":5,"ok":{"started":false,"transcript":[]}})"));
  // What the gateway wrote to its standard error reaches ours, tagged, without the token.
  EXPECT_NE(run.stderr_text.find("[qrv-mcp-gateway] stand-in serving (token [token hidden])\n"),
            std::string::npos)
      << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find("tok-0123456789"), std::string::npos);
}

TEST(AssistantSessionHarness, CommandThatDoesNotWaitLetsTheNextLineRun) {
  // The gateway answers its handshake only once the next line's command has written the file
  // that it waits for: the start can only succeed when the second line runs while it waits.
  TempDir dir;
  const std::filesystem::path go = dir.path() / "go";
  const std::filesystem::path settings = dir.path() / "settings.json";
  std::ofstream(settings) << json{{"askVelkora", {{"gatewayPath", kStandIn}}}}.dump();
  const std::string input =
      R"({"cmd": "ask_velkora_start", "args": {"token": "t", "apiKey": "sk-ant-h"}, "wait": false}
)" + json{{"cmd", "save_text_file"}, {"args", {{"path", go.string()}, {"contents", "go"}}}}.dump() +
      "\n";
  const SessionRun run = run_harness_session(input, {"--settings", settings.string()},
                                             {{"XDG_DATA_HOME", dir.path().string()},
                                              {"QRV_STAND_IN_MODE", "wait_for_file"},
                                              {"QRV_STAND_IN_GO_FILE", go.string()}});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.tagged(1).at(0), json::parse(R"({"line":1,"ok":null})"));
  EXPECT_EQ(run.tagged(0).back()["ok"]["gateway"], "qrv-mcp-gateway-stand-in");
}

}  // namespace
}  // namespace velkora::ask_velkora
