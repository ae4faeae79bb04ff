/*
 * Builds cache folders with files of known size and age, runs the two purge commands on them, and
 * checks both the counts they answer and what is left on disk. The purge by files goes from a
 * source file to its identity key and on to the cache files named after that key, so a test writes
 * the source before it takes the key. The purge by age looks at modification times, so a test ages
 * a file or folder after the last write to it.
 */
#include "workspace/cache_purge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "media/probe/cache_keys.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace velkora::workspace {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::DirApp;
using testing::TempDir;

// The contents do not matter, but the size does: the bytes_freed that a test expects is the sum of
// these sizes.
void put_file(const fs::path& path, size_t bytes) {
  testing::put_file(path, std::string(bytes, 'x'));
}

// Sets the modification time (without following links) `seconds` before now.
void age(const fs::path& path, int64_t seconds) {
  // The first entry is the access time and the second the modification time; both are set to the
  // same moment.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Puts a failure into the same string as an answer, marked with "error: ", so that one comparison
// covers both.
std::string answer_of(DirApp& app, const std::string& command, json args) {
  const Answer a = call_command(app, command, std::move(args));
  return a.kind == Answer::Kind::Failure ? "error: " + a.text : a.text;
}

// Every path below `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
  // Folders are listed as well as files. The iterator does not enter linked folders, so a link to
  // a folder shows as one entry without its contents.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    out.insert(entry.path().lexically_relative(dir).string());
  return out;
}

TEST(CachePurge, ForFilesRemovesExactlyTheKeysFiles) {
  TempDir dir;
  const fs::path data = dir / "data";
  put_file(dir / "media/a.mov", 1000);
  const std::string source = (dir / "media/a.mov").string();
  const std::string key = *file_identity_key(source);
  // A key that shares all but the last digit, and names that begin with the key without a dot.
  std::string neighbour = key;
  neighbour.back() = key.back() == '0' ? '1' : '0';

  put_file(data / "frag_cache" / (key + ".mp4"), 100);
  put_file(data / "probe_cache" / (key + ".ffprobe.json"), 20);
  put_file(data / "probe_cache" / (key + ".audio.json"), 30);
  put_file(data / "frag_cache" / (key + ".win-0-10.wav"), 5);  // an audio window: left for age
  put_file(data / "frag_cache" / (neighbour + ".mp4"), 7);
  put_file(data / "probe_cache" / (neighbour + ".ffprobe.json"), 7);
  put_file(data / "probe_cache" / (key + "0.ffprobe.json"), 7);
  put_file(data / "probe_cache" / (key + "ffprobe.json"), 7);
  fs::create_directories(data / "probe_cache" / (key + ".folder"));  // a folder is never removed
  // Taken before the purge; what is expected afterwards is this set less three names, so any other
  // file that goes missing fails the test.
  const auto before = tree(data);

  DirApp app(data);
  // The source is given twice but its files count once: 100 + 20 + 30 = 150 bytes in 3 files.
  EXPECT_EQ(answer_of(app, "purge_cache_for_files", {{"paths", {source, source}}}),
            R"({"files_removed":3,"bytes_freed":150})");
  auto expected = before;
  for (const auto& gone : {"frag_cache/" + key + ".mp4", "probe_cache/" + key + ".ffprobe.json",
                           "probe_cache/" + key + ".audio.json"}) {
    expected.erase(gone);
  }
  EXPECT_EQ(tree(data), expected);
  // A second run finds nothing more, although the audio window and the folder still carry the key
  // in their names.
  EXPECT_EQ(answer_of(app, "purge_cache_for_files", {{"paths", {source}}}),
            R"({"files_removed":0,"bytes_freed":0})");
}

