// The MCP stdio client against real peers: our stand-in gateway (python3) and the published
// reference server (tests/mcp-reference).

#include "ask_velkora/mcp/client.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <future>

#include "ask_velkora/mcp/tool_gateway.h"
#include "build_paths.h"
#include "common/fd_io.h"
#include "support/child_processes.h"
#include "support/command_call.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora::ask_velkora::mcp {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

const std::string kStandIn = VELKORA_SOURCE_DIR "/tests/cpp/support/mcp_gateway_stand_in.py";
const std::string kReference = VELKORA_SOURCE_DIR "/tests/mcp-reference/server-everything";

const std::string kToken = "tok-0123456789";

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Gone, or ended and not yet reaped.
bool has_ended(pid_t pid) {
  std::string stat;
  if (read_file("/proc/" + std::to_string(pid) + "/stat", stat) != 0)
    return true;
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0;
}

std::string file_text(const std::filesystem::path& path) {
  std::string text;
  (void)read_file(path, text);
  return text;
}

std::vector<json> logged_messages(const std::filesystem::path& path) {
  return testing::json_lines(file_text(path));
}

class StandIn : public ::testing::Test {
 protected:
  ProcessSpec spec(const std::string& mode) {
    return {kStandIn,
            {},
            {{"QRV_STAND_IN_MODE", mode},
             {"QRV_TOKEN", kToken},
             {"QRV_STAND_IN_LOG", log_path().string()},
             {"QRV_STAND_IN_PID_FILE", pid_path().string()}}};
  }
  std::unique_ptr<Client> start(const std::string& mode = "normal",
                                std::chrono::seconds timeout = 60s) {
    return Client::start(spec(mode), ClientOptions{.handshake_timeout = timeout, .secret = kToken});
  }
  // The failure of a handshake that must fail.
  HandshakeError failed_start(const std::string& mode, std::chrono::seconds timeout = 60s) {
    try {
      start(mode, timeout);
    } catch (const HandshakeError& e) {
      return e;
    }
    ADD_FAILURE() << mode << ": the handshake succeeded";
    return HandshakeError("", "");
  }
  std::filesystem::path log_path() const { return dir_.path() / "received.jsonl"; }
  std::filesystem::path pid_path() const { return dir_.path() / "pid"; }
  pid_t logged_pid() const { return std::stoi(file_text(pid_path())); }

  TempDir dir_;
};

