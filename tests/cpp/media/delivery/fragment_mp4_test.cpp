// fragment_mp4: the cached remux with the real ffmpeg (runs counted through the runner), the
// sharing of one remux among concurrent calls, and the command end to end.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "build_settings.h"
#include "common/process.h"
#include "media/delivery/clip_delivery.h"
#include "media/probe/cache_keys.h"
#include "media/probe/media_probes.h"
#include "support/dir_app.h"
#include "support/failure_text.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using ::testing::ElementsAre;
using testing::failure_of;
using testing::MediaFixture;
using testing::StandInTools;
using testing::TempDir;

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Counts the remuxes and keeps their arguments; runs the real tool unless told otherwise.
struct CountingRunner {
  // Guards `calls` alone. The runner reads `body` without the lock, so a test replaces it only
  // while no call to fragment_mp4 is running.
  std::mutex mutex;
  std::vector<Strings> calls;
  std::function<ExitStatus(ProcessSpec)> body = run_inherit;

  // The returned callable keeps a pointer to this object, which must outlive it. The arguments are
  // recorded before `body` runs, so a run that fails counts as well. The lock is dropped first: a
  // body that blocks, as in the concurrency test, must not hold up count() or a second runner
  // call.
  ToolRunner runner() {
    return [this](ProcessSpec spec) {
      {
        std::lock_guard lock(mutex);
        calls.push_back(spec.args);
      }
      return body(std::move(spec));
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

struct FragmentEnv {
  // Declared first because the initialiser of `app` uses it; members are initialised in the order
  // of declaration.
  TempDir dir{"velkora-fragment"};
  DirApp app{dir / "data"};
  CountingRunner ffmpeg;

  fs::path cache_dir() const { return dir / "data" / "frag_cache"; }
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    // With an error code the iterator of a folder that does not exist is simply the end iterator,
    // so a cache folder that was never created reads as an empty list instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_dir(), ec))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string copy_of(MediaFixture which, const std::string& name) const {
    const fs::path target = dir / name;
    // Tests work on a copy so that they can change its times, and with them its identity key,
    // without touching the shared fixture. copy_file throws when the target exists, so a name can
    // be used once per environment.
    fs::copy_file(testing::media_fixture(which), target);
    return target.string();
  }
  std::string fragment(const std::string& src) { return fragment_mp4(app, src, ffmpeg.runner()); }
};

struct timespec times_of(const fs::path& path, bool access) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return access ? st.st_atim : st.st_mtim;
}

// An ASSERT leaves only this helper, not the test that called it, so a failure here is recorded
// and the test carries on.
void set_times(const fs::path& path, time_t atime, time_t mtime) {
  // utimensat takes the access time first and the modification time second. Both are set to whole
  // seconds, which allows the exact comparison of tv_sec later.
  const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FragmentMp4, RemuxOnceThenServeFromTheCache) {
  FragmentEnv env;
  const std::string src = env.copy_of(MediaFixture::LongGopMp4, "proxy.mp4");
  // The key is computed before the remux and names the expected cache file, so the source must
  // stay untouched until the cache-hit checks are done.
  const std::string key = *file_identity_key(src);
  const fs::path cache = env.cache_dir() / (key + ".mp4");

  EXPECT_EQ(env.fragment(src), cache.string());
  ASSERT_EQ(env.ffmpeg.count(), 1u);
  const Strings& args = env.ffmpeg.calls[0];
  // All arguments but the last are compared literally. The last is the output path, whose file
  // name the test leaves open. The minimum fragment duration is in microseconds, so 1000000 is one
  // second; together with frag_keyframe, a cut waits for the first key frame at or after that
  // second.
  EXPECT_EQ(
      Strings(args.begin(), args.end() - 1),
      (Strings{"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", src, "-map", "0:v:0",
               "-an", "-c", "copy", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
               "-min_frag_duration", "1000000"}));
  EXPECT_EQ(fs::path(args.back()).parent_path(), env.cache_dir()) << "written beside the cache";
  EXPECT_THAT(env.cache_files(), ElementsAre(key + ".mp4")) << "no partial file is left";

  // The first video stream only, fragmented, and it decodes.
  EXPECT_TRUE(detect_mfra(cache.string()));
  // With csv=p=0 ffprobe prints one bare line per stream, so the single line "video" proves both
  // that the video is there and that no audio or second stream came along.
  const CapturedOutput probe = run_capture(ProcessSpec{
      "ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", cache.string()}});
  EXPECT_EQ(probe.stdout_bytes, "video\n");
  const CapturedOutput decode = run_capture(
      ProcessSpec{"ffmpeg", {"-v", "error", "-nostdin", "-i", cache.string(), "-f", "null", "-"}});
  // Both checks are needed: ffmpeg can report decode errors on its error stream and still exit
  // with status 0. At log level "error" a clean decode prints nothing.
  EXPECT_TRUE(decode.status.success()) << decode.stderr_bytes;
  EXPECT_EQ(decode.stderr_bytes, "");

