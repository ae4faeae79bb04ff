#include "workspace/session_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "build_paths.h"
#include "build_settings.h"
#include "common/process.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace velkora::workspace {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::DirApp;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

// The answer as the page would see it: its JSON text, or "error: " and the failure text.
std::string answer_of(DirApp& app, const std::string& command, json args = json::object()) {
  const Answer a = call_command(app, command, std::move(args));
  return a.kind == Answer::Kind::Failure ? "error: " + a.text : a.text;
}

// A text of about `bytes` bytes in which every line is different and non-ASCII.
std::string big_text(size_t bytes, const std::string& tag) {
  std::string out;
  out.reserve(bytes + 64);
  for (size_t line = 0; out.size() < bytes; ++line)
    out += tag + " ligne " + std::to_string(line) + " — café ✓ 映像\n";
  return out;
}

TEST(SessionFile, RoundTripsAnyTextAndTellsEmptyFromNone) {
  TempDir dir;
  DirApp app(dir / "deep/data");  // the data folder does not exist yet
  EXPECT_EQ(answer_of(app, "session_read_all"), "null");

  const std::string texts[] = {"", "not json at all", R"({"v":3,"sessions":[]})",
                               big_text(5 << 20, "s")};
  for (const std::string& text : texts) {
    ASSERT_EQ(answer_of(app, "session_write_all", {{"contents", text}}), "null");
    const Answer back = call_command(app, "session_read_all", json::object());
    ASSERT_EQ(back.kind, Answer::Kind::Json);
    EXPECT_EQ(json::parse(back.text), json(text)) << text.size() << " bytes";
    EXPECT_EQ(file_text(dir / "deep/data/session.json"), text);
  }
  EXPECT_FALSE(fs::exists(dir / "deep/data/session.json.tmp"));
}

TEST(SessionFile, FailureTexts) {
  TempDir dir;
  DirApp app(dir.path());
  put_file(dir / "session.json", "ok \xFF\xFE");
  EXPECT_EQ(answer_of(app, "session_read_all"),
            "error: session.json wasn't valid UTF-8: invalid utf-8 sequence of 1 bytes from "
            "index 3");

  fs::remove(dir / "session.json");
  fs::create_directory(dir / "session.json");
  EXPECT_EQ(answer_of(app, "session_read_all"),
            "error: Couldn't read session.json: Is a directory (os error 21)");
  const std::string write = answer_of(app, "session_write_all", {{"contents", "x"}});
  EXPECT_TRUE(write.starts_with("error: Couldn't rename session.json.tmp: ")) << write;
  EXPECT_TRUE(fs::is_directory(dir / "session.json"));

  // The data folder's place is taken by a file.
  DirApp blocked(dir / "session.json.tmp" / "data");
  EXPECT_EQ(answer_of(blocked, "session_write_all", {{"contents", "x"}}),
            "error: Couldn't create app data dir: Not a directory (os error 20)");

  // A dangling link is no file yet: null, not a failure.
  TempDir other;
  fs::create_symlink(other / "gone", other / "session.json");
  DirApp dangling(other.path());
  EXPECT_EQ(answer_of(dangling, "session_read_all"), "null");
}

TEST(SessionFile, StaleTemporaryFileIsReplacedWhole) {
  TempDir dir;
  DirApp app(dir.path());
  put_file(dir / "session.json.tmp", std::string(10000, 'z'));
  ASSERT_EQ(answer_of(app, "session_write_all", {{"contents", "short"}}), "null");
  EXPECT_EQ(file_text(dir / "session.json"), "short");
  EXPECT_FALSE(fs::exists(dir / "session.json.tmp"));
}

TEST(SessionFile, ConcurrentWritersNeverMixTheirTexts) {
  TempDir dir;
  DirApp app(dir.path());
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i)
    texts.push_back(big_text(static_cast<size_t>(200000 + 70000 * i), "w" + std::to_string(i)));
  std::vector<std::thread> writers;
  for (const auto& text : texts) {
    writers.emplace_back([&app, &text] {
      for (int round = 0; round < 4; ++round)
        session_write_all(app, text);
    });
  }
  for (auto& w : writers)
    w.join();
  const std::string stored = file_text(dir / "session.json");
  EXPECT_NE(std::find(texts.begin(), texts.end(), stored), texts.end())
      << "the stored file is no writer's whole text (" << stored.size() << " bytes)";
}

TEST(SessionFile, DiagnosticLinesQuotePaths) {
  TempDir dir;
  const auto run = testing::invoke_harness("session_write_all", R"({"contents":"héllo"})",
                                           {{"XDG_DATA_HOME", (dir / "a \"b\" \\c").string()}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string shown_dir =
      "\"" + dir.path().string() + "/a \\\"b\\\" \\\\c/" + settings::kIdentifier;
  EXPECT_EQ(run.stderr_text, "[session_write_all] dir=" + shown_dir + "\" bytes=6\n" +
                                 "[session_write_all] wrote " + shown_dir + "/session.json\"\n");
}

// Waits until `path` holds at least `bytes` bytes or the child has ended (60 s at most).
void wait_for_size(const fs::path& path, uintmax_t bytes, Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline && !child.try_wait()) {
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec && size >= bytes)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Reads the child's error output until the write has begun (it announces itself first).
void wait_for_start(int stderr_fd) {
  std::string seen;
  char buf[512];
  while (seen.find(" bytes=") == std::string::npos) {
    const ssize_t n = ::read(stderr_fd, buf, sizeof buf);
    if (n <= 0)
      return;
    seen.append(buf, static_cast<size_t>(n));
  }
}

TEST(SessionFile, KilledWriterLeavesTheOldOrTheNewFileWhole) {
  TempDir dir;
  const fs::path data = dir / "xdg" / settings::kIdentifier;
  // Large enough that a kill lands inside the write; two passes over the five kill points.
  const size_t size = 16u << 20;
  const std::string texts[2] = {big_text(size, "old"), big_text(size, "new")};
  fs::path args_files[2];
  for (int i = 0; i < 2; ++i) {
    args_files[i] = dir / ("args" + std::to_string(i) + ".json");
    put_file(args_files[i], json{{"contents", texts[i]}}.dump());
  }
  DirApp app(data);
  session_write_all(app, texts[0]);
  int stored = 0;

  for (int round = 0; round < 10; ++round) {
    const int next = 1 - stored;
    ProcessSpec spec{VELKORA_CORE_EXE,
                     {"invoke", "session_write_all", "@" + args_files[next].string()},
                     {{"XDG_DATA_HOME", (dir / "xdg").string()}}};
    spec.stdout_mode = Stdio::Null;
    Child child = Child::spawn(spec);
    const int err_fd = child.take_stderr_fd();
    wait_for_start(err_fd);
    // Kill at a different point of the write each round: at its start, inside it, or (every
    // fifth round) only once it has ended by itself.
    const uintmax_t reached = round % 5 == 4 ? UINTMAX_MAX : texts[next].size() * (round % 5) / 4;
    wait_for_size(data / "session.json.tmp", reached, child);
    child.kill();
    child.wait();
    ::close(err_fd);

    const std::string now = file_text(data / "session.json");
    ASSERT_TRUE(now == texts[0] || now == texts[1])
        << "round " << round << ": session.json holds " << now.size() << " bytes of neither text";
    stored = now == texts[1] ? 1 : 0;
  }
}

}  // namespace
}  // namespace velkora::workspace
