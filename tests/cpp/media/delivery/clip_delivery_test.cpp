// Slices, copies, rendered-file reads and removals: destination rules and ffmpeg arguments in
// process, the commands end to end through the headless harness with stand-in tools.
#include "media/delivery/clip_delivery.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include "common/process.h"
#include "support/failure_text.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;
using testing::HarnessRun;
using ::testing::HasSubstr;
using testing::MediaFixture;
using testing::StandInTools;
using ::testing::StartsWith;
using testing::TempDir;

using Strings = std::vector<std::string>;

// Replaces whatever the file held; the parent folder has to exist already. Binary mode and the
// string's own length let NUL bytes through.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The fixed seed makes runs repeatable. It also means that a shorter result is the beginning of a
// longer one, since each call starts the same sequence again.
std::string random_bytes(size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (char& c : out)
    c = static_cast<char>(gen() & 0xff);
  return out;
}

// For runs that should succeed: a failed one is reported with its whole answer, so the error text
// shows in the test log. The result is a reference, so use it while the run is still alive.
const json& ok(const HarnessRun& run) {
  EXPECT_EQ(run.exit_code, 0) << run.answer().dump();
  return run.answer()["ok"];
}

// The counterpart for runs that should fail. The fallback text turns an answer without an "error"
// entry into a failed comparison instead of an exception.
std::string error_text(const HarnessRun& run) {
  EXPECT_EQ(run.exit_code, 1) << run.answer().dump();
  return run.answer().value("error", std::string("<no error>"));
}

