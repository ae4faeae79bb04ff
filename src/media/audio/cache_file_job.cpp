/*
 * Produces cache files through ffmpeg so that a finished name appears only with complete content.
 * make_once lets one caller per target do the work while others wait on a shared Flight and
 * receive the same outcome. Within that work, make_with_ffmpeg writes to a temporary sibling,
 * checks the result and renames it, removing the sibling on each failure it reports.
 */
#include "media/audio/cache_file_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/app_data_dir.h"
#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/process.h"
#include "media/probe/cache_keys.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// Errors are swallowed so that cleanup cannot replace the failure being reported.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// One running make. `mutex` guards done and error; waiters hold the Flight by shared_ptr, so it
// outlives its map entry.
struct Flight {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr error;
};

// Allocated once and never freed, so threads still running at process exit do not meet a destroyed
// mutex. The map below is kept the same way.
std::mutex& flights_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::map<std::string, std::shared_ptr<Flight>>& flights() {
  static auto* map = new std::map<std::string, std::shared_ptr<Flight>>();
  return *map;
}

}  // namespace

fs::path frag_cache_dir(const AppHandle& app, const std::string& unresolved_text) {
  const fs::path data_dir = app.app_data_dir();
  if (data_dir.empty())
    throw CommandError(unresolved_text);
  fs::path dir = data_dir / kFragCacheFolder;
  (void)create_app_data_dir(data_dir);
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

bool cache_file_ready(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && status.st_size > 0;
}

void refresh_modification_time(const fs::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    return;
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(file.get(), times);
}

void make_with_ffmpeg(const std::string& ffmpeg, std::vector<std::string> args,
                      const fs::path& target, const FfmpegJobTexts& texts, const ToolRunner& run) {
  // ffmpeg writes under a hidden name beside the target (keeping its extension, by which ffmpeg
  // picks some containers), so a reader never meets a partial file.
  const fs::path partial = temporary_sibling(target);
  // The output path goes last, after all options that apply to it.
  args.push_back(partial.string());
  ExitStatus status;
  try {
    status = run(ProcessSpec{ffmpeg, std::move(args)});
  } catch (const SpawnError& e) {
    remove_quietly(partial);
    throw CommandError("Failed to run ffmpeg: " + std::string(e.what()) +
                       (texts.path_hint ? ". Is ffmpeg on PATH?" : ""));
  }
  if (!status.success()) {
    remove_quietly(partial);
    throw CommandError(texts.what + " failed (exit " + status.text() + ")");
  }
  // A successful exit status alone is not enough: ffmpeg can exit 0 and leave nothing usable.
  if (!cache_file_ready(partial)) {
    remove_quietly(partial);
    throw CommandError(texts.empty_text.empty() ? texts.what + " produced an empty file"
                                                : texts.empty_text);
  }
  if (const int err = rename_into_place(partial, target); err != 0) {
    remove_quietly(partial);
    throw CommandError(texts.what + " failed: " + os_error_text(err));
  }
}

// `make` must not call make_once for the same target, or it would wait for itself.
void make_once(const fs::path& target, const std::function<void()>& make) {
  const std::string key = target.string();
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_mutex());
    std::shared_ptr<Flight>& slot = flights()[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    // Copied under the lock, because the slot reference dies when the leader erases the entry.
    flight = slot;
  }
  if (!leader) {
    std::unique_lock lock(flight->mutex);
    flight->done_cv.wait(lock, [&] { return flight->done; });
    if (flight->error)
      std::rethrow_exception(flight->error);
    return;
  }
  std::exception_ptr error;
  // Any exception is caught first so that the entry is removed and the waiters are woken on
  // failure too. A failure is not remembered: the next request tries again.
  try {
    make();
  } catch (...) {
    error = std::current_exception();
  }
  {
    // A request that arrives from now on starts afresh and finds the finished file.
    std::lock_guard lock(flights_mutex());
    flights().erase(key);
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->done = true;
    flight->error = error;
  }
  flight->done_cv.notify_all();
  if (error)
    std::rethrow_exception(error);
}

}  // namespace velkora
