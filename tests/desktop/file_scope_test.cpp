/*
 * Checks which paths a scope lets through. Patterns with variables, resolved by a callback, give
 * the starting scope; picks widen it, while denied entries and links that lead outside narrow it.
 * The fixture puts a downloads folder, which the starting patterns cover, and an elsewhere folder,
 * which they don't, under one temporary directory. Tests ask about a single path with allows, and
 * about a folder with all its contents with allows_tree.
 */
#include "desktop/file_scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace velkora::desktop {
namespace {

namespace fs = std::filesystem;
using velkora::testing::TempDir;

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(downloads);
    fs::create_directories(downloads / "inner" / "deeper");
    fs::create_directories(elsewhere / "tree" / "a" / "b");
    std::ofstream(downloads / "notes.txt") << "x";
    std::ofstream(elsewhere / "secret.txt") << "x";
  }

  FileScope configured() {
    static constexpr std::string_view allow[] = {"$DOWNLOAD", "$DOWNLOAD/*"};
    return FileScope(allow, {}, [this](std::string_view name) -> std::optional<fs::path> {
      if (name == "DOWNLOAD")
        return downloads;
      return std::nullopt;
    });
  }

  // Must stay declared before the two paths, whose initializers use it.
  TempDir tmp;
  fs::path downloads = tmp / "home/Downloads";
  fs::path elsewhere = tmp / "elsewhere";
};

TEST_F(FileScopeTest, TheDownloadsFolderAndItsDirectEntries) {
  const FileScope scope = configured();
  // Dot segments are resolved before the path is judged: downloads/inner/../notes.txt counts as
  // downloads/notes.txt, while downloads/../secret.txt lands beside the folder and is refused.
  const std::pair<fs::path, bool> cases[] = {
      {downloads, true},
      {downloads / "notes.txt", true},
      {downloads / "new file.txt", true},  // entries need not exist yet
      {downloads / "inner", true},
      {downloads / "inner" / "deeper", false},
      {downloads / "inner" / "x.txt", false},
      {downloads / "." / "notes.txt", true},
      {downloads / "inner" / ".." / "notes.txt", true},
      {downloads / ".." / "Downloads" / "notes.txt", true},
      {downloads / ".." / "secret.txt", false},
      {downloads.parent_path(), false},
      {elsewhere / "secret.txt", false},
      {"/tmp/velkora-notes.txt", false},
      {"Downloads/notes.txt", false},  // relative paths are never in scope
      {"", false},
  };
  for (const auto& [path, allowed] : cases)
    EXPECT_EQ(scope.allows(path), allowed) << path;
}

TEST_F(FileScopeTest, LinksDoNotLeadOutOfTheScope) {
  fs::create_symlink(elsewhere / "secret.txt", downloads / "link.txt");
  fs::create_directory_symlink(elsewhere, downloads / "linked-folder");
  const FileScope scope = configured();
  EXPECT_FALSE(scope.allows(downloads / "link.txt"));
  EXPECT_FALSE(scope.allows(downloads / "linked-folder"));
  EXPECT_FALSE(scope.allows(downloads / "linked-folder" / "secret.txt"));
}

TEST_F(FileScopeTest, PicksWidenTheScope) {
  FileScope scope = configured();
  const fs::path picked_file = elsewhere / "export.csv";
  EXPECT_FALSE(scope.allows(picked_file));
  // The picked file is never created here, so a grant works for a path that does not exist yet, as
  // with a file about to be saved.
  scope.allow_file(picked_file);
  EXPECT_TRUE(scope.allows(picked_file));
  EXPECT_FALSE(scope.allows(elsewhere / "other.csv"));
  EXPECT_FALSE(scope.allows(elsewhere));

  // A folder: itself and its direct entries, or with `recursive` its whole tree.
  const fs::path tree = elsewhere / "tree";
  scope.allow_folder(tree, false);
  EXPECT_TRUE(scope.allows(tree));
  EXPECT_TRUE(scope.allows(tree / "a"));
  EXPECT_FALSE(scope.allows(tree / "a" / "b"));
  // Shares the leading text "tree" with the granted folder, so comparing plain string prefixes
  // would wrongly let it in.
  EXPECT_FALSE(scope.allows(elsewhere / "tree-sibling"));
  scope.allow_folder(tree / "a", true);
  EXPECT_TRUE(scope.allows(tree / "a" / "b" / "c.txt"));
  // Begins inside the recursive grant but climbs two levels, ending at elsewhere/secret.txt.
  EXPECT_FALSE(scope.allows(tree / "a" / ".." / ".." / "secret.txt"));
}

