// The script runner of the AAF export, the AAF import and the audio sync, with small stand-in
// scripts (run by the real python3) and stand-in interpreters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include "common/command_error.h"
#include "common/process.h"
#include "common/text_codec.h"
#include "media/scripts/media_scripts.h"
#include "support/dir_app.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using testing::StandInTools;
using testing::TempDir;

// What one run of a stand-in script does. A negative exit code: the script kills itself with
// that signal instead of exiting.
struct ScriptRun {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// A script that plays `runs` in order, one per start (the last one repeats), and counts its
// starts in runs.log beside itself.
std::string scripted(const std::vector<ScriptRun>& runs) {
  // Output travels as hexadecimal, so quotes, line breaks and invalid UTF-8 need no escaping
  // inside the Python source.
  std::string table;
  for (const auto& r : runs) {
    table += "  (bytes.fromhex('" + hex_encode(r.out) + "'), bytes.fromhex('" + hex_encode(r.err) +
             "'), " + std::to_string(r.exit_code) + "),\n";
  }
  // Each start adds its line to the log before counting, so n is at least 1. With two runs, starts
  // 1, 2 and 3 pick the entries 0, 1 and 1; `runs` must therefore not be empty. Both streams are
  // flushed before the kill, because a process that dies from a signal loses what is still
  // buffered.
  return "import os, sys\n"
         "log = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'runs.log')\n"
         "with open(log, 'a') as f:\n"
         "  f.write('run\\n')\n"
         "n = sum(1 for _ in open(log))\n"
         "runs = [\n" +
         table +
         "]\n"
         "out, err, code = runs[min(n, len(runs)) - 1]\n"
         "sys.stdout.buffer.write(out)\n"
         "sys.stdout.flush()\n"
         "sys.stderr.buffer.write(err)\n"
         "sys.stderr.flush()\n"
         "if code < 0:\n"
         "  os.kill(os.getpid(), -code)\n"
         "sys.exit(code)\n";
}

// A scripts folder of stand-ins, with an empty sidecar folder (bare names) unless a test gives
// one.
struct ScriptsEnv {
  // The order of the members matters: `scripts` is built from `dir` and `places` from `scripts`.
  TempDir dir{"velkora-scripts"};
  fs::path scripts = dir / "scripts";
  ScriptPlaces places{scripts, std::nullopt};

  ScriptsEnv() { fs::create_directories(scripts); }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(scripts / name) << text;
  }
  int runs() const {
    // Without a log the stream fails to open and the loop does not run, so a script that was never
    // started gives 0.
    std::ifstream in(scripts / "runs.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      ++n;
    return n;
  }
  // A sidecar python3 that cannot be started (no execute permission).
  void unstartable_python3(const fs::path& folder) const {
    // The file exists, so a search for the sidecar finds it, and only the attempt to start it
    // fails, with "Permission denied".
    fs::create_directories(folder);
    std::ofstream(folder / "python3") << "not a program\n";
    fs::permissions(folder / "python3", fs::perms::owner_read | fs::perms::owner_write);
  }
};

// Catches CommandError alone; another exception type reaches the test framework and fails the test
// there. The empty string after ADD_FAILURE just lets the caller's comparison finish.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const CommandError& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected a CommandError";
  return "";
}

// The private input folders of this process that are still in the temporary folder.
std::vector<std::string> inputs_left(const std::string& prefix) {
  // An unset and an empty TMPDIR both mean /tmp.
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  // The process id keeps folders of test processes running at the same time out of the result. The
  // dash closes the number: without it process 12 would also match the folders of process 123.
  const std::string stem = prefix + std::to_string(::getpid()) + "-";
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.path().filename().string().starts_with(stem))
      out.push_back(entry.path().string());
  }
  return out;
}

