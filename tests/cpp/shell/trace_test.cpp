/*
 * Exercises the trace session that commands and core code write to, one JSON text per line in
 * traces/trace.ndjson under the data folder. A session opens with trace_start, takes lines from
 * the page through trace_event and from the core through core_trace, and closes with trace_stop.
 * It belongs to the process and not to an application object, so the tests here stop what they
 * start before they end. Most checks read the file back after the stop and compare line counts and
 * fields. The last test runs the commands in fresh processes, where no session can be left over.
 */
#include "shell/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "media/jobs/export_jobs.h"
#include "shell/dispatcher.h"
#include "support/command_call.h"
#include "support/run_harness.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// Owns a new, uniquely named folder for the length of a test and deletes it with its contents at
// the end. Declare it before the objects that use its path, so that it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of our own.
    std::string pattern = (fs::temp_directory_path() / "velkora-trace-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An application whose data folder is a given path; without one, finding it fails.
class FolderApp : public AppHandle {
 public:
  explicit FolderApp(std::optional<fs::path> dir) : dir_(std::move(dir)) {}
  fs::path app_data_dir() const override {
    if (!dir_)
      throw std::runtime_error("no home folder");
    return *dir_;
  }
  void emit(std::string_view, const json&) override {}

 private:
  std::optional<fs::path> dir_;
};

// Runs one command of the real routing table in this process.
Answer call(AppHandle& app, const std::string& command, json args = json::object()) {
  return testing::call_command(app, command, std::move(args));
}

Answer trace_event(AppHandle& app, const std::string& payload) {
  return call(app, "trace_event", json{{"payload", payload}});
}

// A file that can't be opened gives an empty list, so callers check the number of lines before
// they index into it.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

uint64_t wall_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Parses a line and checks it is compact JSON with its keys sorted at every depth.
json parse_record(const std::string& line) {
  // A mismatch is recorded as a failure but the record is still returned, so the caller's field
  // checks run as well.
  const json record = json::parse(line);
  EXPECT_EQ(to_json_text(record), line) << "not compact or not sorted";
  return record;
}

TEST(TraceSession, RecordsOfOneSession) {
  TempDir tmp;
  FolderApp app(tmp.path());
  const fs::path path = tmp.path() / "traces" / "trace.ndjson";
  // cancel_export needs a registered job to act on. The returned flag lets the test see that the
  // cancel reached the job and was not merely written to the trace.
  const CancelFlag flag = register_export_job("trace-session-job");
  ExportJobGuard guard("trace-session-job");

  // The clock is read on both sides of the start, which gives the limits for the header's own time
  // further down.
  const uint64_t before = wall_ms();
  const Answer started = call(app, "trace_start");
  const uint64_t after = wall_ms();
  ASSERT_EQ(started.kind, Answer::Kind::Json) << started.text;
  EXPECT_EQ(started.text, to_json_text(json(path.string())));
  EXPECT_EQ(call(app, "trace_get_path").text, started.text);

  // The page's keys in its own order, nested objects unsorted, one payload of each kind.
  const char* ui_ready = R"({"source":"ui","category":"trace","name":"ui_ready",)"
                         R"("props":{"zeta":1,"alpha":{"b":2,"a":[{"y":1,"x":"é"}]}}})";
  const char* own_clock =
      R"({"source":"ui","category":"player","name":"seek","ts":"page clock","rel_ms":-5,)"
      R"("session_id":"page","props":{}})";
  // Five payloads go in and three lines come out: the broken JSON and the empty text leave no
  // line, yet the page still gets null and no error.
  for (const char* payload : {ui_ready, "[1,2]", own_clock, "{not json", ""}) {
    EXPECT_EQ(trace_event(app, payload).text, "null") << payload;
  }
  EXPECT_EQ(call(app, "cancel_export", json{{"jobId", "trace-session-job"}}).text, "null");
  // Cancelling an unknown job also answers null but adds no record, as the line count below shows.
  EXPECT_EQ(call(app, "cancel_export", json{{"jobId", "never-registered"}}).text, "null");
  EXPECT_EQ(call(app, "trace_stop").text, "null");
  EXPECT_TRUE(flag->load());

  const auto lines = read_lines(path);
  // The six are session_start, the ui_ready event, the bare array, the seek event,
  // cancel_requested and session_end.
  ASSERT_EQ(lines.size(), 6u);

  const json start = parse_record(lines[0]);
  const std::string id = start.value("session_id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  ASSERT_TRUE(start["ts"].is_number_float()) << lines[0];
  const auto start_ms = start["ts"].get<double>();
  EXPECT_GE(start_ms, static_cast<double>(before));
  EXPECT_LE(start_ms, static_cast<double>(after));
  // Comparing the whole object also rules out extra keys, which checks of single fields would let
  // through.
  EXPECT_EQ(start, (json{{"category", "trace"},
                         {"name", "session_start"},
                         {"props", {{"path", path.string()}, {"pid", ::getpid()}}},
                         {"rel_ms", 0},
                         {"session_id", id},
                         {"source", "core"},
                         {"ts", start_ms}}));

  // Every later record of the session: a float `ts` and `rel_ms` measured from the start.
  auto expect_timed = [&](const json& record) {
    // A failed ASSERT inside the lambda leaves only the lambda; the test itself goes on with the
    // next record.
    ASSERT_TRUE(record["ts"].is_number_float()) << record;
    // The cast drops the fraction: a record stamped 12.7 ms after the start must carry rel_ms 12.
    EXPECT_EQ(record["rel_ms"].get<int64_t>(),
              static_cast<int64_t>(record["ts"].get<double>() - start_ms));
    EXPECT_EQ(record["session_id"], id);
  };

  json page = parse_record(lines[1]);
  expect_timed(page);
  json expected_page = json::parse(ui_ready);
  // Only the three session keys are taken over from the written record. The rest must equal what
  // the page sent, nested objects and the non-ASCII letter included.
  expected_page.update(json{{"ts", page["ts"]}, {"rel_ms", page["rel_ms"]}, {"session_id", id}});
  EXPECT_EQ(page, expected_page);

  // An array has no place for session keys, so it is written just as it came.
  EXPECT_EQ(lines[2], "[1,2]");

  // This event arrived with its own ts, rel_ms and session_id. The timing check passes only if the
  // session's values replaced all three.
  const json own = parse_record(lines[3]);
  expect_timed(own);
  EXPECT_EQ(own["name"], "seek");
  EXPECT_EQ(own["source"], "ui");

  const json cancel = parse_record(lines[4]);
  expect_timed(cancel);
  EXPECT_EQ(cancel["category"], "export");
  EXPECT_EQ(cancel["name"], "cancel_requested");
  EXPECT_EQ(cancel["props"], (json{{"jobId", "trace-session-job"}}));
  EXPECT_EQ(cancel["source"], "core");

  const json end = parse_record(lines[5]);
  expect_timed(end);
  EXPECT_EQ(end["category"], "trace");
  EXPECT_EQ(end["name"], "session_end");
  EXPECT_EQ(end["source"], "core");
  EXPECT_FALSE(end.contains("props"));

  // After the stop nothing writes: not the page, not the core, not a second stop.
  EXPECT_EQ(call(app, "trace_get_path").text, "null");
  EXPECT_EQ(trace_event(app, R"({"name":"late"})").text, "null");
  core_trace("export", "late", json::object());
  EXPECT_EQ(call(app, "trace_stop").text, "null");
  EXPECT_EQ(read_lines(path).size(), 6u);
}

TEST(TraceSession, StartingAgainReplacesTheSessionWithoutClosingLine) {
  TempDir tmp;
  FolderApp app(tmp.path());
  const fs::path path = tmp.path() / "traces" / "trace.ndjson";
  fs::create_directories(path.parent_path());
  // An existing file must be appended to, so that traces of earlier runs survive a new start.
  std::ofstream(path) << R"({"earlier":"run"})" << '\n';

  const Answer first = call(app, "trace_start");
  const Answer second = call(app, "trace_start");
  EXPECT_EQ(first.text, second.text);
  EXPECT_EQ(call(app, "trace_get_path").text, second.text);
  core_trace("export", "aborted_upload", json{{"jobId", "j"}, {"partIndex", 3}});
  call(app, "trace_stop");

  const auto lines = read_lines(path);
  // One earlier line, two headers, one core record and one closing line. The first session gets no
  // session_end, and what follows the second header carries the second id.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"({"earlier":"run"})");
  const json start1 = json::parse(lines[1]);
  const json start2 = json::parse(lines[2]);
  EXPECT_EQ(start1["name"], "session_start");
  EXPECT_EQ(start2["name"], "session_start");
  EXPECT_NE(start1["session_id"], start2["session_id"]);
  const json core = json::parse(lines[3]);
  EXPECT_EQ(core["props"], (json{{"jobId", "j"}, {"partIndex", 3}}));
  EXPECT_EQ(core["session_id"], start2["session_id"]);
  EXPECT_EQ(json::parse(lines[4])["name"], "session_end");
  EXPECT_EQ(json::parse(lines[4])["session_id"], start2["session_id"]);
}

TEST(TraceSession, FailedStartLeavesTheActiveSessionAlone) {
  TempDir tmp;
  FolderApp good(tmp.path() / "good");
  const Answer active = call(good, "trace_start");
  ASSERT_EQ(active.kind, Answer::Kind::Json) << active.text;

  const fs::path file = tmp.path() / "plain-file";
  // Each folder makes the start fail one step later than the one before. A plain file as data
  // folder stops the creation of the traces folder beneath it.
  std::ofstream(file) << "x";
  // Here the traces folder is fine, but a directory has the trace file's name, so opening it for
  // writing fails.
  fs::create_directories(tmp.path() / "dir-in-the-way" / "traces" / "trace.ndjson");
  fs::create_directories(tmp.path() / "full" / "traces");
  // /dev/full can be opened but refuses every write for lack of space, so this case gets as far as
  // the header line.
  fs::create_symlink("/dev/full", tmp.path() / "full" / "traces" / "trace.ndjson");

  struct Case {
    std::optional<fs::path> data_dir;
    std::string failure;
  };
  const Case cases[] = {
      {std::nullopt, "Couldn't resolve app data dir: no home folder"},
      {file, "Couldn't create traces dir: Not a directory (os error 20)"},
      {tmp.path() / "dir-in-the-way", "Couldn't open trace file: Is a directory (os error 21)"},
      {tmp.path() / "full", "Couldn't write trace header: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    FolderApp app(c.data_dir);
    const Answer a = call(app, "trace_start");
    EXPECT_EQ(a.kind, Answer::Kind::Failure);
    EXPECT_EQ(a.text, c.failure);
    // The question is put through the failing application, yet the answer is the path of the good
    // one: the session is shared, and a failed start must not replace it.
    EXPECT_EQ(call(app, "trace_get_path").text, active.text);
  }

  trace_event(good, R"({"name":"still here"})");
  call(good, "trace_stop");
  // Header, event and closing line prove that the old session was still open for writing and not
  // just still reported.
  const auto lines = read_lines(tmp.path() / "good" / "traces" / "trace.ndjson");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[1])["name"], "still here");
  EXPECT_EQ(json::parse(lines[2])["name"], "session_end");
}

TEST(TraceSession, ConcurrentWritersNeverTearALine) {
  TempDir tmp;
  FolderApp app(tmp.path());
  call(app, "trace_start");
  constexpr int kThreads = 16;
  constexpr int kRounds = 10;
  constexpr size_t kBlob = 8 * 1024;  // more than one page per line
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app, t] {
      // Each thread fills its blob with a letter of its own, so bytes mixed in from another thread
      // would be noticed even where the line still parses.
      const std::string blob(kBlob, static_cast<char>('a' + t));
      for (int round = 0; round < kRounds; ++round) {
        core_trace("load", "core", json{{"thread", t}, {"blob", blob}});
        trace_event(app, to_json_text(json{{"name", "page"}, {"thread", t}, {"blob", blob}}));
      }
    });
  }
  // All writers must be finished before the stop, since events that come after it are dropped and
  // the count would fall short.
  for (auto& th : threads)
    th.join();
  call(app, "trace_stop");

  const auto lines = read_lines(tmp.path() / "traces" / "trace.ndjson");
  // 16 threads times 10 rounds times 2 records is 320, plus the header and the closing line makes
  // 322.
  ASSERT_EQ(lines.size(), 2u + 2u * kThreads * kRounds);
  std::vector<int> per_thread(kThreads, 0);
  // Skips the first and last line, which are the header and the closing record and carry no blob.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const json record = json::parse(lines[i]);  // a torn line would not parse
    // core_trace puts its values under props, while the page's event has them at the top level;
    // that tells the two kinds apart.
    const int t = record.contains("props") ? record["props"]["thread"].get<int>()
                                           : record["thread"].get<int>();
    const json& blob = record.contains("props") ? record["props"]["blob"] : record["blob"];
    EXPECT_EQ(blob, std::string(kBlob, static_cast<char>('a' + t)));
    ++per_thread[t];
  }
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(per_thread[t], 2 * kRounds) << "thread " << t;
}

