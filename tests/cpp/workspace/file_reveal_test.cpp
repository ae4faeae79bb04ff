/*
 * Checks what reveal_in_finder asks of the desktop, with a Python script in place of the file
 * manager and of `gio`. RevealBus sets up a private session bus; each reveal runs the command
 * inside it and returns the command's answer with the record the script wrote. The tests go from a
 * running file manager to a startable one, to none, and to no bus at all, where the folder is
 * opened instead. Blank paths are checked in this process, since they are refused before any of
 * that is needed.
 */
#include "workspace/file_reveal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "build_paths.h"
#include "common/process.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace velkora::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One script plays several parts, chosen by its first argument: `serve` is the file manager that
// the bus starts, `gio` is the opener, and `run` calls the command and prints a summary.
const std::string kStandIn =
    std::string(VELKORA_SOURCE_DIR) + "/tests/cpp/workspace/file_manager_stand_in.py";

void put_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  testing::put_file(path, text);
  fs::permissions(path, perms);
}

// A private session bus, a file manager on it (running, startable, or none) and a stand-in
// `gio`; each reveal runs the harness inside it and reports what the stand-ins received.
class RevealBus {
 public:
  enum class FileManager { Running, Startable, None };

  explicit RevealBus(FileManager manager) {
    const fs::path services = dir_ / "services";
    fs::create_directories(services);
    // The folder made above is the only service folder listed, so the bus cannot start a file
    // manager installed on the machine. The socket lies in the temporary folder as well.
    put_file(dir_ / "session.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" + dir_.path().string() +
                                        R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" + services.string() + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // With this file in place, the bus itself starts the script when a message is sent to the
    // name. Without it, and with nobody owning the name, the call fails, which is the None case.
    if (manager == FileManager::Startable) {
      put_file(services / "org.freedesktop.FileManager1.service",
               "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=/usr/bin/python3 " +
                   kStandIn + " serve " + record().string() + "\n");
    }
    own_ = manager == FileManager::Running;
    // The quoted "$@" hands each argument on whole, even one with spaces. The file needs its
    // execute permission to be found on PATH as a command.
    put_file(
        dir_ / "bin/gio",
        "#!/bin/sh\nexec /usr/bin/python3 " + kStandIn + " gio " + record().string() + " \"$@\"\n",
        fs::perms(0755));
  }

  struct Outcome {
    json answer;  // the harness's last line
    json record;  // what the file manager and the opener received
  };

  // Reveals `path` from the working folder `cwd`; `with_gio` puts the stand-in opener on PATH.
  Outcome reveal(const std::string& path, const fs::path& cwd, bool with_gio = true) {
    // The first "--" ends the options of dbus-run-session. The second, added below, separates the
    // script's own options from the command that it runs.
    std::vector<std::string> args = {"--config-file=" + (dir_ / "session.conf").string(), "--",
                                     "/usr/bin/python3", kStandIn, "run"};
    if (own_)
      args.push_back("--own");
    if (!with_gio)
      args.push_back("--no-wait");
    args.insert(args.end(),
                {"--cwd", cwd.string(), "--path",
                 with_gio ? (dir_ / "bin").string() : "/nonexistent", record().string(), "--",
                 VELKORA_CORE_EXE, "invoke", "reveal_in_finder", json{{"path", path}}.dump()});
    // Each reveal starts without a record, so what an earlier one left cannot pass for its result.
    // Removing a file that does not exist is no error.
    fs::remove(record());
    const CapturedOutput out =
        run_capture(ProcessSpec{"dbus-run-session", args, {{"PATH", "/usr/bin:/bin"}}});
    EXPECT_TRUE(out.status.success()) << out.status.text() << out.stderr_bytes;
    // The false makes a parse failure come back as a discarded value instead of an exception, so
    // the raw output can be shown in the failure.
    const json summary = json::parse(out.stdout_bytes, nullptr, false);
    if (summary.is_discarded() || !summary.contains("stdout")) {
      ADD_FAILURE() << out.stdout_bytes << out.stderr_bytes;
      return {};
    }
    const std::string lines = summary["stdout"];
    // The search starts before the final line break. In "a\nb\n", 4 bytes long, it starts at 2 and
    // finds the break at 1, so the last line is "b". With a single line nothing is found and the
    // text is taken from its start.
    const size_t last = lines.find_last_of('\n', lines.size() - 2);
    return {json::parse(lines.substr(last == std::string::npos ? 0 : last + 1)), summary["record"]};
  }

  fs::path record() const { return dir_ / "record.jsonl"; }

 private:
  TempDir dir_{"velkora-reveal"};
  bool own_ = false;
};

// The array holds this one call and nothing else, so a comparison with it also shows that the
// opener was not used.
json show_items(const std::string& uri) {
  return json::array({{{"show_items", {uri}}, {"startup", ""}}});
}

json gio_open(const std::string& uri) {
  return json::array({{{"gio", {"open", uri}}}});
}

TEST(RevealInFileManager, AsksTheRunningFileManagerToShowTheItem) {
  TempDir media;
  fs::create_directories(media / "day 1");
  const std::string base = media.path().string();
  RevealBus bus(RevealBus::FileManager::Running);
  auto shown = bus.reveal(base + "/day 1/clip #1 é.mov", media.path());
  EXPECT_EQ(shown.answer, json({{"ok", nullptr}}));
  // Spaces become %20, "#" becomes %23, since it would otherwise begin a fragment, and "é" becomes
  // its two UTF-8 bytes %C3%A9. The slashes stay as they are.
  EXPECT_EQ(shown.record, show_items("file://" + base + "/day%201/clip%20%231%20%C3%A9.mov"));

  // Relative paths, dot steps and a name that looks like an option all become plain URIs; a
  // missing file is the file manager's business.
  shown = bus.reveal("-rf", media.path());
  EXPECT_EQ(shown.answer, json({{"ok", nullptr}}));
  EXPECT_EQ(shown.record, show_items("file://" + base + "/-rf"));
  shown = bus.reveal("./day 1/../gone/", media.path());
  // "day 1/.." cancels out and the slash at the end is dropped, so the URI names the item itself.
  EXPECT_EQ(shown.record, show_items("file://" + base + "/gone"));
}

TEST(RevealInFileManager, StartsAFileManagerThatIsNotRunning) {
  TempDir media;
  RevealBus bus(RevealBus::FileManager::Startable);
  const auto shown = bus.reveal(media.path().string() + "/a.mov", "/");
  EXPECT_EQ(shown.answer, json({{"ok", nullptr}}));
  EXPECT_EQ(shown.record, show_items("file://" + media.path().string() + "/a.mov"));
}

TEST(RevealInFileManager, WithoutAFileManagerOpensTheFolder) {
  TempDir media;
  const std::string base = media.path().string();
  RevealBus bus(RevealBus::FileManager::None);
  auto opened = bus.reveal(base + "/day 1/clip.mov", "/");
  EXPECT_EQ(opened.answer, json({{"ok", nullptr}}));
  // The opener gets the folder and not the clip, because `gio open` on a file would open it in its
  // application. The folder "day 1" does not exist here: the path is passed on without a check.
  EXPECT_EQ(opened.record, gio_open("file://" + base + "/day%201"));
  opened = bus.reveal("-x", media.path());
  EXPECT_EQ(opened.record, gio_open("file://" + base));
  opened = bus.reveal("/", "/");
  // The root has no folder above it, so it is opened itself.
  EXPECT_EQ(opened.record, gio_open("file:///"));

  opened = bus.reveal(base + "/clip.mov", "/", /*with_gio=*/false);
  // The missing file in this text is the opener, which is not on PATH, and not the clip.
  EXPECT_EQ(opened.answer,
            json({{"error", "open -R failed: No such file or directory (os error 2)"}}));
  EXPECT_EQ(opened.record, json::array());
}

TEST(RevealInFileManager, NoSessionBusOpensTheFolder) {
  TempDir dir;
  const fs::path args = dir / "args";
  // The opener runs on after the answer; its arguments appear in one step when it is done.
  put_file(dir / "bin/gio",
           "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args.string() + ".part && mv " + args.string() +
               ".part " + args.string() + "\n",
           fs::perms(0755));
  // The address names a socket that does not exist, so connecting to the bus fails and the command
  // has to go on to the opener.
  const auto run = testing::invoke_harness(
      "reveal_in_finder", R"({"path":"/tmp/a b/c.mov"})",
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
       {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(run.answer(), json({{"ok", nullptr}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The answer can arrive before the opener is done, so its file is awaited for up to 10 seconds.
  while (!fs::exists(args) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(testing::file_text(args), "open\nfile:///tmp/a%20b\n");
}

// Blank means more than empty: spaces, tabs and line breaks count, and so does the last sample,
// the ideographic space U+3000 in UTF-8.
TEST(RevealInFileManager, BlankPathsAreRefused) {
  testing::DirApp app("/nonexistent");
  for (const std::string path : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
    const Answer a = testing::call_command(app, "reveal_in_finder", json{{"path", path}});
    EXPECT_EQ(a.kind, Answer::Kind::Failure);
    EXPECT_EQ(a.text, "Empty path");
  }
}

}  // namespace
}  // namespace velkora::workspace