// Prints what the script received: its input's text, path and permissions, its arguments and
// VELKORA_FFMPEG, after waiting `delay_s` seconds.
std::string echo_input(const char* delay_s = "0") {
  // The delay is pasted into the Python source, so it must be a valid Python number. The script
  // prints its findings as JSON, which lets a test read them from the answer of the call. Masking
  // with 0o777 leaves only the permission bits of the mode.
  return std::string("import json, os, sys, time\ntime.sleep(") + delay_s + ")\n" +
         R"(path = sys.argv[1]
print(json.dumps({
  'input': open(path, encoding='utf-8').read(),
  'path': path,
  'args': sys.argv[2:],
  'file_mode': oct(os.stat(path).st_mode & 0o777),
  'folder_mode': oct(os.stat(os.path.dirname(path)).st_mode & 0o777),
  'ffmpeg': os.environ.get('VELKORA_FFMPEG'),
}))
)";
}

TEST(ExportAaf, ExitStatusDecidesBetweenOutputAndFailure) {
  struct Case {
    const char* name;
    ScriptRun run;
    std::optional<std::string> answer;  // nullopt: the failure text below
    std::string failure;
  };
  // On failure the message is the output, a line break and the error output, in that order.
  // "partial" with an empty error stream therefore becomes "partial" and a line break, and a
  // report that already ends in one is followed by a blank line. A lone E9 byte is not valid UTF-8
  // and turns into the three bytes of U+FFFD.
  const Case cases[] = {
      {"success keeps the error output out", {"written\n", "a warning\n", 0}, "written\n", ""},
      {"status 2: report, newline, traceback",
       {"report\n", "Traceback (most recent call last):\n  boom\n", 2},
       std::nullopt,
       "report\n\nTraceback (most recent call last):\n  boom\n"},
      {"killed by a signal", {"partial", "", -9}, std::nullopt, "partial\n"},
      {"invalid UTF-8 is replaced", {"caf\xe9\n", "", 0}, "caf\xef\xbf\xbd\n", ""},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, since the log of starts also decides which run the script
    // plays.
    ScriptsEnv env;
    env.write("export_aaf.py", scripted({c.run}));
    if (c.answer.has_value()) {
      EXPECT_EQ(export_aaf(env.places, "{}", "/tmp/out.aaf"), *c.answer) << c.name;
    } else {
      EXPECT_EQ(failure_of([&] { export_aaf(env.places, "{}", "/tmp/out.aaf"); }), c.failure)
          << c.name;
    }
    // Checked after each row: the input folder must be gone after a failure as well as after a
    // success.
    EXPECT_EQ(inputs_left("velkora_aaf_"), std::vector<std::string>{}) << c.name;
  }
}

TEST(ExportAaf, ConcurrentCallsEachReadTheirOwnPrivateInput) {
  ScriptsEnv env;
  env.write("export_aaf.py", echo_input("0.3"));  // both inputs exist before either is read
  const std::string inputs[2] = {R"({"name":"first","fps":25,"selects":[]})",
                                 R"({"name":"second","fps":24,"selects":[1]})"};
  std::string answers[2];
  // Holds each thread until both have arrived, so that the two calls overlap.
  std::latch start(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes only its own slot of `answers`.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        answers[i] = export_aaf(env.places, inputs[i], "/media/out " + std::to_string(i) + ".aaf");
      } catch (const CommandError& e) {
        ADD_FAILURE() << "call " << i << ": " << e.what();
      }
    });
  }
  for (auto& t : threads)
    t.join();

  for (int i = 0; i < 2; ++i) {
    // Parsing without exceptions: if the call failed, the answer is empty and the result is a
    // discarded value, which the next line reports together with the text.
    const json seen = json::parse(answers[i], nullptr, false);
    ASSERT_TRUE(seen.is_object()) << answers[i];
    EXPECT_EQ(seen["input"], inputs[i]);
    // The path contains a space and still arrives as one argument.
    EXPECT_EQ(seen["args"], json::array({"/media/out " + std::to_string(i) + ".aaf"}));
    // The input and its folder are open to their owner only, so other users of a shared temporary
    // folder cannot read the project data.
    EXPECT_EQ(seen["file_mode"], "0o600");
    EXPECT_EQ(seen["folder_mode"], "0o700");
    const fs::path path = seen["path"].get<std::string>();
    EXPECT_TRUE(path.filename().string().starts_with("velkora_aaf_")) << path;
    // The whole folder must be gone, not just the file in it.
    EXPECT_FALSE(fs::exists(path.parent_path())) << path;
  }
  EXPECT_NE(json::parse(answers[0])["path"], json::parse(answers[1])["path"]);
}