  // A hit: no ffmpeg run, the modification time renewed, the access time left alone.
  set_times(cache, 1'000'000'000, 1'000'000'000);
  // Taken before the call, so a renewed modification time cannot be earlier than this apart from
  // clock granularity.
  const time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  EXPECT_EQ(env.fragment(src), cache.string());
  EXPECT_EQ(env.ffmpeg.count(), 1u);
  // The one second of slack covers file systems that stamp files from a coarser clock, which can
  // lag slightly behind the system clock across a second boundary.
  EXPECT_GE(times_of(cache, false).tv_sec, before - 1);
  // A hit that set both times to now would pass the check above and fail here.
  EXPECT_EQ(times_of(cache, true).tv_sec, 1'000'000'000);

  // A touched source is a new key and a new remux beside the first.
  fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(10));
  // The modification time is part of what the key depends on: ten seconds more on the same content
  // give another cache name. The older entry stays, which is why two files are expected below.
  const std::string second = env.fragment(src);
  EXPECT_NE(second, cache.string());
  EXPECT_EQ(env.ffmpeg.count(), 2u);
  EXPECT_EQ(env.cache_files().size(), 2u);
}

// The offsets of the file's top-level `moof` boxes.
std::vector<uint64_t> moof_offsets(const fs::path& path) {
  // Walks the boxes by their headers: four bytes of big-endian size, four bytes of type, then a
  // jump of `size` bytes to the next header. It does not descend into a box, so nested boxes are
  // not seen. The walk ends when fewer than 8 bytes can be read.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint64_t> offsets;
  uint64_t at = 0;
  unsigned char head[8];
  while (in.seekg(static_cast<std::streamoff>(at)) && in.read(reinterpret_cast<char*>(head), 8)) {
    // Bytes 00 00 01 20 give 1 * 256 + 32 = 288. Each byte is widened before the shift, because a
    // first byte of 0x80 or more would not fit a signed int after shifting by 24.
    const uint64_t size = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) |
                          (uint64_t{head[2]} << 8) | uint64_t{head[3]};
    // A box cannot be smaller than its own header. Without this stop a size of 0 would read the
    // same header forever. The special sizes 0 (up to the end of the file) and 1 (a 64-bit size
    // follows) end the walk too.
    if (size < 8)
      break;
    if (std::string(reinterpret_cast<char*>(head) + 4, 4) == "moof")
      offsets.push_back(at);
    at += size;
  }
  return offsets;
}