TEST(DeliveryDestPath, AcceptsNamesBelowTheFolder) {
  TempDir dir;
  const fs::path dest = dir / "bundle";
  fs::create_directories(dest / "sub");
  fs::create_directory_symlink(dest / "sub", dest / "inner");  // a link that stays inside
  struct Case {
    const char* rel;
    fs::path expected;
  };
  // Paths compare element by element, so the expected values also show that the result is the
  // plain join: "./" stays in it, and "inner" is not replaced by the "sub" it links to.
  const Case cases[] = {
      {"clip.mp4", dest / "clip.mp4"},
      {"Day 1/A001/clip_01-00-10-05.mp4", dest / "Day 1/A001/clip_01-00-10-05.mp4"},
      {"./clip.mp4", dest / "./clip.mp4"},
      {"inner/clip.mp4", dest / "inner/clip.mp4"},
      {"not-yet/made/clip.mp4", dest / "not-yet/made/clip.mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(delivery_dest_path(dest.string(), c.rel), c.expected) << c.rel;
  // Working out a path makes no folders, so a caller has to create the parent before writing.
  EXPECT_FALSE(fs::exists(dest / "not-yet"));
}

TEST(DeliveryDestPath, RefusesNamesThatLeaveTheFolder) {
  TempDir dir;
  const fs::path dest = dir / "bundle";
  fs::create_directories(dest);
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "victim.txt", "keep");
  fs::create_directory_symlink(dir / "elsewhere", dest / "out");
  // Here the last component is the link, and its target is an existing file outside, unlike "out",
  // which is a linked folder on the way.
  fs::create_symlink(dir / "victim.txt", dest / "victim.mp4");
  // Links whose targets do not exist yet: writing through them would create those targets.
  fs::create_symlink(dir / "planted.mp4", dest / "dangling.mp4");
  fs::create_symlink(dir / "planted", dest / "dangling-folder");
  // A relative target counts from the link's own folder, so this leads to dest/dangling-folder/x
  // and through that second link to planted/x outside. The check has to follow more than one link
  // to notice.
  fs::create_symlink("dangling-folder/x", dest / "chained.mp4");
  // rel is a std::string rather than a char pointer so that the NUL case keeps its full 11 bytes:
  // 8 for the name, the NUL, and 2 after it.
  struct Case {
    std::string rel;
    const char* problem;
  };
  // The ".." rule goes by the text: "a/../b" is refused although it would end up at dest/b. The
  // empty name and "." are refused because they mean the folder itself, not an entry in it.
  const Case cases[] = {
      {"/x", "is an absolute path"},
      {"//x/y.mp4", "is an absolute path"},
      {"a/../b", "contains a \"..\" component"},
      {"../clip.mp4", "contains a \"..\" component"},
      {"A001/..", "contains a \"..\" component"},
      {"", "does not name an entry inside destDir"},
      {".", "does not name an entry inside destDir"},
      {"out/clip.mp4", "does not name an entry inside destDir"},
      {"victim.mp4", "does not name an entry inside destDir"},
      {"dangling.mp4", "passes through a symbolic link whose target does not exist"},
      {"dangling-folder/clip.mp4", "passes through a symbolic link whose target does not exist"},
      {"dangling-folder/sub/clip.mp4",
       "passes through a symbolic link whose target does not exist"},
      {"chained.mp4", "passes through a symbolic link whose target does not exist"},
      {std::string("clip.mp4\0/x", 11),
       "\"clip.mp4\\0/x\" cannot be used: the destination path "
       "contains a NUL byte"},
  };
  for (const auto& c : cases) {
    // The call throws on refusal, and failure_of hands back the message. Both the common opening
    // and the specific reason are compared, so a name refused for the wrong reason fails.
    const std::string text = failure_of([&] { delivery_dest_path(dest.string(), c.rel); });
    EXPECT_THAT(text, StartsWith("Refusing destination: relName \"")) << c.rel;
    EXPECT_THAT(text, HasSubstr(c.problem)) << c.rel;
  }
  // The check itself must not bring a link's target into being while following it.
  EXPECT_FALSE(fs::exists(dir / "planted.mp4"));
  EXPECT_FALSE(fs::exists(dir / "planted"));
}

TEST(SliceArgs, TimesClampedToZeroWithThreeDecimals) {
  struct Case {
    double start, duration;
    const char* ss;
    const char* t;
  };
  // Start and duration are clamped separately: start -2 with duration 3.25 gives 0.000 and 3.250,
  // so the two seconds before zero are not taken off the length. Rounding is to the nearest
  // millisecond (2.9996 becomes 3.000), negative zero loses its sign, and 1e7 is written without
  // an exponent.
  const Case cases[] = {
      {-2, 3.25, "0.000", "3.250"},         {1.5, 0, "1.500", "0.000"},
      {-0.0, -1, "0.000", "0.000"},         {0.0004, 2.9996, "0.000", "3.000"},
      {1e7, 1e-9, "10000000.000", "0.000"},
  };
  for (const auto& c : cases) {
    SliceRequest r{"/m/a.mov", "/d", "x.mp4", c.start, c.duration, "01:00:00:00"};
    const Strings args = slice_ffmpeg_args(r, "/d/x.mp4");
    // The count is checked first because the fixed positions below depend on it: 5 follows "-ss"
    // and 9 follows "-t". An https source has two more arguments before "-i", which would shift
    // the second.
    ASSERT_EQ(args.size(), 19u);
    EXPECT_EQ(args[5], c.ss) << c.start;
    EXPECT_EQ(args[9], c.t) << c.duration;
  }
}

TEST(SliceArgs, SourcesAndDestinationsThatFfmpegWouldMisread) {
  SliceRequest r{"https://cdn.example/a.mp4?sig=1", "/d", "x.mp4", 1, 2, ""};
  // ffmpeg applies an option to the next file named after it, so "-tls_verify 1" has to stand
  // before "-i" to act on the source. An empty timecode still takes up its place, or "-timecode"
  // would swallow the option that follows.
  EXPECT_EQ(slice_ffmpeg_args(r, "/d/x.mp4"), (Strings{"-y",
                                                       "-hide_banner",
                                                       "-loglevel",
                                                       "error",
                                                       "-ss",
                                                       "1.000",
                                                       "-tls_verify",
                                                       "1",
                                                       "-i",
                                                       "https://cdn.example/a.mp4?sig=1",
                                                       "-t",
                                                       "2.000",
                                                       "-c",
                                                       "copy",
                                                       "-timecode",
                                                       "",
                                                       "-avoid_negative_ts",
                                                       "make_zero",
                                                       "-movflags",
                                                       "+faststart",
                                                       "/d/x.mp4"}));

  // Without the "file:" prefix ffmpeg would take "-clip.mov" for an option, and the "day" before
  // the colon for a protocol name. Plain absolute paths go through unprefixed.
  r.src = "-clip.mov";
  Strings args = slice_ffmpeg_args(r, "day:1/x.mp4");
  EXPECT_EQ(args[7], "file:-clip.mov");
  EXPECT_EQ(args.back(), "file:day:1/x.mp4");

  // "concat:" is an ffmpeg protocol that joins several inputs, so the text names no single file.
  // It is refused while the arguments are built, before a process exists.
  r.src = "concat:/a.mp4|/b.mp4";
  EXPECT_THAT(failure_of([&] { slice_ffmpeg_args(r, "/d/x.mp4"); }),
              StartsWith("unsupported URL scheme 'concat'"));
}

// A data folder and a tools folder with a stand-in ffmpeg.
struct HarnessEnv {
  // Must be declared before tools, whose initialiser uses it; members are also destroyed in
  // reverse order, so the folder outlives the tools.
  TempDir dir{"velkora-delivery"};
  StandInTools tools{dir / "tools"};

  HarnessRun invoke(const std::string& command, const json& args) const {
    return testing::invoke_harness(command, to_json_text(args),
                                   {tools.env(), {"XDG_DATA_HOME", (dir / "xdg").string()}});
  }
};

std::string ffprobe_json(const fs::path& file, const Strings& args) {
  ProcessSpec spec{"ffprobe", {"-v", "error"}};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.args.insert(spec.args.end(), {"-of", "json", file.string()});
  const CapturedOutput out = run_capture(spec);
  EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
  return out.stdout_bytes;
}

// Decodes the whole file and throws the frames away. ffmpeg can exit with 0 after decoding errors,
// so its error output, limited to real errors by "-v error", has to be empty as well. "-nostdin"
// keeps it from reading the test's input.
bool plays(const fs::path& file) {
  const CapturedOutput out = run_capture(
      ProcessSpec{"ffmpeg", {"-v", "error", "-nostdin", "-i", file.string(), "-f", "null", "-"}});
  return out.status.success() && out.stderr_bytes.empty();
}

TEST(SliceMp4ToDest, RealSliceFromANegativeStart) {
  HarnessEnv env;
  env.tools.add_logging("ffmpeg");
  const fs::path src = testing::media_fixture(MediaFixture::LongGopMp4);
  const fs::path bundle = env.dir / "bundle";
  const HarnessRun run = env.invoke("slice_mp4_to_dest", {{"src", src.string()},
                                                          {"destDir", bundle.string()},
                                                          {"relName", "Day1/A001/clip.mp4"},
                                                          {"sliceStartSec", -2},
                                                          {"sliceDurationSec", 3.25},
                                                          {"outTimecode", "01:00:10:05"}});
  const fs::path out = bundle / "Day1/A001/clip.mp4";
  ASSERT_TRUE(fs::exists(out));
  // The command answers with the size in bytes of the finished file.
  EXPECT_EQ(ok(run).get<uint64_t>(), fs::file_size(out));

  const auto calls = env.tools.calls("ffmpeg");
  ASSERT_EQ(calls.size(), 1u);
  Strings args = calls[0].args;
  ASSERT_FALSE(args.empty());
  // ffmpeg wrote a hidden sibling with the same extension, renamed into place afterwards.
  const fs::path written = args.back();
  // The temporary name differs from run to run, so it is taken off and the remaining arguments are
  // compared exactly.
  args.pop_back();
  EXPECT_EQ(args, (Strings{"-y", "-hide_banner", "-loglevel", "error", "-ss", "0.000", "-i",
                           src.string(), "-t", "3.250", "-c", "copy", "-timecode", "01:00:10:05",
                           "-avoid_negative_ts", "make_zero", "-movflags", "+faststart"}));
  // Being in the same folder keeps both names on one file system, which a rename needs. The
  // extension matters because ffmpeg chooses the container format by it.
  EXPECT_EQ(written.parent_path(), out.parent_path());
  EXPECT_EQ(written.extension(), ".mp4");
  EXPECT_THAT(written.filename().string(), StartsWith(".clip.part-"));
  // One entry means that the temporary file is gone and only the clip remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);

  const json probe = json::parse(ffprobe_json(
      out, {"-show_entries", "stream=codec_type:stream_tags=timecode:format=duration"}));
  EXPECT_EQ(probe["streams"][0]["codec_type"], "video");
  EXPECT_EQ(probe["streams"][0]["tags"]["timecode"], "01:00:10:05");
  // The duration is an upper limit: 3.25 s were asked for from the start, but the source ends
  // after about 2 s and the slice with it.
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.1);
  EXPECT_TRUE(plays(out));
}