TEST(ExportAaf, FailuresBeforeTheScriptRunsLeaveNoInputBehind) {
  {
    ScriptsEnv env;  // no export_aaf.py
    EXPECT_EQ(failure_of([&] { export_aaf(env.places, "{}", "out.aaf"); }),
              "Script not found at: " + (env.scripts / "export_aaf.py").string());
  }
  {
    // The sidecar is chosen (the bundled interpreter exists too) but cannot be started.
    ScriptsEnv env;
    // The script exists here, so the failure can only come from the interpreter.
    env.write("export_aaf.py", scripted({{"never", "", 0}}));
    const fs::path bin = env.dir / "MacOS";
    env.unstartable_python3(bin);
    fs::create_directories(env.dir / "Resources/python/bin");
    // The bundled interpreter lies beside the tools folder, under Resources. Its presence must not
    // change the outcome: the sidecar is chosen first, and export_aaf reports its failure without
    // trying another python3.
    std::ofstream(env.dir / "Resources/python/bin/python3") << "";
    env.places.tools_dir = bin;
    EXPECT_EQ(failure_of([&] { export_aaf(env.places, "{}", "out.aaf"); }),
              "Failed to run python3: Permission denied (os error 13)");
    EXPECT_EQ(env.runs(), 0);
  }
  // Covers both blocks above.
  EXPECT_EQ(inputs_left("velkora_aaf_"), std::vector<std::string>{});
}

TEST(ReadAaf, MissingScriptOrFileFailsWithoutStartingPython) {
  ScriptsEnv env;
  StandInTools tools(env.dir / "tools");
  // A logging python3 makes a start visible, so an empty log below means that no interpreter was
  // run.
  tools.add_logging("python3");
  env.places.tools_dir = tools.dir();
  const fs::path aaf = env.dir / "edit.aaf";
  std::ofstream(aaf) << "aaf";

  EXPECT_EQ(failure_of([&] { read_aaf(env.places, aaf.string()); }),
            "Script not found at: " + (env.scripts / "read_aaf.py").string());
  // With the script in place the next check is the AAF file itself. The previous call had a valid
  // file and no script, so each call isolates one of the two checks.
  env.write("read_aaf.py", scripted({{"{}", "", 0}}));
  EXPECT_EQ(failure_of([&] { read_aaf(env.places, "/no/such/edit.aaf"); }),
            "AAF not found: /no/such/edit.aaf");
  EXPECT_EQ(failure_of([&] { read_aaf(env.places, ""); }), "AAF not found: ");
  EXPECT_TRUE(tools.calls().empty());

  // The working call shows that the logging python3 is the one in use; without it the empty log
  // above would prove nothing.
  EXPECT_EQ(read_aaf(env.places, aaf.string()), "{}");
  ASSERT_EQ(tools.calls("python3").size(), 1u);
  EXPECT_EQ(tools.calls("python3")[0].args,
            (std::vector<std::string>{(env.scripts / "read_aaf.py").string(), aaf.string()}));
}

