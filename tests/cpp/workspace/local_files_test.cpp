#include "workspace/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "build_paths.h"
#include "common/command_error.h"
#include "common/process.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace velkora::workspace {
namespace {

namespace fs = std::filesystem;
using testing::call_command;
using testing::DirApp;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

// The answer as the page sees it: raw bytes as "bytes:" and the bytes, JSON as its text, a
// failure as "error: " and its text.
std::string answer_of(const std::string& command, json args) {
  DirApp app("/nonexistent");
  const Answer a = call_command(app, command, std::move(args));
  switch (a.kind) {
    case Answer::Kind::Bytes:
      return "bytes:" + std::string(a.bytes.begin(), a.bytes.end());
    case Answer::Kind::Failure:
      return "error: " + a.text;
    case Answer::Kind::Json:
      break;
  }
  return a.text;
}

std::string path_or_failure(const std::string& src) {
  try {
    return asset_src_to_path(src);
  } catch (const CommandError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(LocalFiles, AssetUrlsTurnIntoPaths) {
  struct Case {
    std::string src;
    std::string path;
  };
  const Case cases[] = {
      {"asset://localhost/%2FUsers%2Fme%2Fa%20b.mp4", "/Users/me/a b.mp4"},
      {"https://asset.localhost/%2Ftmp%2Fx.wav", "/tmp/x.wav"},
      {"http://asset.localhost/%2Ftmp%2Fx.wav", "/tmp/x.wav"},
      {"asset:///tmp/x.wav", "/tmp/x.wav"},
      {"asset://localhost", "localhost"},  // only the last prefix matches
      {"asset://localhost/%2fa%2Fb", "/a/b"},
      {"asset://localhost/%2Fa+b%2B.mov", "/a+b+.mov"},
      {"asset://localhost/%2Fx%zz%4%", "/x%zz%4%"},
      {"asset://localhost/%%41%2", "%A%2"},
      {"asset://localhost/%2F%E6%98%A0%E5%83%8F.mxf", "/映像.mxf"},
      {"asset://localhost/%2Fa%FF",
       "error: urldecode failed for asset://localhost/%2Fa%FF: "
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"asset://localhost/%E6%98",
       "error: urldecode failed for asset://localhost/%E6%98: "
       "incomplete utf-8 byte sequence from index 0"},
      {"/tmp/x.wav", "error: not a local asset url: /tmp/x.wav"},
      {"ASSET://localhost/%2Fa", "error: not a local asset url: ASSET://localhost/%2Fa"},
      {"", "error: not a local asset url: "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_or_failure(c.src), c.path) << c.src;
}

TEST(LocalFiles, ReadsByteRanges) {
  TempDir dir;
  put_file(dir / "a b.bin", "0123456789");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string path = (dir / "a b.bin").string();
  const std::string url = "asset://localhost/" + path;  // a raw "/" after the prefix is fine too
  struct Case {
    json args;
    std::string answer;
  };
  const Case cases[] = {
      {{{"src", url}, {"start", 2}, {"length", 3}}, "bytes:234"},
      {{{"src", url}, {"start", 8}, {"length", 100}}, "bytes:89"},
      {{{"src", url}, {"start", 10}, {"length", 4}}, "bytes:"},
      {{{"src", url}, {"start", 99}, {"length", 4}}, "bytes:"},
      {{{"src", url}, {"start", 0}, {"length", 0}}, "bytes:"},
      {{{"src", url}, {"start", 0}, {"length", kMaxRangeRead}}, "bytes:0123456789"},
      {{{"src", path}, {"start", 0}, {"length", 1}}, "error: not a local asset url: " + path},
      {{{"src", url + ".gone"}, {"start", 0}, {"length", 1}},
       "error: open " + path + ".gone: No such file or directory (os error 2)"},
      {{{"src", url}, {"start", 9223372036854775808u}, {"length", 1}},
       "error: seek to 9223372036854775808 in " + path + ": Invalid argument (os error 22)"},
      {{{"src", "asset://localhost/" + (dir / "folder").string()}, {"start", 0}, {"length", 4}},
       "error: read 4 bytes from " + (dir / "folder").string() + ": Is a directory (os error 21)"},
      {{{"src", url}, {"start", 0}, {"length", kMaxRangeRead + 1}},
       "error: read 67108865 bytes from " + path +
           ": more than 67108864 bytes cannot be read in one call"},
      {{{"src", "asset://localhost/%2Fa%00b"}, {"start", 0}, {"length", 1}},
       R"(error: open /a\0b: file name contained an unexpected NUL byte)"},
      // A FIFO nobody writes to would hold the file worker for ever; a device never ends.
      {{{"src", "asset://localhost/" + (dir / "fifo").string()}, {"start", 0}, {"length", 4}},
       "error: open " + (dir / "fifo").string() + ": not a regular file"},
      {{{"src", "asset://localhost//dev/zero"}, {"start", 0}, {"length", 4}},
       "error: open /dev/zero: not a regular file"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_of("read_local_range", c.args), c.answer) << c.args.dump();
  EXPECT_TRUE(answer_of("read_local_range", {{"src", url}, {"start", -1}, {"length", 1}})
                  .starts_with("error: invalid args"));
  EXPECT_TRUE(answer_of("read_local_range", {{"src", url}, {"start", 0.5}, {"length", 1}})
                  .starts_with("error: invalid args"));
}

TEST(LocalFiles, SizeOfAnAssetUrlOrAPlainPath) {
  TempDir dir;
  put_file(dir / "a b.bin", "0123456789");
  const std::string path = (dir / "a b.bin").string();
  EXPECT_EQ(answer_of("local_file_size", {{"src", path}}), "10");
  EXPECT_EQ(answer_of("local_file_size", {{"src", "asset://localhost/" + path}}), "10");
  fs::create_symlink(dir / "a b.bin", dir / "link");
  EXPECT_EQ(answer_of("local_file_size", {{"src", (dir / "link").string()}}), "10");
  // A URL that does not decode is looked up as it is.
  EXPECT_EQ(answer_of("local_file_size", {{"src", "asset://localhost/%FF"}}),
            "error: stat asset://localhost/%FF: No such file or directory (os error 2)");
  EXPECT_EQ(answer_of("local_file_size", {{"src", path + ".gone"}}),
            "error: stat " + path + ".gone: No such file or directory (os error 2)");
}

TEST(LocalFiles, ReadsTextFilesWhole) {
  TempDir dir;
  put_file(dir / "notes.txt", "caf\xC3\xA9\n");
  put_file(dir / "bad.txt", "ok\xFF");
  fs::create_directory(dir / "folder");
  const std::string base = dir.path().string();
  EXPECT_EQ(answer_of("read_text_file", {{"path", base + "/notes.txt"}}), "\"caf\xC3\xA9\\n\"");
  EXPECT_EQ(answer_of("read_text_file", {{"path", base + "/missing.txt"}}), "\"\"");
  // Asset URLs are not converted here: this one names no file.
  EXPECT_EQ(answer_of("read_text_file", {{"path", "asset://localhost/" + base + "/notes.txt"}}),
            "\"\"");
  EXPECT_EQ(answer_of("read_text_file", {{"path", base + "/bad.txt"}}),
            "error: read " + base + "/bad.txt: stream did not contain valid UTF-8");
  EXPECT_EQ(answer_of("read_text_file", {{"path", base + "/folder"}}),
            "error: read " + base + "/folder: Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(answer_of("read_text_file", {{"path", base + "/fifo"}}),
            "error: read " + base + "/fifo: not a regular file");
  EXPECT_EQ(answer_of("read_text_file", {{"path", "/dev/zero"}}),
            "error: read /dev/zero: not a regular file");
}

TEST(LocalFiles, SavesTextFilesInOneStep) {
  TempDir dir;
  const std::string base = dir.path().string();

  // Missing folders are made; a longer old file keeps nothing of its old contents.
  EXPECT_EQ(answer_of("save_text_file", {{"path", base + "/new/deep/a.txt"}, {"contents", "é"}}),
            "null");
  EXPECT_EQ(file_text(dir / "new/deep/a.txt"), "é");
  put_file(dir / "long.txt", std::string(5000, 'o'));
  ::chmod((dir / "long.txt").c_str(), 0640);
  EXPECT_EQ(answer_of("save_text_file", {{"path", base + "/long.txt"}, {"contents", "short"}}),
            "null");
  EXPECT_EQ(file_text(dir / "long.txt"), "short");
  struct stat status;
  ASSERT_EQ(::stat((dir / "long.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  // Through a link the target is written and the link stays a link.
  fs::create_directory(dir / "real");
  put_file(dir / "real/target.txt", "old");
  fs::create_symlink("real/target.txt", dir / "link.txt");
  EXPECT_EQ(answer_of("save_text_file", {{"path", base + "/link.txt"}, {"contents", "via link"}}),
            "null");
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(file_text(dir / "real/target.txt"), "via link");

  // No temporary sibling is left anywhere.
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    names.insert(e.path().lexically_relative(dir.path()).string());
  EXPECT_EQ(names, (std::set<std::string>{"new", "new/deep", "new/deep/a.txt", "long.txt", "real",
                                          "real/target.txt", "link.txt"}));

  put_file(dir / "file", "");
  EXPECT_TRUE(answer_of("save_text_file", {{"path", base + "/file/sub/a.txt"}, {"contents", ""}})
                  .starts_with("error: Failed to create parent dir: "));
  EXPECT_EQ(answer_of("save_text_file", {{"path", base + "/real"}, {"contents", "x"}}),
            "error: Failed to write " + base + "/real: Is a directory (os error 21)");
}

TEST(LocalFiles, AFailedSaveKeepsTheOldFile) {
  TempDir dir;
  const fs::path target = dir / "doc.txt";
  put_file(target, "the old text");
  put_file(dir / "args.json",
           json{{"path", target.string()}, {"contents", std::string(64 * 1024, 'n')}}.dump());
  // The file size limit stands in for a full disk: the write fails part way.
  const CapturedOutput out = run_capture(
      ProcessSpec{"/bin/sh",
                  {"-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" invoke save_text_file \"$1\"",
                   VELKORA_CORE_EXE, "@" + (dir / "args.json").string()}});
  EXPECT_NE(out.stdout_bytes.find("Failed to write " + target.string() +
                                  ": File too large (os error 27)"),
            std::string::npos)
      << out.stdout_bytes << out.stderr_bytes;
  EXPECT_EQ(file_text(target), "the old text");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace velkora::workspace