TEST_F(StandIn, HandshakeListAndCallSpeakTheProtocol) {
  auto server = start();
  ASSERT_TRUE(server->server_info());
  EXPECT_EQ(server->server_info()->name, "qrv-mcp-gateway-stand-in");
  EXPECT_EQ(server->server_info()->version, "0.9.1");
  EXPECT_EQ(server->protocol_version(), "2025-06-18");

  // Two pages, followed by their cursor.
  std::vector<std::string> names;
  for (const Tool& tool : server->list_tools())
    names.push_back(tool.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"echo", "env", "params", "mixed", "image_only", "structured",
                                      "tool_failed", "rpc_error", "not_a_result", "ask_client",
                                      "hold", "release", "stderr", "exit", "long", "endless"}));

  const ToolCallResult echo = server->call_tool("echo", json{{"message", "hi"}});
  EXPECT_EQ(echo.content, json::parse(R"([{"type":"text","text":"Echo: hi"}])"));
  EXPECT_FALSE(echo.is_error);
  EXPECT_FALSE(echo.structured_content);

  const std::vector<json> sent = logged_messages(log_path());
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0]["id"], 0);
  EXPECT_EQ(sent[0]["method"], "initialize");
  EXPECT_EQ(sent[0]["jsonrpc"], "2.0");
  EXPECT_EQ(sent[0]["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(sent[0]["params"]["capabilities"], json::object());
  EXPECT_EQ(sent[0]["params"]["clientInfo"]["name"], "velkora-desktop");
  EXPECT_EQ(sent[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(sent[2]["id"], 1);
  EXPECT_EQ(sent[3]["id"], 2);
  EXPECT_EQ(sent[3]["params"]["cursor"], "page-2");
  EXPECT_EQ(sent[4]["id"], 3);
  EXPECT_EQ(sent[4]["params"], json::parse(R"({"_meta":{"progressToken":0},
                                              "arguments":{"message":"hi"},"name":"echo"})"));
}

TEST_F(StandIn, EachCallHasTheNextIdAndProgressTokenAndArgumentsOnlyWhenGiven) {
  auto server = start();
  const auto seen = [&](const std::optional<json>& arguments) {
    return json::parse(
        server->call_tool("params", arguments).content[0]["text"].get<std::string>());
  };
  EXPECT_EQ(seen(std::nullopt),
            json::parse(R"({"id":1,"params":{"_meta":{"progressToken":0},"name":"params"}})"));
  EXPECT_EQ(seen(json::object()), json::parse(R"({"id":2,"params":{"_meta":{"progressToken":1},
                                                 "arguments":{},"name":"params"}})"));
}

TEST_F(StandIn, ServerRequestsAreAnsweredAndNotificationsIgnored) {
  auto server = start();
  const ToolCallResult r = server->call_tool("ask_client", json::object());
  EXPECT_EQ(json::parse(r.content[0]["text"].get<std::string>()), json::parse(R"({
    "srv-ping": {"jsonrpc": "2.0", "result": {}},
    "srv-roots": {"jsonrpc": "2.0", "error": {"code": -32601, "message": "Method not found"}}
  })"));
}

TEST_F(StandIn, AnswersReachTheirCallerWhateverTheirOrder) {
  auto server = start();
  auto held = std::async(std::launch::async, [&] { return server->call_tool("hold", {}); });
  ASSERT_TRUE(
      eventually([&] { return file_text(log_path()).find("\"hold\"") != std::string::npos; }));
  EXPECT_EQ(server->call_tool("release", {}).content[0]["text"], "released");
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held.get().content[0]["text"], "held");
}

TEST_F(StandIn, FailedCallsSayWhy) {
  auto server = start();
  const auto failure = [&](const std::string& tool) -> std::string {
    try {
      server->call_tool(tool, json::object());
    } catch (const McpError& e) {
      return e.what();
    }
    return "(no failure)";
  };
  EXPECT_EQ(failure("rpc_error"), "server error -32602: unknown vault");
  EXPECT_EQ(failure("not_a_result"), "unexpected response: not a tool result");
  // The server ends while a call waits: that call and every later one fail.
  EXPECT_EQ(failure("exit"), "connection closed");
  EXPECT_EQ(failure("echo"), "connection closed");
}

TEST_F(StandIn, AMessageLineBeyondTheLimitEndsTheConnection) {
  constexpr size_t kLimit = 64 * 1024;
  const std::string too_long = "message from the server longer than 65536 bytes";
  // A call whose answer may never come: after a deadline the server is killed, which ends it.
  const auto outcome = [](Client& server, const std::string& tool, const json& arguments) {
    auto call = std::async(std::launch::async, [&] {
      try {
        return std::string(server.call_tool(tool, arguments).content[0]["text"]).substr(0, 8);
      } catch (const McpError& e) {
        return std::string(e.what());
      }
    });
    if (call.wait_for(60s) == std::future_status::ready)
      return call.get();
    ::kill(server.pid(), SIGKILL);
    return "(no answer within 60 s: " + call.get() + ")";
  };
  for (const std::string tool : {"long", "endless"}) {
    SCOPED_TRACE(tool);
    auto server = Client::start(spec("normal"), ClientOptions{.message_limit = kLimit});
    const pid_t pid = server->pid();
    EXPECT_EQ(outcome(*server, "long", json{{"size", kLimit}}), "yyyyyyyy");
    EXPECT_EQ(outcome(*server, tool, json{{"size", kLimit + 1}}), too_long);
    // The session with the server is over: it has ended (the client reaps it when dropped), and
    // later calls fail the same way.
    EXPECT_TRUE(eventually([&] { return has_ended(pid); }));
    EXPECT_EQ(outcome(*server, "echo", json::object()), too_long);
    EXPECT_EQ(gateway_call(*server, "echo", json::object()),
              (ToolOutcome{"gateway error: " + too_long, true}));
  }
}

TEST_F(StandIn, ServerInformationAndProtocolComeFromTheInitializeResult) {
  EXPECT_FALSE(start("no_server_info")->server_info());
  EXPECT_EQ(start("old_protocol")->protocol_version(), "2024-11-05");
  EXPECT_STREQ(failed_start("bad_protocol").what(), "unsupported protocol version \"1999-01-01\"");
}

TEST_F(StandIn, FailedHandshakeKeepsTheStandardErrorAndStopsTheServer) {
  const HandshakeError exited = failed_start("stderr_then_exit");
  EXPECT_STREQ(exited.what(), "connection closed");
  std::string expected;
  for (int n = 1; n <= 20; ++n)
    expected += (n > 1 ? "\n" : "") + ("stand-in stderr line " + std::to_string(n));
  EXPECT_EQ(exited.stderr_text, expected);

  const HandshakeError refused = failed_start("init_error");
  EXPECT_STREQ(refused.what(), "server error -32000: broker refused the token");
  EXPECT_EQ(refused.stderr_text, "broker: token [hidden] rejected") << "the secret is never kept";
  // Still running after its refusal, it is stopped.
  EXPECT_FALSE(alive(logged_pid()));
}

TEST_F(StandIn, ServerThatNeverAnswersFailsAtTheTimeLimit) {
  const std::set<pid_t> before = testing::child_processes();
  const HandshakeError e = failed_start("silent", 1s);
  EXPECT_STREQ(e.what(), "no answer to initialize within 1 second");
  EXPECT_EQ(e.stderr_text, "");
  EXPECT_EQ(testing::children_started_since(before), std::set<pid_t>{})
      << "the server is stopped and reaped";
}

TEST_F(StandIn, MebibyteOfStandardErrorDuringTheHandshakeDoesNotStallIt) {
  auto server = start("chatty");
  EXPECT_EQ(server->call_tool("echo", json{{"message", "still here"}}).content[0]["text"],
            "Echo: still here");
}

TEST_F(StandIn, DroppingTheClientEndsTheServerEvenWhenItIgnoresSigterm) {
  for (const std::string mode : {"normal", "ignore_term"}) {
    auto server = start(mode);
    const pid_t pid = server->pid();
    EXPECT_EQ(logged_pid(), pid);
    ASSERT_TRUE(alive(pid));
    server.reset();
    EXPECT_FALSE(alive(pid)) << mode;  // ended and reaped: no zombie either
  }
}

TEST_F(StandIn, GatewayCallTurnsResultsIntoTheModelsText) {
  auto server = start();
  struct Case {
    std::string tool;
    json input;
    ToolOutcome expected;
  };
  const Case cases[] = {
      {"mixed", json::object(), {"first\nsecond", false}},
      {"image_only", json::object(), {"(empty result)", false}},
      {"structured", json::object(), {R"({"a":[1,2],"b":1})", false}},
      {"tool_failed", json::object(), {"the broker said no", true}},
      {"rpc_error", json::object(), {"gateway error: server error -32602: unknown vault", true}},
      {"not_a_result",
       json::object(),
       {"gateway error: unexpected response: not a tool result", true}},
      {"echo", json{{"message", "é ✓"}}, {"Echo: é ✓", false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gateway_call(*server, c.tool, c.input), c.expected) << c.tool;

  // Only an object is sent as the arguments.
  const auto arguments_sent = [&](const json& input) {
    return json::parse(gateway_call(*server, "params", input).text)["params"].contains("arguments");
  };
  EXPECT_FALSE(arguments_sent(json::array({1, 2})));
  EXPECT_FALSE(arguments_sent(json("text")));
  EXPECT_FALSE(arguments_sent(json()));
  EXPECT_TRUE(arguments_sent(json::object()));

  gateway_call(*server, "exit", json::object());
  EXPECT_EQ(gateway_call(*server, "echo", json::object()),
            (ToolOutcome{"gateway error: connection closed", true}));
}

TEST(ReferenceServer, HandshakeToolListAndEcho) {
  auto server = Client::start({kReference, {}, {}}, ClientOptions{});
  ASSERT_TRUE(server->server_info());
  EXPECT_EQ(server->server_info()->name, "mcp-servers/everything");
  EXPECT_FALSE(server->server_info()->version.empty());
  EXPECT_EQ(server->protocol_version(), "2025-06-18");

  bool has_echo = false;
  for (const Tool& tool : server->list_tools()) {
    if (tool.name == "echo") {
      has_echo = true;
      EXPECT_EQ(tool.input_schema["properties"]["message"]["type"], "string");
    }
  }
  EXPECT_TRUE(has_echo);
  EXPECT_EQ(gateway_call(*server, "echo", json{{"message", "hello"}}),
            (ToolOutcome{"Echo: hello", false}));
  // The reference server refuses a call of a tool it does not have with a tool error.
  EXPECT_TRUE(gateway_call(*server, "no-such-tool", json::object()).is_error);

  const pid_t pid = server->pid();
  server.reset();
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace velkora::ask_velkora::mcp