TEST(ReadAaf, RetriesOnceWithTheBarePython3WhenTheSidecarCannotExecute) {
  // The second attempt depends on two things together: this wording in the error output and a
  // failing status. The cases below vary each of them.
  const ScriptRun cannot_execute{"", "python3: cannot execute binary file\n", 1};
  struct Case {
    const char* name;
    bool sidecar_startable;  // false: a sidecar without execute permission
    std::vector<ScriptRun> runs;
    std::optional<std::string> answer;  // nullopt: the failure text below
    std::string failure;
    int script_runs;
  };
  // "No third attempt" lists a single run, which the script repeats: both starts fail, and the
  // count must stop at 2. For other failures the message is one stream, not both joined: the
  // output if it holds more than white space, otherwise the error output.
  const Case cases[] = {
      {"sidecar cannot start: the bare python3 runs", false, {{"ok", "", 0}}, "ok", "", 1},
      {"'cannot execute' and a failing status: the second run counts",
       true,
       {cannot_execute, {"second", "", 0}},
       "second",
       "",
       2},
      {"no third attempt", true, {cannot_execute}, std::nullopt, cannot_execute.err, 2},
      {"'cannot execute' with status 0 is success",
       true,
       {{"fine", "cannot execute something\n", 0}},
       "fine",
       "",
       1},
      {"other failure: blank output gives the error stream",
       true,
       {{" \n\t\n", "bad header\n", 1}},
       std::nullopt,
       "bad header\n",
       1},
      {"other failure: the output wins when it holds text",
       true,
       {{"{\"error\":\"x\"}\n", "trace\n", 1}},
       std::nullopt,
       "{\"error\":\"x\"}\n",
       1},
  };
  for (const auto& c : cases) {
    ScriptsEnv env;
    StandInTools tools(env.dir / "tools");
    if (c.sidecar_startable) {
      tools.add_logging("python3");
    } else {
      env.unstartable_python3(tools.dir());
    }
    env.places.tools_dir = tools.dir();
    env.write("read_aaf.py", scripted(c.runs));
    const fs::path aaf = env.dir / "edit.aaf";
    std::ofstream(aaf) << "aaf";

    if (c.answer.has_value()) {
      EXPECT_EQ(read_aaf(env.places, aaf.string()), *c.answer) << c.name;
    } else {
      EXPECT_EQ(failure_of([&] { read_aaf(env.places, aaf.string()); }), c.failure) << c.name;
    }
    // Counts starts of the script by either interpreter, while the tool log below counts the
    // sidecar alone. Together they tell which interpreter ran: 2 starts with 1 logged call mean
    // that the second came from the bare python3.
    EXPECT_EQ(env.runs(), c.script_runs) << c.name;
    // The sidecar is only ever the first attempt.
    EXPECT_EQ(tools.calls("python3").size(), c.sidecar_startable ? 1u : 0u) << c.name;
  }
}

// Live processes (zombies aside) whose command line mentions `marker`.
std::vector<pid_t> processes_mentioning(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only names made of digits are processes; /proc holds other entries as well.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // A process can end between the listing and these reads. Its files then read as empty, so the
    // marker is not found and the process is not counted.
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain one. In "12 (a) b) Z 1" only the last ')' ends the name, and " Z" after it marks a
    // zombie.
    const auto close = line.rfind(')');
    const bool zombie = close != std::string::npos && line.compare(close + 1, 2, " Z") == 0;
    if (!zombie && args.find(marker) != std::string::npos)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Waits up to 60 s for every process mentioning `marker` to end.
bool all_end_soon(const std::string& marker) {
  // A steady clock, so that a change of the system time cannot shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!processes_mentioning(marker).empty()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ReadAaf, AReaderThatNeverEndsIsStoppedAtTheTimeLimit) {
  ScriptsEnv env;
  // The reader starts a helper that shares its output streams, then never ends. Both name the
  // scripts folder on their command lines.
  env.write("read_aaf.py", R"(import subprocess, sys, time
subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(3600)', __file__])
sys.stdout.write('{"partial":')
sys.stdout.flush()
while True:
  time.sleep(1)
)");
  const fs::path aaf = env.dir / "edit.aaf";
  std::ofstream(aaf) << "aaf";

  // The limit is lowered to one second to keep the test short. The unfinished JSON written before
  // the stop must not come back as an answer.
  EXPECT_EQ(failure_of([&] { read_aaf(env.places, aaf.string(), std::chrono::seconds(1)); }),
            "The AAF reader did not finish within 1 second and was stopped. The file may be "
            "damaged: export the AAF again and import the new file.");
  // Stopping the reader alone is not enough: the helper inherited its output streams and would run
  // for an hour. The path of the scripts folder finds both, as it is unique to this test.
  EXPECT_TRUE(all_end_soon(env.scripts.string()));
}

std::vector<json> sync_events(const DirApp& app) {
  std::vector<json> out;
  // Keeps the order in which the events were sent, and fails the test on any event with another
  // name.
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "sync-progress");
    out.push_back(payload);
  }
  return out;
}

