/*
 * Runs one Python script as a child process per job and turns its exit status and output into
 * either returned text or a CommandError. The command handlers take their arguments from the page,
 * add ScriptPlaces::current() and call the job functions. Export and sync put their JSON in a
 * ScriptInput local, which must outlive the child because its destructor deletes the file the
 * script reads. Reading takes a path instead and shares one deadline between up to two runs. Sync
 * alone streams: a task forwards standard error as events while the calling thread collects
 * standard output.
 */
#include "media/scripts/media_scripts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>

#include "build_settings.h"
#include "common/command_error.h"
#include "common/process.h"
#include "common/utf8.h"
#include "media/scripts/script_input.h"
#include "media/tools/tool_paths.h"
#include "shell/task_pool.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSyncProgress = "sync-progress";

// Follows symbolic links, so a dangling link counts as missing, while a folder or an unreadable
// file still passes.
bool status_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The path of `name` in the scripts folder; fails when there is nothing there.
fs::path find_script(const ScriptPlaces& places, const char* name) {
  const fs::path script = places.scripts_dir / name;
  if (!status_readable(script))
    throw CommandError("Script not found at: " + script.string());
  return script;
}

CommandError spawn_failure(const SpawnError& e) {
  return CommandError("Failed to run python3: " + std::string(e.what()));
}

// How a bounded run of the reader ended.
struct BoundedRun {
  std::optional<CapturedOutput> output;  // nullopt: not started, or stopped at the limit
  // Set only when the process could not be started. Both members empty means the time limit was
  // reached.
  std::optional<SpawnError> spawn_error;
};

// Turns the absolute deadline into the time still left, so a second call gets only what the first
// did not use: with a limit of 60 s and a first run of 2 s, the second may take 58 s. A start
// failure comes back as a value, which lets read_aaf decide whether to try again.
BoundedRun run_until(ProcessSpec spec, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  try {
    // Once the deadline has passed, the difference is negative; it is raised to zero.
    return {run_capture_within(std::move(spec), std::max(left, std::chrono::milliseconds(0))),
            std::nullopt};
  } catch (const SpawnError& e) {
    return {std::nullopt, e};
  }
}

CommandError stopped_at(std::chrono::seconds limit) {
  const auto n = limit.count();
  return CommandError("The AAF reader did not finish within " + std::to_string(n) +
                      (n == 1 ? " second" : " seconds") +
                      " and was stopped. The file may be damaged: export the AAF again and "
                      "import the new file.");
}

bool only_whitespace(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

void send_progress(AppHandle& app, json payload) {
  try {
    app.emit(kSyncProgress, payload);
  } catch (...) {
    // A lost progress event does not stop the job.
  }
}

}  // namespace

fs::path scripts_dir() {
  // The path is allocated once and never freed, so a task still running while the process exits
  // does not meet a destroyed object.
  static const fs::path* dir = [] {
    const char* value = std::getenv(kScriptsDirVariable);
    if (value != nullptr && value[0] != '\0')
      return new fs::path(value);
    return new fs::path(settings::kScriptsDir);
  }();
  return *dir;
}

ScriptPlaces ScriptPlaces::current() {
  return {velkora::scripts_dir(), velkora::tools_dir()};
}

std::string export_aaf(const ScriptPlaces& places, const std::string& json_data,
                       const std::string& output_path) {
  // Created before the script is looked up, so a failed write is reported ahead of a missing
  // script. Every way out of the function, exceptions included, removes the file.
  const ScriptInput input("velkora_aaf_", json_data);
  const fs::path script = find_script(places, "export_aaf.py");
  ProcessSpec spec{resolve_python3_in(places.tools_dir),
                   {script.string(), input.path().string(), output_path}};
  CapturedOutput out;
  try {
    out = run_capture(std::move(spec));
  } catch (const SpawnError& e) {
    throw spawn_failure(e);
  }
  std::string stdout_text = utf8_lossy(out.stdout_bytes);
  if (out.status.success())
    return stdout_text;
  // Both streams go into the failure text, standard output first; when that is empty the message
  // begins with the line break.
  throw CommandError(stdout_text + "\n" + utf8_lossy(out.stderr_bytes));
}