TEST(TraceHarness, SingleCommandsOfFreshProcesses) {
  TempDir tmp;
  // Points the harness at the temporary folder, so its runs don't write into the data folder of
  // the user running the tests.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_DATA_HOME", tmp.path().string()}};
  const fs::path path = tmp.path() / settings::kIdentifier / "traces" / "trace.ndjson";

  // Without a session nothing is written and nothing is created.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"trace_get_path", "{}"},
           {"trace_event", R"({"payload":"{\"name\":\"x\"}"})"},
           {"trace_stop", "{}"},
           {"cancel_export", R"({"jobId":"nobody"})"}}) {
    // Each call is a process of its own, so none of these commands can see a session from another.
    const auto run = testing::invoke_harness(command, args, env);
    EXPECT_EQ(run.exit_code, 0) << command;
    EXPECT_EQ(run.answer(), json::parse(R"({"ok":null})")) << command;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / settings::kIdentifier / "traces"));

  const auto missing = testing::invoke_harness("cancel_export", "{}", env);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.answer()["error"],
            "invalid args `jobId` for command `cancel_export`: command cancel_export missing "
            "required key jobId");

  // Two runs that each start a session and end without stopping it: two headers, no end.
  for (int run_index = 0; run_index < 2; ++run_index) {
    const auto run = testing::invoke_harness("trace_start", "{}", env);
    EXPECT_EQ(run.exit_code, 0);
    // A session ends with its process, so the second run starts without one and adds its header to
    // the same file.
    EXPECT_EQ(run.answer(), (json{{"ok", path.string()}}));
  }
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    const json header = parse_record(line);
    EXPECT_EQ(header["name"], "session_start");
    // The header names the process that wrote it, which is the harness and not this test.
    EXPECT_NE(header["props"]["pid"], ::getpid());
  }
}

}  // namespace
}  // namespace velkora