json processing(const std::string& message) {
  return json{{"step", "processing"}, {"message", message}};
}

const json kStarting = {{"step", "starting"}};
const json kComplete = {{"step", "complete"}};

TEST(SyncAudio, ForwardsEachErrorLineInOrderBetweenStartingAndComplete) {
  ScriptsEnv env;
  // The text tests the splitting into lines: a carriage return before the line break is removed,
  // an empty line is still sent as an empty message, and the last line is sent although no line
  // break ends it.
  env.write("sync_audio.py", scripted({{"{\"results\":[]}\n", "reading\r\nmatching\n\nlast", 0}}));
  DirApp app(env.dir.path());
  EXPECT_EQ(sync_audio(env.places, app, "{}"), "{\"results\":[]}\n");
  EXPECT_EQ(sync_events(app),
            (std::vector<json>{kStarting, processing("reading"), processing("matching"),
                               processing(""), processing("last"), kComplete}));
  EXPECT_EQ(inputs_left("velkora_sync_"), std::vector<std::string>{});
}

TEST(SyncAudio, HandsTheInputAndTheSidecarFfmpegToTheScript) {
  for (const bool sidecar : {false, true}) {
    ScriptsEnv env;
    env.write("sync_audio.py", echo_input());
    StandInTools tools(env.dir / "tools");
    if (sidecar)
      tools.add_script("ffmpeg", "exit 0");
    // The tools folder is set in both rounds; only the ffmpeg file inside it comes and goes. There
    // is no python3 in it, so the script runs under the bare name.
    env.places.tools_dir = tools.dir();
    DirApp app(env.dir.path());
    const json seen = json::parse(sync_audio(env.places, app, R"({"reference":"a.wav"})"));
    EXPECT_EQ(seen["input"], R"({"reference":"a.wav"})");
    EXPECT_EQ(seen["args"], json::array());
    EXPECT_EQ(seen["file_mode"], "0o600");
    EXPECT_TRUE(
        fs::path(seen["path"].get<std::string>()).filename().string().starts_with("velkora_sync_"));
    // Without a sidecar the script is given the bare name, to be looked up on PATH, and not an
    // unset variable.
    EXPECT_EQ(seen["ffmpeg"], sidecar ? (tools.dir() / "ffmpeg").string() : "ffmpeg");
  }
}

TEST(SyncAudio, FailuresSendNoCompleteAndLeaveNoInput) {
  struct Case {
    const char* name;
    std::optional<ScriptRun> run;  // nullopt: no script at all
    bool startable;
    std::string failure;  // "{script}" stands for the script's path
    std::vector<json> events;
  };
  // The error output has already gone out as progress, so the failure text holds only the output
  // and a line break: "word" gives one line, and no output at all gives just the line break. A
  // missing script is found before the first event, while an interpreter that cannot start is
  // noticed after "starting".
  const Case cases[] = {
      {"status 1 after one word",
       ScriptRun{"word", "oops\n", 1},
       true,
       "word\n",
       {kStarting, processing("oops")}},
      {"killed by a signal", ScriptRun{"", "", -15}, true, "\n", {kStarting}},
      {"no script", std::nullopt, true, "Script not found at: {script}", {}},
      {"interpreter cannot start",
       ScriptRun{"", "", 0},
       false,
       "Failed to run python3: Permission denied (os error 13)",
       {kStarting}},
  };
  for (const auto& c : cases) {
    ScriptsEnv env;
    if (c.run.has_value())
      env.write("sync_audio.py", scripted({*c.run}));
    if (!c.startable) {
      env.unstartable_python3(env.dir / "tools");
      env.places.tools_dir = env.dir / "tools";
    }
    DirApp app(env.dir.path());
    std::string expected = c.failure;
    // 8 is the length of "{script}". The real path exists only once the environment for this row
    // has been made.
    if (const auto at = expected.find("{script}"); at != std::string::npos)
      expected.replace(at, 8, (env.scripts / "sync_audio.py").string());
    EXPECT_EQ(failure_of([&] { sync_audio(env.places, app, "{}"); }), expected) << c.name;
    EXPECT_EQ(sync_events(app), c.events) << c.name;
    EXPECT_EQ(inputs_left("velkora_sync_"), std::vector<std::string>{}) << c.name;
  }
}