// Joins two views of the output: the byte offsets of the moof boxes and the byte offset and flags
// of each packet. The packet that follows a moof most closely must be a key frame.
TEST(FragmentMp4, EveryFragmentStartsAtAKeyFrame) {
  FragmentEnv env;
  // Twelve-frame GOPs with B-frames: fragments of exactly one second would begin inside a GOP.
  const std::string src = (env.dir / "camera.mp4").string();
  // At 25 frames per second a 12-frame GOP lasts 0.48 s. One second falls at frame 25, inside the
  // GOP of frames 24 to 35, so a correct cut waits for frame 36 at 1.44 s. A scene-change
  // threshold of 0 keeps the encoder from adding key frames that would blur this pattern.
  const CapturedOutput made = run_capture(ProcessSpec{"ffmpeg",
                                                      {"-v",
                                                       "error",
                                                       "-nostdin",
                                                       "-f",
                                                       "lavfi",
                                                       "-i",
                                                       "testsrc=size=160x90:rate=25",
                                                       "-t",
                                                       "4",
                                                       "-c:v",
                                                       "libx264",
                                                       "-preset",
                                                       "veryfast",
                                                       "-pix_fmt",
                                                       "yuv420p",
                                                       "-g",
                                                       "12",
                                                       "-bf",
                                                       "2",
                                                       "-sc_threshold",
                                                       "0",
                                                       "-movflags",
                                                       "+faststart",
                                                       src}});
  ASSERT_TRUE(made.status.success()) << made.stderr_bytes;

  const fs::path out = env.fragment(src);
  const std::vector<uint64_t> moofs = moof_offsets(out);
  // The first fragment starts at the first frame of the clip and so at a key frame anyway; only a
  // second one tests where the cuts fall.
  ASSERT_GE(moofs.size(), 2u);
  const CapturedOutput packets =
      run_capture(ProcessSpec{"ffprobe",
                              {"-v", "error", "-select_streams", "v", "-show_entries",
                               "packet=pos,flags", "-of", "csv=p=0", out.string()}});
  ASSERT_TRUE(packets.status.success()) << packets.stderr_bytes;
  // Ordered by byte position, which the upper_bound search below relies on.
  std::map<uint64_t, std::string> flags_at;
  std::istringstream lines(packets.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    // A packet line reads "position,flags", for instance "1500,K__". Lines without a comma hold no
    // packet and are skipped.
    const size_t comma = line.find(',');
    if (comma != std::string::npos)
      flags_at[std::stoull(line.substr(0, comma))] = line.substr(comma + 1);
  }
  for (const uint64_t moof : moofs) {
    // A fragment's media data comes after its moof box, so the first packet beyond the moof's
    // offset is the fragment's first. With a moof at 1000 and packets at 900, 1500 and 1700, this
    // finds 1500.
    const auto first = flags_at.upper_bound(moof);
    ASSERT_NE(first, flags_at.end()) << "fragment at " << moof;
    // ffprobe puts K in the first place of the flags of a key frame; the other places do not
    // matter here.
    EXPECT_EQ(first->second.substr(0, 1), "K") << "fragment at " << moof;
  }
}

TEST(FragmentMp4, FragmentedSourceIsAnsweredUnchanged) {
  FragmentEnv env;
  const fs::path fragmented = testing::media_fixture(MediaFixture::FragmentedMp4);
  // The text as given, not a normalised form of it.
  const std::string src = (fragmented.parent_path() / "." / fragmented.filename()).string();
  EXPECT_EQ(env.fragment(src), src);
  EXPECT_EQ(env.ffmpeg.count(), 0u);
  // The answer for a fragmented source must come before the cache is prepared, so not even the
  // folder appears.
  EXPECT_FALSE(fs::exists(env.cache_dir()));
}

TEST(FragmentMp4, EmptyCacheFileIsRemuxedAgain) {
  FragmentEnv env;
  const std::string src = env.copy_of(MediaFixture::LongGopMp4, "proxy.mp4");
  const fs::path cache = env.cache_dir() / (*file_identity_key(src) + ".mp4");
  // No remux has run yet, so the test has to create the folder itself.
  fs::create_directories(env.cache_dir());
  // The temporary stream creates a file of zero bytes under exactly the name a hit would have.
  // Existence alone must not count as a hit.
  std::ofstream{cache};
  EXPECT_EQ(env.fragment(src), cache.string());
  EXPECT_EQ(env.ffmpeg.count(), 1u);
  EXPECT_GT(fs::file_size(cache), 0u);
}

