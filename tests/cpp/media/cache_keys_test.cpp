/*
 * Checks that a file's cache key follows from its path text, its size and its modification time in
 * nanoseconds, and that cache paths lie below the app's data folder. The key tests write small
 * real files, move their timestamps and compare file_identity_key with identity_key or with an
 * earlier key. The path tests look at the disk afterwards to see what was created.
 */
#include "media/probe/cache_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/command_error.h"
#include "support/dir_app.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using testing::TempDir;

// Sets access and modification time alike. A failed ASSERT here leaves only this helper, so the
// calling test runs on.
void set_mtime(const fs::path& path, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(IdentityKey, HashesPathSizeAndNanoseconds) {
  // A literal key pins the hash and the way its inputs are fed in; comparing the two functions
  // alone would miss a change to both.
  EXPECT_EQ(identity_key("a", 1, 2), "3066bb184b63afdc");
  TempDir dir;
  const fs::path file = dir / "clip.wav";
  std::ofstream(file) << "12345";
  set_mtime(file, 1'700'000'000, 123'456'789);
  EXPECT_EQ(file_identity_key(file.string()),
            identity_key(file.string(), 5, 1'700'000'000'123'456'789ull));
  // Before the epoch counts as 0.
  set_mtime(file, -5, 0);
  EXPECT_EQ(file_identity_key(file.string()), identity_key(file.string(), 5, 0));
}

TEST(IdentityKey, ChangesWithPathTextAndModificationTime) {
  TempDir dir;
  const fs::path file = dir / "b.wav";
  std::ofstream(file) << "x";
  set_mtime(file, 1'600'000'000, 0);
  const auto key = file_identity_key(file.string());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 16u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same file through "/./" gets another key, so the path text is not normalised.
  EXPECT_NE(file_identity_key((dir.path() / "." / "b.wav").string()), key);
  fs::create_symlink(file, dir / "link.wav");
  EXPECT_NE(file_identity_key((dir / "link.wav").string()), key);  // another path text
  set_mtime(file, 1'600'000'000, 1);
  EXPECT_NE(file_identity_key(file.string()), key);
  // Restoring the timestamp restores the key, although this call moved the inode's change time on.
  set_mtime(file, 1'600'000'000, 0);
  EXPECT_EQ(file_identity_key(file.string()), key);
}

TEST(IdentityKey, NoKeyWithoutAFileStatus) {
  TempDir dir;
  // The length 2 keeps the NUL in the last path; cut there, it would name the temporary folder,
  // which exists.
  for (const std::string& path : {(dir / "missing.wav").string(), std::string("https://x/a.wav"),
                                  std::string(""), (dir.path().string() + std::string("\0x", 2))}) {
    EXPECT_EQ(file_identity_key(path), std::nullopt) << path;
  }
}

TEST(CachePaths, CreateTheirFolderButNotTheFile) {
  TempDir dir;
  DirApp app(dir / "deep/data");
  const fs::path frag = frag_cache_path(app, "0123456789abcdef");
  EXPECT_EQ(frag, dir / "deep/data/frag_cache/0123456789abcdef.mp4");
  EXPECT_TRUE(fs::is_directory(frag.parent_path()));
  EXPECT_FALSE(fs::exists(frag));
  const fs::path probe = probe_cache_path(app, "0123456789abcdef", "audio");
  EXPECT_EQ(probe, dir / "deep/data/probe_cache/0123456789abcdef.audio.json");
  EXPECT_TRUE(fs::is_directory(probe.parent_path()));
  EXPECT_FALSE(fs::exists(probe));

  DirApp nowhere{fs::path()};
  try {
    frag_cache_path(nowhere, "k");
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "failed to resolve app data dir");
  }
}

}  // namespace
}  // namespace velkora