TEST(SyncAudio, DrainsLongAndUndecodableErrorOutput) {
  ScriptsEnv env;
  // Far more than a pipe holds on both streams, written interleaved.
  env.write("sync_audio.py", R"(import sys
sys.stderr.buffer.write(b'\xff\xfe bad\n')
for i in range(20000):
  sys.stdout.write('x' * 15 + '\n')
  sys.stderr.write('line %d\n' % i)
)");
  DirApp app(env.dir.path());
  // Each line is 15 characters and a line break, so 20000 lines make 320000 bytes. Reading one
  // stream to its end before the other would deadlock: the script would block on the full pipe
  // that nobody reads.
  EXPECT_EQ(sync_audio(env.places, app, "{}").size(), 20000u * 16);
  const auto events = sync_events(app);
  ASSERT_EQ(events.size(), 20003u);
  // The bytes FF and FE are each replaced by a U+FFFD of their own; the rest of the line survives.
  EXPECT_EQ(events[1], processing("\xef\xbf\xbd\xef\xbf\xbd bad"));
  EXPECT_EQ(events[20001], processing("line 19999"));
  EXPECT_EQ(events.back(), kComplete);
}

// The commands as the page calls them, through the headless harness.
TEST(MediaScriptsCommands, ThroughTheHarness) {
  ScriptsEnv env;
  env.write("export_aaf.py", echo_input());
  env.write("sync_audio.py", scripted({{"synced", "one\ntwo\n", 0}}));
  const std::pair<std::string, std::string> scripts_var{"VELKORA_SCRIPTS_DIR",
                                                        env.scripts.string()};

  auto run = testing::invoke_harness(
      "export_aaf", R"({"jsonData":"{\"name\":\"cut\"}","outputPath":"/media/cut.aaf"})",
      {scripts_var});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // The answer is a string that itself holds the JSON printed by the script, hence the second
  // parse.
  const json seen = json::parse(run.answer()["ok"].get<std::string>());
  EXPECT_EQ(seen["input"], R"({"name":"cut"})");
  EXPECT_EQ(seen["args"], json::array({"/media/cut.aaf"}));

  run = testing::invoke_harness("sync_audio", R"({"jsonData":"{}"})", {scripts_var});
  // Compares the raw lines, so it also pins the order: each event comes before the answer, which
  // is the last line.
  EXPECT_EQ(
      run.raw_lines,
      (std::vector<std::string>{
          R"({"event":"sync-progress","payload":{"step":"starting"}})",
          R"({"event":"sync-progress","payload":{"message":"one","step":"processing"}})",
          R"({"event":"sync-progress","payload":{"message":"two","step":"processing"}})",
          R"({"event":"sync-progress","payload":{"step":"complete"}})", R"({"ok":"synced"})"}));

  // No temporary folder to write the input into.
  run = testing::invoke_harness("sync_audio", R"({"jsonData":"{}"})",
                                {scripts_var, {"TMPDIR", (env.dir / "gone").string()}});
  EXPECT_EQ(run.answer(),
            json({{"error", "Failed to write temp JSON: No such file or directory (os error 2)"}}));
  // The input is written before "starting" is sent, so this failure leaves the page without any
  // progress event.
  EXPECT_TRUE(run.events("sync-progress").empty());

  // The folder holds no read_aaf.py, yet the error names the argument: the arguments are checked
  // before the script is looked up.
  run = testing::invoke_harness("read_aaf", R"({"path":"/a.aaf"})", {scripts_var});
  EXPECT_EQ(run.answer(), json({{"error",
                                 "invalid args `aafPath` for command `read_aaf`: command "
                                 "read_aaf missing required key aafPath"}}));
}