TEST(FragmentMp4, FailedRemuxLeavesNothingAndIsTriedAgain) {
  FragmentEnv env;
  // The copy has no video stream, so the mapping of 0:v:0 matches nothing and the real ffmpeg
  // exits with status 1.
  const std::string audio_only = env.copy_of(MediaFixture::AudioOnlyM4a, "audio.mp4");
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(failure_of([&] { env.fragment(audio_only); }),
              "ffmpeg fragmentation failed (exit exit status: 1)");
    // The count rises with each attempt: a failure is not remembered, and the next call runs
    // ffmpeg again.
    EXPECT_EQ(env.ffmpeg.count(), attempt);
    EXPECT_TRUE(env.cache_files().empty());
  }

  // ffmpeg that succeeds without writing anything.
  const std::string src = env.copy_of(MediaFixture::LongGopMp4, "proxy.mp4");
  // A default ExitStatus stands for success. Nothing exists at the output path, yet the error is
  // the same as for an empty file.
  env.ffmpeg.body = [](ProcessSpec) { return ExitStatus{}; };
  EXPECT_EQ(failure_of([&] { env.fragment(src); }), "Fragmentation produced an empty file");
  // ffmpeg that writes an empty file and succeeds.
  env.ffmpeg.body = [](ProcessSpec spec) {
    std::ofstream{spec.args.back()};
    return ExitStatus{};
  };
  EXPECT_EQ(failure_of([&] { env.fragment(src); }), "Fragmentation produced an empty file");
  // ffmpeg that writes part of a file and is killed.
  env.ffmpeg.body = [](ProcessSpec spec) {
    std::ofstream(spec.args.back()) << "partial";
    // The second value is the signal, as the expected text below shows; in the concurrency test
    // the first value carries an exit status of 1. The partial output must be removed although it
    // is not empty.
    return ExitStatus{0, 9, false};
  };
  EXPECT_EQ(failure_of([&] { env.fragment(src); }),
            "ffmpeg fragmentation failed (exit signal: 9 (SIGKILL))");
  EXPECT_TRUE(env.cache_files().empty());
}

TEST(FragmentMp4, SourceAndDataFolderProblems) {
  FragmentEnv env;
  const std::string missing = (env.dir / "missing.mp4").string();
  EXPECT_EQ(failure_of([&] { env.fragment(missing); }),
            "Cannot stat " + missing + ": No such file or directory (os error 2)");

  const std::string src = env.copy_of(MediaFixture::LongGopMp4, "proxy.mp4");
  // Not the file whose name ends at the NUL byte.
  EXPECT_EQ(failure_of([&] { env.fragment(src + std::string(1, '\0') + "x"); }),
            "Cannot stat " + src + "\\0x: file name contains a NUL byte");

  // The source is valid here, so the failure can only come from the empty data folder.
  DirApp nowhere{fs::path()};
  EXPECT_EQ(failure_of([&] { fragment_mp4(nowhere, src, env.ffmpeg.runner()); }),
            "failed to resolve app data dir");
  // Covers the three failures above: each is found before a tool is started.
  EXPECT_EQ(env.ffmpeg.count(), 0u);
}