TEST(SliceMp4ToDest, FfmpegOutcomes) {
  struct Case {
    const char* name;
    const char* script;  // "$out" is the last argument
    std::string error;   // empty: success
    bool replaced;       // the slice took the place of the file that was there
  };
  // What a failed slice wrote is removed, and a file already at the destination stays.
  const Case cases[] = {
      {"writes", "printf 'abcdef' > \"$out\"", "", true},
      {"writes an empty file", ": > \"$out\"", "", true},
      {"removes its output", "rm \"$out\"", "stat output: No such file or directory (os error 2)",
       false},
      {"fails after writing", "printf 'ab' > \"$out\"; exit 3",
       "ffmpeg slice exited exit status: 3", false},
      {"is killed", "printf 'ab' > \"$out\"; kill -9 $$", "ffmpeg slice exited signal: 9 (SIGKILL)",
       false},
  };
  for (const auto& c : cases) {
    HarnessEnv env;
    // The empty loop runs over the script's arguments and leaves the last one, the output path, in
    // $out. The rm case expects a stat error and not an exit status, so the output file is already
    // there when ffmpeg starts; on a missing file rm itself would fail.
    env.tools.add_script("ffmpeg", std::string("for out; do :; done\n") + c.script);
    fs::create_directories(env.dir / "out");
    write_file(env.dir / "out/x.mp4", "previous");
    const HarnessRun run = env.invoke("slice_mp4_to_dest", {{"src", "/media/a.mov"},
                                                            {"destDir", env.dir.path().string()},
                                                            {"relName", "out/x.mp4"},
                                                            {"sliceStartSec", 0},
                                                            {"sliceDurationSec", 1},
                                                            {"outTimecode", ""}});
    const fs::path out = env.dir / "out/x.mp4";
    // An empty output is a success with answer 0; only the exit status and the presence of the
    // file count, not its size.
    if (c.error.empty()) {
      EXPECT_EQ(ok(run).get<uint64_t>(), fs::file_size(out)) << c.name;
    } else {
      EXPECT_EQ(error_text(run), c.error) << c.name;
    }
    // Each failing case must leave "previous" in place, which holds because ffmpeg is given
    // another name than the destination.
    EXPECT_EQ(read_file(out) != "previous", c.replaced) << c.name;
    // Counts leftovers: a failed slice's temporary file would be a second entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(env.dir / "out"), fs::directory_iterator()), 1)
        << c.name;
    ASSERT_EQ(env.tools.calls("ffmpeg").size(), 1u) << c.name;
    EXPECT_EQ(env.tools.calls("ffmpeg")[0].args[13], "") << "the empty timecode is passed on";
  }
}