std::string read_aaf(const ScriptPlaces& places, const std::string& aaf_path,
                     std::chrono::seconds time_limit) {
  const fs::path script = find_script(places, "read_aaf.py");
  if (!status_readable(aaf_path))
    throw CommandError("AAF not found: " + aaf_path);
  const std::vector<std::string> args{script.string(), aaf_path};
  // Fixed once, before the first run, so that a retry cannot extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;

  BoundedRun run = run_until({bundled_bin_in(places.tools_dir, "python3"), args}, deadline);
  // Neither an output nor a start failure means the limit was hit. This has to be settled before
  // the retry test, which would otherwise take the missing output for a failed start.
  if (!run.output.has_value() && !run.spawn_error.has_value())
    throw stopped_at(time_limit);
  // A second run happens after a failed start, or after a non-zero exit whose error output
  // contains "cannot execute". Any other failure is taken as the script's own result and is not
  // repeated.
  const bool retry = !run.output.has_value() ||
                     (!run.output->status.success() &&
                      run.output->stderr_bytes.find("cannot execute") != std::string::npos);
  if (retry)
    run = run_until({"python3", args}, deadline);
  if (run.spawn_error.has_value())
    throw spawn_failure(*run.spawn_error);
  // The second run can reach the deadline too.
  if (!run.output.has_value())
    throw stopped_at(time_limit);
  const CapturedOutput* out = &*run.output;
  std::string stdout_text = utf8_lossy(out->stdout_bytes);
  if (out->status.success())
    return stdout_text;
  // A failing script's standard output is preferred as the message; if it holds only white space,
  // such as a single line break, the error output is used instead.
  if (!only_whitespace(stdout_text))
    throw CommandError(stdout_text);
  throw CommandError(utf8_lossy(out->stderr_bytes));
}

std::string sync_audio(const ScriptPlaces& places, AppHandle& app, const std::string& json_data) {
  const ScriptInput input("velkora_sync_", json_data);
  const fs::path script = find_script(places, "sync_audio.py");
  send_progress(app, json{{"step", "starting"}});

  // The script gets the ffmpeg to use through its environment: the sidecar's path, or the bare
  // name when there is none.
  ProcessSpec spec{bundled_bin_in(places.tools_dir, "python3"),
                   {script.string(), input.path().string()},
                   {{"VELKORA_FFMPEG", bundled_bin_in(places.tools_dir, "ffmpeg")}}};
  std::optional<Child> child;
  try {
    child.emplace(Child::spawn(spec));
  } catch (const SpawnError& e) {
    throw spawn_failure(e);
  }

  // Every line of the error output goes to the page as it comes; the stream is read to its end
  // whatever it holds, so the script never blocks on a full pipe.
  auto forwarded = std::make_shared<std::promise<void>>();
  std::future<void> forwarding_done = forwarded->get_future();
  // The task shares ownership of the promise, so the promise outlives set_value even if this
  // function has already returned. The app is held by reference only, which the wait further down
  // covers on the normal path.
  spawn_task([fd = child->take_stderr_fd(), &app, forwarded] {
    try {
      read_lines(fd, [&app](std::string&& line) {
        send_progress(app, json{{"step", "processing"}, {"message", std::move(line)}});
      });
    } catch (...) {
      // Out of memory while forwarding: the remaining lines are lost, the job goes on.
    }
    // Placed after the catch so that it runs whether or not forwarding failed; without it the wait
    // below would never end.
    forwarded->set_value();
  });

  // Standard output is read to its end before waiting for the exit. In the reverse order, a script
  // that filled the pipe would block on writing and never exit.
  const std::string stdout_text = utf8_lossy(drain_pipe(child->take_stdout_fd()));
  const ExitStatus status = child->wait();
  // Holds back the final event until the last line has been forwarded, so no "processing" follows
  // "complete".
  forwarding_done.wait();

  // The error output is not repeated here, since its lines have already gone out as events. A
  // failed run sends no "complete".
  if (!status.success())
    throw CommandError(stdout_text + "\n");
  send_progress(app, json{{"step", "complete"}});
  return stdout_text;
}

void register_media_scripts_commands(CommandTable& table) {
  table.add("export_aaf", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto json_data = args.get<std::string>("jsonData");
    const auto output_path = args.get<std::string>("outputPath");
    return Answer::of(json(export_aaf(ScriptPlaces::current(), json_data, output_path)));
  });
  table.add("read_aaf", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto aaf_path = args.get<std::string>("aafPath");
    return Answer::of(json(read_aaf(ScriptPlaces::current(), aaf_path)));
  });
  table.add("sync_audio", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto json_data = args.get<std::string>("jsonData");
    return Answer::of(json(sync_audio(ScriptPlaces::current(), ctx.app, json_data)));
  });
}

}  // namespace velkora