// True while the thread `tid` of this process sleeps in a condition-variable wait: a futex
// wait with a bit set, the operation glibc's pthread_cond_wait uses (a mutex wait is a plain
// FUTEX_WAIT).
bool waits_on_condition(pid_t tid) {
  // For a blocked thread the kernel lists the system call number and then its arguments in
  // hexadecimal. For a running thread the file holds the word "running", so reading a number fails
  // and the answer is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string op;
  if (!(in >> number) || number != SYS_futex)
    return false;
  std::string address;
  in >> address >> op;
  // The mask removes the private and clock flags from the operation. For example 0x189 is 9 + 128
  // + 256, and without the flags 9, which is FUTEX_WAIT_BITSET.
  return (std::stoul(op, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

// Calls for the same source made while its remux runs wait for that remux and share its outcome.
TEST(FragmentMp4, ConcurrentCallsShareOneRemux) {
  FragmentEnv env;
  const std::string src = env.copy_of(MediaFixture::LongGopMp4, "proxy.mp4");
  const std::string cache = (env.cache_dir() / (*file_identity_key(src) + ".mp4")).string();
  constexpr size_t kCallers = 4;
  std::mutex callers_mutex;
  std::condition_variable callers_cv;
  std::vector<pid_t> callers;
  std::atomic<bool> fail{false};
  // The remux ends only once every other caller waits for it: a caller that came after its end
  // would start a remux of its own.
  env.ffmpeg.body = [&](ProcessSpec spec) {
    // Bounds both waits below, so that calls which do not share a remux fail the test instead of
    // hanging it.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    std::vector<pid_t> others;
    {
      std::unique_lock lock(callers_mutex);
      EXPECT_TRUE(callers_cv.wait_until(lock, give_up, [&] { return callers.size() == kCallers; }));
      // The thread that runs the remux cannot wait for itself. When it is one of the four callers,
      // three remain to be watched.
      std::copy_if(callers.begin(), callers.end(), std::back_inserter(others),
                   [](pid_t tid) { return tid != ::gettid(); });
    }
    // Being listed in `callers` is not enough, since a thread adds itself before it calls
    // fragment_mp4. Only the blocked state shows that it has reached the wait for the running
    // remux.
    const auto others_wait = [&] {
      return std::all_of(others.begin(), others.end(), waits_on_condition);
    };
    while (!others_wait() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(others_wait()) << "the other callers never waited for the running remux";
    if (fail)
      return ExitStatus{1, 0, false};
    // Some content is needed, because an empty output is refused even after a successful exit.
    std::ofstream(spec.args.back()) << "fragments";
    return ExitStatus{};
  };
  const auto run_together = [&] {
    callers.clear();
    // Sized before the threads start: each thread writes to its own element through a reference,
    // which growth of the vector would invalidate.
    std::vector<std::string> answers(kCallers);
    std::vector<std::thread> threads;
    for (auto& answer : answers) {
      threads.emplace_back([&] {
        {
          std::lock_guard lock(callers_mutex);
          callers.push_back(::gettid());
        }
        callers_cv.notify_all();
        // An exception leaving a thread would end the whole process. Storing its text as the
        // answer also lets both outcomes be compared in the same way.
        try {
          answer = env.fragment(src);
        } catch (const CommandError& e) {
          answer = e.what();
        }
      });
    }
    for (auto& t : threads)
      t.join();
    return answers;
  };

  // The failing round goes first. It leaves no cache file, so the second round must remux again;
  // in the other order the second round would be answered from the cache.
  fail = true;
  EXPECT_EQ(run_together(), Strings(kCallers, "ffmpeg fragmentation failed (exit exit status: 1)"));
  EXPECT_EQ(env.ffmpeg.count(), 1u);

  fail = false;
  EXPECT_EQ(run_together(), Strings(kCallers, cache));
  EXPECT_EQ(env.ffmpeg.count(), 2u);
  EXPECT_EQ(env.cache_files(), Strings{fs::path(cache).filename().string()});
}

TEST(FragmentMp4Command, EndToEnd) {
  TempDir dir{"velkora-fragment-cmd"};
  StandInTools tools{dir / "tools"};
  tools.add_logging("ffmpeg");
  // The data home points into the temporary folder, so the cache starts empty and the expected
  // path can be built from it.
  const std::vector<std::pair<std::string, std::string>> env = {
      tools.env(), {"XDG_DATA_HOME", (dir / "xdg").string()}};
  const fs::path src = dir / "proxy.mp4";
  fs::copy_file(testing::media_fixture(MediaFixture::LongGopMp4), src);
  const std::string args = to_json_text(json{{"src", src.string()}});

  const auto first = testing::invoke_harness("fragment_mp4", args, env);
  ASSERT_EQ(first.exit_code, 0) << first.answer().dump();
  EXPECT_EQ(first.answer()["ok"], (dir / "xdg" / settings::kIdentifier / "frag_cache" /
                                   (*file_identity_key(src.string()) + ".mp4"))
                                      .string());
  const auto second = testing::invoke_harness("fragment_mp4", args, env);
  EXPECT_EQ(second.answer(), first.answer());
  // The log holds one ffmpeg run after two invocations, so the second was answered from the file
  // that the first left on disk.
  EXPECT_EQ(tools.calls("ffmpeg").size(), 1u);

  // A tool that cannot be started, for a source not yet in the cache.
  fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(10));
  // The file stays in place but loses its execute permission, so starting it fails with
  // "Permission denied" and not with a missing file.
  fs::permissions(tools.dir() / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
  const auto broken = testing::invoke_harness("fragment_mp4", args, env);
  EXPECT_EQ(broken.answer().value("error", ""),
            "Failed to run ffmpeg: Permission denied (os error 13). Is ffmpeg on PATH?");
}

}  // namespace
}  // namespace velkora