TEST(MediaScriptsCommands, ReadAafFailsWhenNeitherInterpreterStarts) {
  ScriptsEnv env;
  env.write("read_aaf.py", scripted({{"{}", "", 0}}));
  env.unstartable_python3(env.dir / "tools");
  std::ofstream(env.dir / "edit.aaf") << "aaf";
  // The sidecar fails for lack of permission, then the bare python3 is looked up in a PATH folder
  // that does not exist. The reported error is the one of the second attempt, "No such file or
  // directory".
  const auto run = testing::invoke_harness(
      "read_aaf", json({{"aafPath", (env.dir / "edit.aaf").string()}}).dump(),
      {{"VELKORA_SCRIPTS_DIR", env.scripts.string()},
       {"VELKORA_TOOLS_DIR", (env.dir / "tools").string()},
       {"PATH", (env.dir / "empty").string()}});
  EXPECT_EQ(run.answer(),
            json({{"error", "Failed to run python3: No such file or directory (os error 2)"}}));
  EXPECT_EQ(env.runs(), 0);
}

// The real sync script against two noise recordings, one 120 ms late, through the sidecar
// ffmpeg that the core names in VELKORA_FFMPEG.
TEST(MediaScriptsCommands, RealSyncScriptFindsAKnownDelay) {
  TempDir dir("velkora-sync");
  // One noise source is split in two and the second copy delayed by 120 ms, so both files hold the
  // same sound and the right answer is known. Noise does not repeat itself, which leaves a single
  // clear match, and the fixed seed makes each run use the same signal.
  const CapturedOutput made =
      run_capture({"ffmpeg",
                   {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "anoisesrc=d=1.5:c=pink:r=48000:a=0.5:seed=3", "-filter_complex",
                    "[0]asplit[a][b];[b]adelay=120[late]", "-map", "[a]",
                    (dir / "ref.wav").string(), "-map", "[late]", (dir / "late.wav").string()}});
  ASSERT_TRUE(made.status.success()) << made.stderr_bytes;
  StandInTools tools(dir / "tools");
  tools.add_logging("ffmpeg");

  const json request = {{"reference", (dir / "ref.wav").string()},
                        {"files", {(dir / "late.wav").string()}}};
  const auto run = testing::invoke_harness(
      "sync_audio", json({{"jsonData", request.dump()}}).dump(),
      {tools.env(), {"PATH", "/usr/bin:/bin"}, {"VELKORA_SCRIPTS_DIR", ""}});
  ASSERT_EQ(run.exit_code, 0) << run.raw_lines.back() << run.stderr_text;
  const json result = json::parse(run.answer()["ok"].get<std::string>());
  ASSERT_EQ(result["results"].size(), 1u) << result;
  // The offset is negative because the late recording has to move 120 ms earlier to match the
  // reference. The tolerance of 1 ms is 48 samples at 48000 per second.
  EXPECT_NEAR(result["results"][0]["offsetSeconds"].get<double>(), -0.120, 0.001) << result;
  // Two recordings and two logged runs: had the script used an ffmpeg from PATH instead of the one
  // named by the core, the log would be empty.
  EXPECT_EQ(tools.calls("ffmpeg").size(), 2u);

  const auto events = run.events("sync-progress");
  // At least one event must lie between the first and the last, otherwise the loop below would
  // check nothing.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), kStarting);
  EXPECT_EQ(events.back(), kComplete);
  for (size_t i = 1; i + 1 < events.size(); ++i)
    EXPECT_EQ(events[i]["step"], "processing") << events[i];
}

}  // namespace
}  // namespace velkora