TEST(CachePurge, ForFilesFindsNothingOfAChangedOrMissingSource) {
  TempDir dir;
  const fs::path data = dir / "data";
  put_file(dir / "a.mov", 10);
  const std::string source = (dir / "a.mov").string();
  const std::string key = *file_identity_key(source);
  put_file(data / "frag_cache" / (key + ".mp4"), 100);
  put_file(data / "probe_cache" / (key + ".ffprobe.json"), 20);
  DirApp app(data);

  // The size goes from 10 to 11 bytes, which changes the key. The files under the old key can no
  // longer be reached from this source and are left in place.
  put_file(dir / "a.mov", 11);  // changed since its caches were made: another key now
  EXPECT_EQ(answer_of(app, "purge_cache_for_files", {{"paths", {source}}}),
            R"({"files_removed":0,"bytes_freed":0})");
  fs::remove(dir / "a.mov");
  // A path that is gone and one that is no file path are passed over: the command answers zeros,
  // not an error.
  EXPECT_EQ(answer_of(app, "purge_cache_for_files", {{"paths", {source, "asset://x"}}}),
            R"({"files_removed":0,"bytes_freed":0})");
  EXPECT_EQ(answer_of(app, "purge_cache_for_files", {{"paths", json::array()}}),
            R"({"files_removed":0,"bytes_freed":0})");
  // The two folders and the one file in each are still there.
  EXPECT_EQ(tree(data).size(), 4u);
}

TEST(CachePurge, OlderThanRemovesOnlyOldTopLevelFiles) {
  TempDir dir;
  const fs::path data = dir / "data";
  const int64_t day = 86400;
  put_file(data / "frag_cache/two-days.mp4", 10);
  age(data / "frag_cache/two-days.mp4", 2 * day);
  put_file(data / "frag_cache/four-days.mp4", 100);
  age(data / "frag_cache/four-days.mp4", 4 * day);
  put_file(data / "probe_cache/four-days.ffprobe.json", 20);
  age(data / "probe_cache/four-days.ffprobe.json", 4 * day);
  // An old subfolder and what is inside it stay.
  put_file(data / "frag_cache/old-folder/inner.mp4", 1);
  age(data / "frag_cache/old-folder/inner.mp4", 9 * day);
  // Aged after its inner file was made, because creating an entry renews the folder's own
  // modification time.
  age(data / "frag_cache/old-folder", 9 * day);
  // A fresh link to an old file counts as the old file: the link goes, the file stays.
  put_file(dir / "elsewhere/old.bin", 1000);
  age(dir / "elsewhere/old.bin", 5 * day);
  fs::create_symlink(dir / "elsewhere/old.bin", data / "probe_cache/link.json");
  fs::create_symlink(dir / "elsewhere", data / "probe_cache/folder-link");

  DirApp app(data);
  // Three days lie between the two ages, so the files of four days go and the one of two days
  // stays. The link counts with the size of the file it points to: 100 + 20 + 1000 = 1120.
  EXPECT_EQ(answer_of(app, "purge_cache_older_than", {{"days", 3}}),
            R"({"files_removed":3,"bytes_freed":1120})");
  EXPECT_EQ(tree(data),
            (std::set<std::string>{"frag_cache", "frag_cache/two-days.mp4", "frag_cache/old-folder",
                                   "frag_cache/old-folder/inner.mp4", "probe_cache",
                                   "probe_cache/folder-link"}));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/old.bin"));

  // The largest count of days reaches back before the epoch without overflowing.
  EXPECT_EQ(answer_of(app, "purge_cache_older_than", {{"days", 4294967295u}}),
            R"({"files_removed":0,"bytes_freed":0})");
  // Zero days: everything modified in the past goes.
  age(data / "frag_cache/two-days.mp4", 1);
  // The file was set one second back so that it surely lies in the past. It is the only file left
  // at the top level of either folder; the inner file and the folder link stay even at zero days.
  EXPECT_EQ(answer_of(app, "purge_cache_older_than", {{"days", 0}}),
            R"({"files_removed":1,"bytes_freed":10})");
}

TEST(CachePurge, MissingFoldersAnswerZerosAndStayMissing) {
  TempDir dir;
  put_file(dir / "a.mov", 10);
  // The data folder is never created here, and a purge must not create it just to look inside.
  DirApp app(dir / "data");
  EXPECT_EQ(answer_of(app, "purge_cache_older_than", {{"days", 3}}),
            R"({"files_removed":0,"bytes_freed":0})");
  EXPECT_EQ(answer_of(app, "purge_cache_for_files", {{"paths", {(dir / "a.mov").string()}}}),
            R"({"files_removed":0,"bytes_freed":0})");
  EXPECT_FALSE(fs::exists(dir / "data"));
  // rfind from position 0 finds the text only at the very start, so this checks a prefix. A
  // negative count of days is refused as an argument and not taken as a time in the future.
  EXPECT_EQ(
      answer_of(app, "purge_cache_older_than", {{"days", -1}}).rfind("error: invalid args", 0), 0u);
}

}  // namespace
}  // namespace velkora::workspace
