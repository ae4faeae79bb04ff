// The headless harness's session mode: command lines run in order in one process, every output
// line tagged with its input line, scripted replies to host calls.

#include "headless/session_runner.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "build_paths.h"
#include "common/fd_io.h"
#include "common/process.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

using testing::TempDir;

// Runs `input` through run_session in this process with `table`.
std::vector<json> run_in_process(const std::string& input, const CommandTable& table,
                                 std::vector<json> replies, int* exit_code = nullptr) {
  // The session reads from a file descriptor, so the input goes into an anonymous memory file.
  // Writing leaves the offset at the end; without the seek back to 0 the session would see end of
  // file at once.
  const int in = ::memfd_create("session-input", MFD_CLOEXEC);
  EXPECT_EQ(write_all(in, input), 0);
  ::lseek(in, 0, SEEK_SET);
  // A temporary file takes output of any length without a reader running alongside, which a pipe
  // would need.
  std::FILE* out = std::tmpfile();
  HeadlessApp app(std::filesystem::temp_directory_path(), out);
  ManagedStates states;
  const int code = run_session(in, table, states, app, SessionOptions{std::move(replies)});
  if (exit_code != nullptr)
    *exit_code = code;
  // Switching one stream from writing to reading requires a positioning call in C; this one also
  // goes back to the first byte.
  std::rewind(out);
  std::string text;
  char buf[4096];
  // Only the n bytes just read are appended, so a short last block adds nothing stale from the
  // buffer.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
    text.append(buf, n);
  std::fclose(out);
  return testing::json_lines(text);
}

// A command that asks the page twice through host calls and answers what came back for the
// first; and the reply command as the assistant has it, recording what it was given.
struct HostCallTable {
  CommandTable table;
  // Guards `delivered`, because the reply command runs while ask_page is still waiting.
  std::mutex mutex;
  std::vector<json> delivered;
  // Carries the first reply from the result command to the waiting ask_page. A promise works once,
  // so one HostCallTable serves one run of ask_page.
  std::promise<json> first_reply;

  // Both handlers capture `this`, so the object must stay where it is and outlive the session that
  // uses its table.
  HostCallTable() {
    table.add("ask_page", CommandKind::Async, [this](const Args&, CommandContext& ctx) {
      auto reply = first_reply.get_future();
      ctx.app.emit("ask-velkora-event", {{"args", json::object()},
                                         {"call_id", "hc_0"},
                                         {"kind", "host_call"},
                                         {"tool", "get_audio_layout"}});
      // Blocks until the other command delivers, so the session has to run the reply command while
      // this one is still open. The limit turns a lost reply into an error answer instead of a
      // hang.
      if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw CommandError("no reply");
      // Sent only after the first reply has arrived. The test scripts a single reply, so hc_1
      // finds none left, and the status event is not a host call; neither may add to `delivered`.
      ctx.app.emit("ask-velkora-event", {{"call_id", "hc_1"}, {"kind", "host_call"}});
      ctx.app.emit("ask-velkora-event", {{"kind", "status"}, {"text", "not a host call"}});
      return Answer::of(reply.get());
    });
    table.add(
        "ask_velkora_host_result", CommandKind::Async, [this](const Args& args, CommandContext&) {
          std::lock_guard lock(mutex);
          delivered.push_back(
              {{"callId", args.get<std::string>("callId")}, {"result", args.get<json>("result")}});
          // Later deliveries are recorded but must not touch the promise, since a second set_value
          // throws. The lock makes the append and this size check one step.
          if (delivered.size() == 1)
            first_reply.set_value(delivered.back()["result"]);
          return Answer::null();
        });
  }
};

TEST(SessionMode, HostCallsGetTheScriptedRepliesInOrder) {
  HostCallTable fake;
  const json layout = json::parse(R"({"ok":true,"angles":[]})");
  int code = -1;
  const std::vector<json> lines =
      run_in_process("\n{\"cmd\": \"ask_page\"}\n", fake.table, {layout}, &code);
  EXPECT_EQ(code, 0);
  // The command's own lines keep their order; the answer to the reply may come before or after
  // the command's answer.
  const json reply_answer = json::parse(R"({"host_call":"hc_0","line":1,"ok":null})");
  std::vector<json> own_lines;
  for (const json& line : lines) {
    // Taking the reply's answer out by value leaves a fixed order to compare; the size check below
    // then demands that it occurred exactly once.
    if (line != reply_answer)
      own_lines.push_back(line);
  }
  EXPECT_EQ(lines.size(), own_lines.size() + 1);
  EXPECT_EQ(json(own_lines), json::parse(R"([
    {"event": "ask-velkora-event", "line": 1,
     "payload": {"args": {}, "call_id": "hc_0", "kind": "host_call", "tool": "get_audio_layout"}},
    {"event": "ask-velkora-event", "line": 1, "payload": {"call_id": "hc_1", "kind": "host_call"}},
    {"event": "ask-velkora-event", "line": 1, "payload": {"kind": "status", "text": "not a host call"}},
    {"line": 1, "ok": {"angles": [], "ok": true}}
  ])"));
  // The second host call found no reply left: it stays unanswered.
  EXPECT_EQ(
      fake.delivered,
      std::vector<json>{json::parse(R"({"callId":"hc_0","result":{"angles":[],"ok":true}})")});
}

