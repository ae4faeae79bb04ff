#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "media/tools/media_input.h"
#include "media/tools/tool_paths.h"
#include "media/tools/video_encoder.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::StandInTools;
using testing::TempDir;

// Parent folders are created first because std::ofstream does not create them. Without text the
// result is an empty file, which is enough for lookups that only ask whether a file exists.
void write_file(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(BundledBin, ChoosesTheSidecarOnlyWhenItsStatusReads) {
  TempDir dir;
  write_file(dir / "ffprobe");                        // not executable: still counts
  fs::create_directory(dir / "ffmpeg");               // a folder counts too
  fs::create_symlink(dir / "gone", dir / "python3");  // dangling: status fails
  EXPECT_EQ(bundled_bin_in(dir.path(), "ffprobe"), (dir / "ffprobe").string());
  EXPECT_EQ(bundled_bin_in(dir.path(), "ffmpeg"), (dir / "ffmpeg").string());
  EXPECT_EQ(bundled_bin_in(dir.path(), "python3"), "python3");
  EXPECT_EQ(bundled_bin_in(std::nullopt, "ffmpeg"), "ffmpeg");
  // An existing folder without the program gives the bare name, the same answer as having no
  // folder at all.
  TempDir empty;
  EXPECT_EQ(bundled_bin_in(empty.path(), "ffmpeg"), "ffmpeg");
}

TEST(BundledBin, WithoutOverrideLooksBesideTheTestExecutable) {
  // The test binary has no ffmpeg beside it, so the bare name goes to PATH.
  EXPECT_EQ(bundled_bin("ffmpeg"), "ffmpeg");
  // ASSERT ends the test here if the optional is empty, because the next line dereferences it.
  ASSERT_TRUE(tools_dir().has_value());
  EXPECT_TRUE(fs::exists(*tools_dir() / "velkora_tests"));
}

TEST(ResolvePython3, SidecarNeedsTheBundledInterpreterToo) {
  TempDir root;
  // The interpreter is looked up relative to this folder's parent: for root/MacOS it is
  // root/Resources/python/bin/python3. The sidecar's path is returned when both files exist, and
  // the bare name otherwise.
  const fs::path bin = root / "MacOS";
  fs::create_directories(bin);
  EXPECT_EQ(resolve_python3_in(bin), "python3");
  write_file(bin / "python3");
  EXPECT_EQ(resolve_python3_in(bin), "python3");  // sidecar alone is not enough
  write_file(root / "Resources/python/bin/python3");
  EXPECT_EQ(resolve_python3_in(bin), (bin / "python3").string());
  fs::remove(bin / "python3");
  EXPECT_EQ(resolve_python3_in(bin), "python3");  // the bundled one is never returned itself
  EXPECT_EQ(resolve_python3_in(std::nullopt), "python3");
}

struct DetectionCase {
  const char* name;
  const char* script;  // the stand-in ffmpeg; empty: no program at all
  std::optional<std::string> expected;
  const char* expected_line;  // the whole standard output of the detection
};

TEST(EncoderDetection, ReadsOnlyTheStandardOutputListing) {
  // A listed name counts even when the program exits with 1, and a name on standard error does not
  // count. A program that cannot start gives no value and, unlike an empty listing, prints no line
  // either.
  const DetectionCase cases[] = {
      {"listed despite a failing exit", "echo ' V..... h264_videotoolbox VideoToolbox'; exit 1",
       "h264_videotoolbox", "[encoder] detected hardware encoder: h264_videotoolbox\n"},
      {"only on standard error", "echo h264_videotoolbox >&2", std::nullopt,
       "[encoder] no hardware encoder detected \u2014 renders use the software encoder libx264\n"},
      {"cannot start", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    StandInTools tools(dir.path());
    std::string program = (dir / "missing-ffmpeg").string();
    if (c.script[0] != '\0') {
      tools.add_script("ffmpeg", c.script);
      program = (dir / "ffmpeg").string();
    }
    // Each case needs its own object, since a result kept from the case before would stop the new
    // script from being run.
    EncoderDetection detection(program);
    ::testing::internal::CaptureStdout();
    const auto value = detection.get();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(value, c.expected) << c.name;
    EXPECT_EQ(printed, c.expected_line) << c.name;
    if (c.script[0] != '\0') {
      // ASSERT guards the index used below; a single entry also shows that get() started the
      // program once.
      ASSERT_EQ(tools.calls("ffmpeg").size(), 1u) << c.name;
      EXPECT_EQ(tools.calls("ffmpeg")[0].args,
                (std::vector<std::string>{"-hide_banner", "-encoders"}));
    }
  }
}

TEST(EncoderDetection, ConcurrentFirstCallersShareOneRun) {
  TempDir dir;
  StandInTools tools(dir.path());
  // The delay keeps the first run busy while the other threads reach get(), so that a second start
  // would show up in the recorded calls.
  tools.add_logging("ffmpeg", "sleep 0.3");
  EncoderDetection detection((dir / "ffmpeg").string());
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so each thread writes its own element
  // and nothing is reallocated. The preset "unset" tells a thread that stored nothing from one
  // that stored std::nullopt.
  std::vector<std::optional<std::string>> results(8, std::string("unset"));
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    threads.emplace_back([&, i] { results[i] = detection.get(); });
  }
  for (auto& t : threads)
    t.join();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(tools.calls("ffmpeg").size(), 1u);
  for (const auto& r : results)
    EXPECT_EQ(r, std::nullopt);  // Debian's ffmpeg has no VideoToolbox
  // One newline in the captured text means that eight callers caused a single diagnostic line.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  // A later call has to be answered from the kept result, so the count checked next stays at one.
  EXPECT_EQ(detection.get(), std::nullopt);
  EXPECT_EQ(tools.calls("ffmpeg").size(), 1u);
}

// The process-wide detection is read once per process, so the command is exercised in a fresh
// process (a death-test child re-runs this test alone) whose VELKORA_TOOLS_DIR is set first.
TEST(AvailableVideoEncoders, EightConcurrentFirstCallersRunFfmpegOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports in two ways: exit code 0 when both conditions hold, and a line on standard
  // error. That line is matched as a regular expression, so its brackets are escaped.
  EXPECT_EXIT(
      {
        TempDir dir;
        StandInTools tools(dir.path());
        tools.add_logging("ffmpeg", "sleep 0.3");
        ::setenv("VELKORA_TOOLS_DIR", dir.path().c_str(), 1);
        // Called directly: the dispatcher runs synchronous commands one at a time.
        std::vector<std::string> answers(8);
        std::vector<std::thread> callers;
        for (size_t i = 0; i < answers.size(); ++i) {
          callers.emplace_back([&, i] { answers[i] = to_json_text(available_video_encoders()); });
        }
        for (auto& t : callers)
          t.join();
        const size_t runs = tools.calls("ffmpeg").size();
        const bool all_empty =
            std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a == "[]"; });
        std::fprintf(stderr, "ffmpeg runs: %zu, all answers []: %d\n", runs, all_empty);
        std::_Exit(runs == 1 && all_empty ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ffmpeg runs: 1, all answers \\[\\]: 1");
}

TEST(RenderEncoder, ArgumentsFollowTheEncoder) {
  // The flag in the second field adds -allow_sw 1, which lets VideoToolbox use a software encoder;
  // without the flag just the codec pair is produced.
  EXPECT_EQ(video_encoder_args({"h264_videotoolbox", true}),
            (std::vector<std::string>{"-c:v", "h264_videotoolbox", "-allow_sw", "1"}));
  EXPECT_EQ(video_encoder_args({"libx264", false}), (std::vector<std::string>{"-c:v", "libx264"}));
  EXPECT_EQ(software_equivalent_encoder("h264_videotoolbox"), "libx264");
  EXPECT_EQ(software_equivalent_encoder("hevc_videotoolbox"), "libx265");
  EXPECT_EQ(software_equivalent_encoder("prores_videotoolbox"), "prores_ks");
  // A name that is already a software encoder has no further equivalent.
  EXPECT_EQ(software_equivalent_encoder("libx264"), std::nullopt);
}

TEST(AvailableVideoEncoders, ThroughTheHarness) {
  struct Case {
    const char* script;
    const char* answer_line;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"", R"({"ok":[]})",
       "[encoder] no hardware encoder detected \u2014 renders use the software encoder libx264"},
      {"echo 'V..... h264_videotoolbox'",
       R"({"ok":[{"name":"h264_videotoolbox","kind":"hardware"}]})",
       "[encoder] detected hardware encoder: h264_videotoolbox"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    StandInTools tools(dir / "tools");
    if (c.script[0] == '\0') {
      tools.add_logging("ffmpeg");
    } else {
      tools.add_script("ffmpeg", c.script);
    }
    // Each harness call is a new process, so the detection that is kept per process starts afresh
    // for every case.
    const auto run =
        testing::invoke_harness("available_video_encoders", "{}",
                                {tools.env(), {"XDG_DATA_HOME", (dir / "data").string()}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.raw_lines.back(), c.answer_line);
    // Comparing the whole list also fails on any extra line, not just on a missing diagnostic.
    EXPECT_EQ(run.other_lines, std::vector<std::string>{c.diagnostic});
    EXPECT_EQ(tools.calls("ffmpeg").size(), 1u);
  }
}

TEST(MediaInput, OnlyHttpAndHttpsUrlsPass) {
  struct Case {
    const char* text;
    const char* source;  // nullptr: refused
    std::vector<std::string> options;
  };
  // A colon after a slash does not make a scheme, so relative/dir:x/a.mov passes as a path. A
  // leading dash gets the file: prefix, or ffmpeg would read the name as an option. The https
  // scheme is matched in either case, keeps its spelling and adds -tls_verify 1. Any other scheme
  // is refused, including crypto+https, which merely ends in an accepted name.
  const Case cases[] = {
      {"/media/a.mov", "/media/a.mov", {}},
      {"relative/dir:x/a.mov", "relative/dir:x/a.mov", {}},
      {"-report", "file:-report", {}},
      {"http://cdn.example/a.mp4", "http://cdn.example/a.mp4", {}},
      {"https://cdn.example/a.mp4?X-Sig=1",
       "https://cdn.example/a.mp4?X-Sig=1",
       {"-tls_verify", "1"}},
      {"HTTPS://cdn.example/a.mp4", "HTTPS://cdn.example/a.mp4", {"-tls_verify", "1"}},
      {"file:/etc/passwd", nullptr, {}},
      {"concat:/a.mp4|/b.mp4", nullptr, {}},
      {"subfile,,start,0,end,10,,:/etc/passwd", nullptr, {}},
      {"crypto+https://x/a", nullptr, {}},
      {"pipe:0", nullptr, {}},
  };
  for (const auto& c : cases) {
    if (c.source == nullptr) {
      EXPECT_THROW(media_input(c.text), UnsafeMediaSource) << c.text;
      continue;
    }
    const MediaInput input = media_input(c.text);
    EXPECT_EQ(input.source, c.source) << c.text;
    EXPECT_EQ(input.options, c.options) << c.text;
  }
  try {
    media_input("concat:/a|/b");
  } catch (const UnsafeMediaSource& e) {
    EXPECT_STREQ(e.what(),
                 "unsupported URL scheme 'concat': only http and https sources are accepted");
  }
}

}  // namespace
}  // namespace velkora
