#include "common/app_data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "shell/managed_states.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// The permission bits of the folder and of everything directly in it (links themselves not
// followed), as another local user would judge what they may read.
std::map<std::string, unsigned> modes_in(const fs::path& dir) {
  std::map<std::string, unsigned> out;
  struct stat status;
  if (::stat(dir.c_str(), &status) == 0)
    out["."] = status.st_mode & 0777;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (::lstat(entry.path().c_str(), &status) == 0 && !S_ISLNK(status.st_mode))
      out[entry.path().filename().string()] = status.st_mode & 0777;
  }
  return out;
}

TEST(AppDataDir, OnlyItsOwnerMayReadTheDataFolderAndItsFiles) {
  testing::TempDir root;
  const fs::path dir = root / "share" / "velkora";
  {
    testing::DirApp app(dir);
    ManagedStates states;
    const Answer written =
        testing::call_command(app, states, "session_write_all", json{{"contents", "{}"}});
    ASSERT_EQ(written.kind, Answer::Kind::Json) << written.text;
    const json upsert = {{"transcriptId", "t1"},
                         {"assetId", "a1"},
                         {"utterances", {{{"start_ms", 0}, {"end_ms", 1}, {"text", "hello"}}}}};
    const Answer stored = testing::call_command(app, states, "transcript_index_upsert", upsert);
    ASSERT_EQ(stored.kind, Answer::Kind::Json) << stored.text;
  }
  const std::map<std::string, unsigned> created = {
      {".", 0700}, {"session.json", 0600}, {"transcript_search.sqlite", 0600}};
  EXPECT_EQ(modes_in(dir), created);

  // A folder left open to everyone by an earlier build is closed at start; what a link in it
  // leads to is not the folder's to change.
  const fs::path old_dir = root / "old";
  fs::create_directories(old_dir / "webview");
  std::ofstream(old_dir / "session.json") << "{}";
  std::ofstream(root / "elsewhere.txt") << "x";
  fs::create_symlink(root / "elsewhere.txt", old_dir / "link");
  for (const char* name : {".", "webview"})
    fs::permissions(old_dir / name, fs::perms(0755));
  fs::permissions(old_dir / "session.json", fs::perms(0644));
  fs::permissions(root / "elsewhere.txt", fs::perms(0644));
  make_app_data_dir_private(old_dir);
  const std::map<std::string, unsigned> tightened = {
      {".", 0700}, {"session.json", 0600}, {"webview", 0755}};
  EXPECT_EQ(modes_in(old_dir), tightened);
  EXPECT_EQ(fs::status(root / "elsewhere.txt").permissions(), fs::perms(0644));
}

}  // namespace
}  // namespace velkora
