// fragment_mp4: local proxies remuxed into fragmented MP4s for playback, cached by the source's
// identity key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/command_error.h"
#include "common/utf8.h"
#include "media/delivery/clip_delivery.h"
#include "media/probe/cache_keys.h"
#include "media/probe/media_probes.h"
#include "media/tools/tool_paths.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// One remux in progress; calls that want the same cache file meanwhile wait for its outcome.
struct Remux {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool ok = false;
  std::string text;  // the answered path, or the failure text
};

std::mutex remuxes_mutex;
// Keyed by cache file path. Never destroyed: detached tasks may outlive main.
std::map<std::string, std::shared_ptr<Remux>>& remuxes() {
  static auto* map = new std::map<std::string, std::shared_ptr<Remux>>();
  return *map;
}

std::string path_text(const fs::path& path) {
  return utf8_lossy(path.native());
}

// A cache file is valid when its status can be read and it is not empty. A hit renews the
// file's modification time (not its access time) so that files in use outlast the age purge;
// a failure to do so is ignored.
bool take_cache_hit(const fs::path& cache) {
  struct stat st;
  if (::stat(cache.c_str(), &st) != 0 || st.st_size <= 0)
    return false;
  const int fd = ::open(cache.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(fd, times);
    ::close(fd);
  }
  return true;
}

// "<key>.partial-<pid>-<n>.mp4" beside the cache file: unique within this process and among
// processes, and still ending in ".mp4" so that ffmpeg picks the same muxer.
fs::path partial_path(const fs::path& cache) {
  static std::atomic<uint64_t> counter{0};
  return cache.parent_path() / (cache.stem().native() + ".partial-" + std::to_string(::getpid()) +
                                "-" + std::to_string(counter.fetch_add(1) + 1) + ".mp4");
}

// Removes the partial file unless it has been moved into place.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (!kept_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

std::string remux_into_cache(const std::string& src, const fs::path& cache, const ToolRunner& run) {
  PartialFile partial(partial_path(cache));
  ExitStatus status;
  try {
    status = run(ProcessSpec{bundled_bin("ffmpeg"), fragment_ffmpeg_args(src, partial.path())});
  } catch (const SpawnError& e) {
    throw CommandError(std::string("Failed to run ffmpeg: ") + e.what() + ". Is ffmpeg on PATH?");
  }
  if (!status.success())
    throw CommandError("ffmpeg fragmentation failed (exit " + status.text() + ")");
  struct stat st;
  if (::stat(partial.path().c_str(), &st) != 0 || st.st_size <= 0)
    throw CommandError("Fragmentation produced an empty file");
  if (::rename(partial.path().c_str(), cache.c_str()) != 0) {
    throw CommandError("Cannot store fragmented file " + path_text(cache) + ": " +
                       os_error_text(errno));
  }
  partial.keep();
  return path_text(cache);
}

void publish(const std::string& cache_key, Remux& remux, bool ok, std::string text) {
  {
    std::lock_guard lock(remuxes_mutex);
    remuxes().erase(cache_key);
  }
  std::lock_guard lock(remux.mutex);
  remux.done = true;
  remux.ok = ok;
  remux.text = std::move(text);
  remux.finished.notify_all();
}

}  // namespace

std::vector<std::string> fragment_ffmpeg_args(const std::string& src, const fs::path& out) {
  return {"-y",
          "-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-i",
          ffmpeg_file_arg(src),
          "-map",
          "0:v:0",
          "-an",
          "-c",
          "copy",
          "-movflags",
          "+empty_moov+default_base_moof",
          "-frag_duration",
          "1000000",
          ffmpeg_file_arg(out)};
}

std::string fragment_mp4(const AppHandle& app, const std::string& src, const ToolRunner& run) {
  if (detect_mfra(src))
    return src;
  struct stat st;
  if (src.find('\0') != std::string::npos)
    throw CommandError("Cannot stat " + shown_path(src) + ": file name contains a NUL byte");
  if (::stat(src.c_str(), &st) != 0)
    throw CommandError("Cannot stat " + src + ": " + os_error_text(errno));
  const fs::path cache = frag_cache_path(app, identity_key_from_stat(src, st));
  if (take_cache_hit(cache))
    return path_text(cache);

  std::shared_ptr<Remux> remux;
  bool leader = false;
  {
    std::lock_guard lock(remuxes_mutex);
    auto [it, inserted] = remuxes().try_emplace(cache.native());
    if (inserted)
      it->second = std::make_shared<Remux>();
    remux = it->second;
    leader = inserted;
  }
  if (!leader) {
    std::unique_lock lock(remux->mutex);
    remux->finished.wait(lock, [&] { return remux->done; });
    if (!remux->ok)
      throw CommandError(remux->text);
    return remux->text;
  }

  std::string text;
  bool ok = false;
  try {
    // A remux that finished between the first look and taking the lead is a hit now.
    text = take_cache_hit(cache) ? path_text(cache) : remux_into_cache(src, cache, run);
    ok = true;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "ffmpeg fragmentation failed";
  }
  publish(cache.native(), *remux, ok, text);
  if (!ok)
    throw CommandError(text);
  return text;
}

}  // namespace velkora