TEST(SessionMode, LinesThatCannotRunAreReportedAndTheRestRuns) {
  CommandTable table;
  table.add("echo_args", CommandKind::Async,
            [](const Args& args, CommandContext&) { return Answer::of(args.get<json>("x")); });
  table.add("fail", CommandKind::Sync,
            [](const Args&, CommandContext&) -> Answer { throw CommandError("it failed"); });
  int code = -1;
  const std::vector<json> lines = run_in_process(
      "not json\n"
      "[1]\n"
      "{\"cmd\": \"echo_args\", \"args\": {\"x\": [1, \"é\"]}, \"wait\": \"yes\"}\n"
      "{\"cmd\": \"nothing_like_it\"}\n"
      "{\"cmd\": \"fail\"}\n"
      "  \n"
      "{\"cmd\": \"echo_args\", \"args\": {\"x\": {\"b\": 1, \"a\": 2}}}\n",
      table, {}, &code);
  // A failed line is enough for exit code 1, even though the last command succeeded.
  EXPECT_EQ(code, 1);
  const json expected = json::parse(R"([
    {"error": "line 0: expected a JSON object {\"cmd\": name, \"args\": {…}}", "line": 0},
    {"error": "line 1: expected a JSON object {\"cmd\": name, \"args\": {…}}", "line": 1},
    {"error": "line 2: \"wait\" must be true or false", "line": 2},
    {"error": "Command nothing_like_it not found", "line": 3},
    {"error": "it failed", "line": 4},
    {"line": 6, "ok": {"a": 2, "b": 1}}
  ])");
  EXPECT_EQ(json(lines), expected);
}

TEST(SessionMode, HarnessRefusesBadOptionsAndFiles) {
  TempDir dir;
  const auto harness = [&](std::vector<std::string> args) {
    // `args` is a copy, so putting the subcommand first leaves the case table unchanged.
    args.insert(args.begin(), "session");
    return run_capture({VELKORA_CORE_EXE, std::move(args), {}});
  };
  std::ofstream(dir / "unknown.json") << R"({"askVelkora": {"gatewayPth": "/x"}})";
  std::ofstream(dir / "replies.jsonl") << "{\"ok\": true}\n\n{not json\n";
  const struct {
    std::vector<std::string> args;
    // Empty means that the usage text is expected instead of an exact message.
    std::string stderr_text;
  } cases[] = {
      {{"--settings", (dir / "unknown.json").string()},
       "velkora-core: " + (dir / "unknown.json").string() +
           ": unknown setting askVelkora.gatewayPth\n"},
      {{"--host-answers", (dir / "replies.jsonl").string()},
       "velkora-core: " + (dir / "replies.jsonl").string() + ": line 3 is not JSON\n"},
      {{"--settings", (dir / "missing.json").string()},
       "velkora-core: cannot read " + (dir / "missing.json").string() +
           ": No such file or directory (os error 2)\n"},
      {{"--settings"}, ""},
      {{"--verbose"}, ""},
  };
  for (const auto& c : cases) {
    const CapturedOutput out = harness(c.args);
    // Code 2 marks a session that did not start, as opposed to 1 for one with failing lines.
    EXPECT_EQ(out.status.code, 2) << c.args.back();
    EXPECT_EQ(out.stdout_bytes, "");
    if (!c.stderr_text.empty())
      EXPECT_EQ(out.stderr_bytes, c.stderr_text);
    else
      EXPECT_TRUE(out.stderr_bytes.starts_with("usage: velkora-core")) << out.stderr_bytes;
  }
}

TEST(SessionMode, HarnessRunsRealCommandsFromStandardInput) {
  TempDir dir;
  const std::string file = (dir / "note.txt").string();
  // The arguments after the script become $0, $1 and $2, so the JSON needs no shell quoting. A
  // pipeline's status is that of its last part, here the harness itself.
  ProcessSpec spec{
      "/bin/sh",
      {"-c", "printf '%s\\n%s\\n' \"$1\" \"$2\" | exec \"$0\" session", VELKORA_CORE_EXE,
       json{{"cmd", "save_text_file"}, {"args", {{"path", file}, {"contents", "hi"}}}}.dump(),
       json{{"cmd", "read_text_file"}, {"args", {{"path", file}}}}.dump()},
      {{"XDG_DATA_HOME", dir.path().string()}}};
  const CapturedOutput out = run_capture(spec);
  EXPECT_EQ(out.status.code, 0) << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes, "{\"line\":0,\"ok\":null}\n{\"line\":1,\"ok\":\"hi\"}\n");
}

}  // namespace
}  // namespace velkora