// The destination is checked before ffmpeg runs, so that check cannot see a link made during the
// run. What protects the outside file is the final rename, which replaces the link itself and does
// not follow it.
TEST(SliceMp4ToDest, ALinkPlantedWhileFfmpegRunsIsReplacedNotWrittenThrough) {
  HarnessEnv env;
  const fs::path outside = env.dir / "outside.mp4";
  // The destination's name turns into a link to a new file outside while the slice is made.
  env.tools.add_script("ffmpeg", "for out; do :; done\nln -s '" + outside.string() + "' '" +
                                     (env.dir / "bundle/x.mp4").string() +
                                     "'\nprintf 'slice' > \"$out\"");
  const HarnessRun run =
      env.invoke("slice_mp4_to_dest", {{"src", "/media/a.mov"},
                                       {"destDir", (env.dir / "bundle").string()},
                                       {"relName", "x.mp4"},
                                       {"sliceStartSec", 0},
                                       {"sliceDurationSec", 1},
                                       {"outTimecode", ""}});
  // The five bytes of "slice", so the size is that of the new file and not of something behind the
  // link.
  EXPECT_EQ(ok(run).get<uint64_t>(), 5u);
  EXPECT_FALSE(fs::is_symlink(env.dir / "bundle/x.mp4"));
  EXPECT_EQ(read_file(env.dir / "bundle/x.mp4"), "slice");
  EXPECT_FALSE(fs::exists(outside));
}