TEST_F(FileScopeTest, ATreeIsAllowedOnlyWhenEveryEntryBelowIs) {
  FileScope scope = configured();
  fs::create_directories(downloads / "flat");
  std::ofstream(downloads / "flat" / "a.txt") << "x";
  fs::create_directories(downloads / "flat-with-empty" / "empty");
  fs::create_directories(elsewhere / "picked" / "sub");
  std::ofstream(elsewhere / "picked" / "sub" / "b.txt") << "x";
  scope.allow_folder(elsewhere / "picked", true);
  // Added after the grant: a link inside a recursively allowed folder is still judged by where it
  // points, so it blocks picked while picked/sub passes.
  fs::create_symlink(elsewhere / "secret.txt", elsewhere / "picked" / "link.txt");

  struct Case {
    fs::path path;
    bool allowed;
    fs::path refused;  // the entry named, when only one can be
  };
  // The row for downloads names no refused entry because three lie out of scope below it:
  // inner/deeper, flat/a.txt and flat-with-empty/empty.
  const Case cases[] = {
      {downloads / "notes.txt", true, {}},
      {downloads / "new.txt", true, {}},  // nothing there yet
      {downloads / "flat", false, downloads / "flat" / "a.txt"},
      {downloads / "flat-with-empty", false, downloads / "flat-with-empty" / "empty"},
      {downloads / "inner", false, downloads / "inner" / "deeper"},
      {downloads, false, {}},
      {downloads / "inner" / "deeper", false, downloads / "inner" / "deeper"},
      {elsewhere / "picked" / "sub", true, {}},
      {elsewhere / "picked", false, elsewhere / "picked" / "link.txt"},  // it leads out
  };
  for (const auto& c : cases) {
    fs::path refused;
    EXPECT_EQ(scope.allows_tree(c.path, &refused), c.allowed) << c.path;
    if (!c.refused.empty()) {
      EXPECT_EQ(refused, c.refused) << c.path;
    }
  }

  // A folder picked without its tree, holding only files, may go whole.
  fs::create_directories(elsewhere / "shallow");
  std::ofstream(elsewhere / "shallow" / "c.txt") << "x";
  // Unlike downloads/flat, whose files lie one level too deep, this folder is itself the grant, so
  // c.txt is a direct entry.
  scope.allow_folder(elsewhere / "shallow", false);
  EXPECT_TRUE(scope.allows_tree(elsewhere / "shallow", nullptr));
}

TEST_F(FileScopeTest, DeniedPathsWinAndUnknownVariablesGrantNothing) {
  static constexpr std::string_view allow[] = {"$DOWNLOAD/*", "$NOWHERE/*"};
  static constexpr std::string_view deny[] = {"$DOWNLOAD/inner"};
  const FileScope scope(allow, deny, [this](std::string_view name) -> std::optional<fs::path> {
    return name == "DOWNLOAD" ? std::optional<fs::path>(downloads) : std::nullopt;
  });
  EXPECT_TRUE(scope.allows(downloads / "notes.txt"));
  EXPECT_FALSE(scope.allows(downloads / "inner"));
  EXPECT_FALSE(scope.allows(downloads));
  EXPECT_FALSE(scope.allows("/notes.txt"));
}

}  // namespace
}  // namespace velkora::desktop