TEST(SliceMp4ToDest, FfmpegThatCannotStart) {
  HarnessEnv env;
  fs::create_directories(env.dir / "tools");
  write_file(env.dir / "tools/ffmpeg", "#!/bin/sh\n");
  // The file is there but may not be executed, so the start fails with EACCES (13). That is
  // reported as a spawn failure, apart from the exit statuses of a tool that did run.
  fs::permissions(env.dir / "tools/ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
  const HarnessRun run = env.invoke("slice_mp4_to_dest", {{"src", "/media/a.mov"},
                                                          {"destDir", (env.dir / "d").string()},
                                                          {"relName", "x.mp4"},
                                                          {"sliceStartSec", 0},
                                                          {"sliceDurationSec", 1},
                                                          {"outTimecode", "00:00:00:00"}});
  EXPECT_EQ(error_text(run), "ffmpeg spawn failed: Permission denied (os error 13)");
}

TEST(SliceMp4ToDest, RefusedCallsRunNothingAndCreateNothing) {
  // destDir is left out because it depends on the temporary folder that each case makes for
  // itself.
  const json base = {{"src", "/media/a.mov"},
                     {"relName", "A001/x.mp4"},
                     {"sliceStartSec", 0},
                     {"sliceDurationSec", 1},
                     {"outTimecode", "00:00:00:00"}};
  struct Case {
    const char* name;
    json change;  // merged into the arguments; a null value removes the key
    const char* error_start;
  };
  const Case cases[] = {
      {"absolute", {{"relName", "/x"}}, "Refusing destination: relName \"/x\" is an absolute"},
      {"parent", {{"relName", "a/../b"}}, "Refusing destination: relName \"a/../b\" contains"},
      {"no timecode", {{"outTimecode", nullptr}}, "invalid args `outTimecode`"},
      {"text duration", {{"sliceDurationSec", "1"}}, "invalid args `sliceDurationSec`"},
      {"file URL", {{"src", "file:///etc/passwd"}}, "unsupported URL scheme 'file'"},
  };
  for (const auto& c : cases) {
    HarnessEnv env;
    env.tools.add_logging("ffmpeg");
    json args = base;
    args["destDir"] = (env.dir / "bundle").string();
    // merge_patch drops a key whose new value is null, which is how the "no timecode" case omits
    // an argument instead of sending null. The text "1" for a duration is refused, not converted.
    args.merge_patch(c.change);
    EXPECT_THAT(error_text(env.invoke("slice_mp4_to_dest", args)), StartsWith(c.error_start))
        << c.name;
    EXPECT_TRUE(env.tools.calls("ffmpeg").empty()) << c.name;
    // Arguments, name and source all have to be checked before the destination folder is made, or
    // a refused call would leave an empty folder behind.
    EXPECT_FALSE(fs::exists(env.dir / "bundle")) << c.name;
  }
}

TEST(CopyFileToDest, KeepsContentAndPermissionBits) {
  HarnessEnv env;
  // Three MiB, written over a five MiB file. Both strings come from the same seed, so the old file
  // starts with exactly the new content; the comparison fails if the old tail is not cut off.
  const std::string content = random_bytes(3 << 20);
  const fs::path src = env.dir / "clip.mov";
  write_file(src, content);
  ::chmod(src.c_str(), 0751);
  const fs::path bundle = env.dir / "bundle";
  fs::create_directories(bundle / "Day1/A001");
  write_file(bundle / "Day1/A001/clip.mov", random_bytes(5 << 20));  // replaced, not kept

  const HarnessRun run = env.invoke(
      "copy_file_to_dest",
      {{"src", src.string()}, {"destDir", bundle.string()}, {"relName", "Day1/A001/clip.mov"}});
  EXPECT_EQ(ok(run).get<uint64_t>(), content.size());
  const fs::path out = bundle / "Day1/A001/clip.mov";
  // EXPECT_TRUE on purpose: EXPECT_EQ would print megabytes of binary data on a mismatch.
  EXPECT_TRUE(read_file(out) == content);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits along with the nine permission bits. The replaced
  // file ends up with the source's mode, not its own earlier one.
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // A new file in new folders, permission bits above the creation mask included.
  ::chmod(src.c_str(), 0666);
  // With a usual creation mask of 022 a new file asked for with 0666 would get 0644, so the mode
  // has to be set again after creation. This call runs inside the test process, without the
  // harness.
  const uint64_t copied = copy_file_to_dest(src.string(), bundle.string(), "Day2/B001/c.mov");
  EXPECT_EQ(copied, content.size());
  ASSERT_EQ(::stat((bundle / "Day2/B001/c.mov").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// Calls the function directly and compares whole messages, which name both the source and the full
// destination path before the system's reason.
TEST(CopyFileToDest, Failures) {
  TempDir dir;
  const fs::path bundle = dir / "bundle";
  fs::create_directories(bundle);
  // Source and destination of the last case. Opening it for writing with truncation before
  // comparing the two would destroy the content.
  write_file(bundle / "self.mov", "original");
  fs::create_directories(dir / "folder.mov");
  struct Case {
    fs::path src;
    const char* rel;
    const char* error;
  };
  const Case cases[] = {
      {dir / "missing.mov", "A001/missing.mov", "No such file or directory (os error 2)"},
      {dir / "folder.mov", "A002/folder.mov", "Is a directory (os error 21)"},
      {bundle / "self.mov", "self.mov", "the source and the destination are the same file"},
  };
  for (const auto& c : cases) {
    const fs::path dest = bundle / c.rel;
    EXPECT_EQ(failure_of([&] { copy_file_to_dest(c.src.string(), bundle.string(), c.rel); }),
              "copy " + c.src.string() + " \u2192 " + dest.string() + ": " + c.error);
    // The parent folder exists even when the source is missing, so it is made before the source is
    // found to be unusable, and a failure does not take it away again.
    EXPECT_TRUE(fs::is_directory(dest.parent_path())) << "the folder made for it stays";
  }
  EXPECT_EQ(read_file(bundle / "self.mov"), "original");
  // A missing source must not leave an empty file under the destination name.
  EXPECT_FALSE(fs::exists(bundle / "A001/missing.mov"));

  const fs::path blocker = dir / "blocker";
  write_file(blocker, "");
  // The destination folder is a plain file here, so making "a" below it fails with ENOTDIR (20).
  // The message names the folder that could not be made, not the file to be copied.
  EXPECT_EQ(failure_of([&] {
              copy_file_to_dest((bundle / "self.mov").string(), blocker.string(), "a/b.mov");
            }),
            "create_dir_all " + (blocker / "a").string() + ": Not a directory (os error 20)");
}

TEST(Delivery, DanglingLinksNeverLeadAWriteOutOfTheFolder) {
  HarnessEnv env;
  // The script would write a slice if it were started, so a call that got past the check would
  // show up in the folders below.
  env.tools.add_script("ffmpeg", "for out; do :; done\nprintf 'slice' > \"$out\"");
  write_file(env.dir / "clip.mov", "clip");
  const fs::path bundle = env.dir / "bundle";
  const fs::path outside = env.dir / "outside";
  fs::create_directories(bundle);
  fs::create_directories(outside);
  fs::create_symlink(outside / "new.mov", bundle / "last.mov");
  fs::create_symlink(outside / "new-folder", bundle / "folder");
  // Covers a link as the last component, as the parent folder, and two levels above the file,
  // where "deeper" does not exist either.
  for (const char* rel : {"last.mov", "folder/clip.mov", "folder/deeper/clip.mov"}) {
    const std::string copy =
        error_text(env.invoke("copy_file_to_dest", {{"src", (env.dir / "clip.mov").string()},
                                                    {"destDir", bundle.string()},
                                                    {"relName", rel}}));
    EXPECT_THAT(copy, StartsWith("Refusing destination: relName \"")) << rel;
    const std::string slice =
        error_text(env.invoke("slice_mp4_to_dest", {{"src", (env.dir / "clip.mov").string()},
                                                    {"destDir", bundle.string()},
                                                    {"relName", rel},
                                                    {"sliceStartSec", 0},
                                                    {"sliceDurationSec", 1},
                                                    {"outTimecode", ""}}));
    // Both commands have to refuse a name with the same words, so a change to the rule or its text
    // must reach the two of them.
    EXPECT_EQ(slice, copy) << rel;
  }
  EXPECT_TRUE(env.tools.calls("ffmpeg").empty());
  EXPECT_TRUE(fs::is_empty(outside));
  // Only the two links are left: neither command made a folder or a temporary file before
  // refusing.
  EXPECT_EQ(std::distance(fs::directory_iterator(bundle), fs::directory_iterator()), 2);
}

TEST(CopyFileToDest, RefusedNamesCreateNothing) {
  TempDir dir;
  write_file(dir / "clip.mov", "x");
  // The destination folder does not exist yet, so its absence afterwards shows that the name is
  // checked before folders are made.
  for (const char* rel : {"/x", "a/../b", "../b.mov"}) {
    EXPECT_THAT(failure_of([&] {
                  copy_file_to_dest((dir / "clip.mov").string(), (dir / "b").string(), rel);
                }),
                StartsWith("Refusing destination: "))
        << rel;
    EXPECT_FALSE(fs::exists(dir / "b")) << rel;
  }
  // Joining an absolute name to a path with std::filesystem drops the folder in front, so without
  // the check "/x" would be written at the root.
  EXPECT_FALSE(fs::exists("/x"));
}

TEST(ReadRenderedFile, AnswersTheBytesAsAJsonArray) {
  HarnessEnv env;
  // The explicit length is needed because the first byte is NUL. The byte 0xff has to come out as
  // 255; a signed char would give -1.
  write_file(env.dir / "three.bin", std::string("\x00\x7f\xff", 3));
  write_file(env.dir / "empty.bin", "");
  const HarnessRun three =
      env.invoke("read_rendered_file", {{"path", (env.dir / "three.bin").string()}});
  // Compares the raw output line, which also pins the compact form without spaces that a parsed
  // comparison would overlook.
  EXPECT_EQ(three.raw_lines.back(), R"({"ok":[0,127,255]})");
  const HarnessRun empty =
      env.invoke("read_rendered_file", {{"path", (env.dir / "empty.bin").string()}});
  EXPECT_EQ(empty.raw_lines.back(), R"({"ok":[]})");

  // Across many read chunks, every byte value.
  const std::string bytes = random_bytes(300'000);
  write_file(env.dir / "render.mp4", bytes);
  const json parsed = json::parse(read_rendered_file_json((env.dir / "render.mp4").string()));
  // Has to stop the test on a mismatch, as the loop below uses the same index for both sequences.
  ASSERT_EQ(parsed.size(), bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    ASSERT_EQ(parsed[i].get<int>(), static_cast<unsigned char>(bytes[i])) << i;
}

TEST(ReadRenderedFile, Failures) {
  TempDir dir;
  write_file(dir / "three.bin", "abc");
  const std::string three = (dir / "three.bin").string();
  // The limit is inclusive: three bytes pass with a limit of 3 and fail with 2.
  EXPECT_EQ(read_rendered_file_json(three, 3), "[97,98,99]");
  EXPECT_EQ(failure_of([&] { read_rendered_file_json(three, 2); }),
            "Failed to read rendered file: file too large (3 bytes)");
  // A file without a size of its own is cut off at the limit too.
  EXPECT_EQ(failure_of([&] { read_rendered_file_json("/dev/zero", 100'000); }),
            "Failed to read rendered file: file too large (131072 bytes)");

  // The real limit, on a sparse file that is refused before any byte is read.
  const fs::path big = dir / "big.mp4";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file with ftruncate sets its size without writing data. 512 << 20 is 536870912,
    // so one more byte makes it the smallest size above 512 MiB.
    ASSERT_EQ(::ftruncate(fd, (off_t{512} << 20) + 1), 0);
    ::close(fd);
  }
  // Goes through the command because that applies the default limit; the direct calls above pass
  // their own.
  const HarnessRun run =
      testing::invoke_harness("read_rendered_file", to_json_text(json{{"path", big.string()}}));
  EXPECT_EQ(error_text(run), "Failed to read rendered file: file too large (536870913 bytes)");

  EXPECT_EQ(failure_of([&] { read_rendered_file_json((dir / "missing.mp4").string()); }),
            "Failed to read rendered file: No such file or directory (os error 2)");
  // A directory can be opened for reading on Linux, but reading it as a file fails with EISDIR
  // (21).
  EXPECT_EQ(failure_of([&] { read_rendered_file_json(dir.path().string()); }),
            "Failed to read rendered file: Is a directory (os error 21)");
}

TEST(DeleteRenderedFile, RemovesFilesOnly) {
  HarnessEnv env;
  const fs::path file = env.dir / "render.mp4";
  write_file(file, "x");
  EXPECT_TRUE(ok(env.invoke("delete_rendered_file", {{"path", file.string()}})).is_null());
  EXPECT_FALSE(fs::exists(file));
  // Deleting the same file again is an error, not a silent success, so a caller that may delete
  // twice has to expect it.
  EXPECT_EQ(error_text(env.invoke("delete_rendered_file", {{"path", file.string()}})),
            "Failed to delete rendered file: No such file or directory (os error 2)");

  // A NUL byte must not shorten the name to another file's.
  write_file(file, "x");
  // As a C string this name would end at the NUL and mean render.mp4, which was just written
  // again. The name has to be refused before it reaches a system call.
  EXPECT_EQ(
      failure_of([&] { delete_rendered_file(file.string() + std::string(1, '\0') + ".part"); }),
      "Failed to delete rendered file: file name contains a NUL byte");
  EXPECT_TRUE(fs::exists(file));

  fs::create_directories(env.dir / "folder");
  // The folder is empty, so a general remove call would have deleted it; only the rule that
  // folders are refused keeps it.
  EXPECT_EQ(failure_of([&] { delete_rendered_file((env.dir / "folder").string()); }),
            "Failed to delete rendered file: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(env.dir / "folder"));
}

}  // namespace
}  // namespace velkora
