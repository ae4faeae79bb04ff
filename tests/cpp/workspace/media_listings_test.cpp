#include "workspace/media_listings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/command_error.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "workspace/walk_tree.h"

namespace velkora::workspace {
namespace {

using testing::WalkTree;

const std::string kBadName = "\xff\xfe.mp4";
const std::string kBadNameShown = "\xEF\xBF\xBD\xEF\xBF\xBD.mp4";

std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "no failure";
}

// The answer text of a command run through the routing table.
std::string answer_text(const std::string& command, json args) {
  testing::DirApp app("/nonexistent");
  const Answer answer = testing::call_command(app, command, std::move(args));
  return answer.kind == Answer::Kind::Failure ? "error: " + answer.text : answer.text;
}

// Of two names in `folder`, the one the system lists later: the stack walk reads it first.
std::pair<std::string, std::string> walk_order(const WalkTree& tree, const std::string& folder,
                                               const std::string& a, const std::string& b) {
  const auto names = tree.listing(folder);
  const auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
  return pos(a) > pos(b) ? std::pair{a, b} : std::pair{b, a};
}

TEST(ListMediaFiles, WalksTheWholeTreeOnceAndSortsByName) {
  WalkTree tree;
  for (const char* name :
       {"a.MP4", "b.mov", "c.mxf", "d.avi", ".hidden.mp4", ".mp4", "e.M4v", "clip.mov.part",
        "f.webm", "sub1/A001.mov", "sub2/A001.mov", ".cache/f.mp4", "folder.mp4/readme.txt"}) {
    tree.file(std::string("media/") + name);
  }
  tree.file("media/" + kBadName)
      .link("media/sub1/up", "..")
      .link("media/sub2/self", ".")
      .link("media/dangling.mp4", "nowhere.mp4")
      .link("media/linked.mov", "b.mov")
      .file("outside/g.mp4")
      .link("media/ext1", "../outside")
      .link("media/ext2", "../outside");
  const std::string media = tree.path("media");

  const auto [sub_first, sub_second] = walk_order(tree, "media", "sub1", "sub2");
  const auto ext_first = walk_order(tree, "media", "ext1", "ext2").first;
  ordered_json expected = ordered_json::array();
  const auto add = [&](const std::string& name, const std::string& relative) {
    expected.push_back(ordered_json{{"name", name}, {"path", media + "/" + relative}});
  };
  add("A001.mov", sub_first + "/A001.mov");
  add("A001.mov", sub_second + "/A001.mov");
  add("a.MP4", "a.MP4");
  add("b.mov", "b.mov");
  add("c.mxf", "c.mxf");
  add("e.M4v", "e.M4v");
  add("f.mp4", ".cache/f.mp4");
  add("g.mp4", ext_first + "/g.mp4");  // a folder is read once, by the first path to it
  add("linked.mov", "linked.mov");
  add(kBadNameShown, kBadNameShown);
  EXPECT_EQ(answer_text("list_media_files", {{"folder", media}}), to_json_text(expected));

  // The given folder is joined as it was written.
  const auto with_slash = list_media_files(media + "/");
  ASSERT_FALSE(with_slash.empty());
  EXPECT_EQ(with_slash[2].path, media + "/a.MP4");
}

// Each folder links twice to the next: walked by every path, the tree doubles at each level.
TEST(ListMediaFiles, ReadsEachFolderOnceHoweverManyLinksLeadToIt) {
  WalkTree tree;
  constexpr int kLevels = 12;
  for (int level = 0; level < kLevels; ++level) {
    const std::string folder = "tree/" + std::to_string(level);
    tree.file(folder + "/clip" + std::to_string(level) + ".mp4");
    if (level + 1 < kLevels) {
      tree.link(folder + "/a", "../" + std::to_string(level + 1));
      tree.link(folder + "/b", "../" + std::to_string(level + 1));
    }
  }
  ASSERT_EQ(::mkfifo(tree.path("tree/0/pipe.mp4").c_str(), 0644), 0);
  const auto listed = list_media_files(tree.path("tree/0"));
  std::vector<std::string> names;
  for (const auto& entry : listed)
    names.push_back(entry.name);
  std::vector<std::string> expected;
  for (int level = 0; level < kLevels; ++level)
    expected.push_back("clip" + std::to_string(level) + ".mp4");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST(ListMediaFiles, ATopFolderThatCannotBeReadFails) {
  WalkTree tree;
  tree.file("locked/a.mp4").unreadable("locked");
  const std::string locked = tree.path("locked");
  // Root reads every folder: the check runs as a user without that right.
  EXPECT_EQ(
      testing::run_unprivileged([&] { return failure_of([&] { list_media_files(locked); }); }),
      "read_dir " + locked + ": Permission denied (os error 13)");
}

TEST(ListMediaFiles, RefusesWhatIsNotAFolder) {
  WalkTree tree;
  tree.file("clip.mp4").link("gone", "missing-folder");
  for (const std::string& path :
       {tree.path("missing"), tree.path("clip.mp4"), tree.path("gone"), std::string()}) {
    EXPECT_EQ(answer_text("list_media_files", {{"folder", path}}), "error: Not a folder: " + path);
  }
  EXPECT_EQ(answer_text("list_media_files", json::object()),
            "error: invalid args `folder` for command `list_media_files`: command "
            "list_media_files missing required key folder");
}

TEST(ListDirVideos, OneFolderOfRegularVideoFiles) {
  WalkTree tree;
  for (const char* name : {".clip.mp4", "clip.MOV", "clip.mov.part", "a.webm", "b.m4v", "c.mxf",
                           "folder.mp4/x.mp4", "sub/inner.mp4"}) {
    tree.file(std::string("dir/") + name);
  }
  tree.file("dir/" + kBadName)
      .link("dir/linked.mp4", "clip.MOV")
      .link("dir/dangling.mp4", "nowhere.mp4");
  const std::string dir = tree.path("dir");
  const ordered_json expected = {dir + "/.clip.mp4", dir + "/a.webm", dir + "/b.m4v",
                                 dir + "/clip.MOV", dir + "/linked.mp4"};
  EXPECT_EQ(answer_text("list_dir_videos", {{"dir", dir}}), to_json_text(expected));

  EXPECT_EQ(answer_text("list_dir_videos", {{"dir", tree.path("missing")}}),
            "error: read_dir " + tree.path("missing") + ": No such file or directory (os error 2)");
  EXPECT_EQ(answer_text("list_dir_videos", {{"dir", dir + "/clip.MOV"}}),
            "error: read_dir " + dir + "/clip.MOV: Not a directory (os error 20)");
}

TEST(ListCameraFolders, SubfoldersWithVideosDirectlyInThem) {
  WalkTree tree;
  for (const char* name : {"A/A002.mp4", "A/A001.MOV", "A/notes.txt", "A/deeper/x.mp4",
                           "B/sound.wav", "C/D/x.mp4", "loose.mp4"}) {
    tree.file(std::string("day/") + name);
  }
  tree.file("day/\xff/x.mp4").file("elsewhere/clip.webm").link("day/E", "../elsewhere");
  const std::string day = tree.path("day");
  ordered_json expected = ordered_json::array();
  expected.push_back({{"name", "A"}, {"files", {day + "/A/A001.MOV", day + "/A/A002.mp4"}}});
  expected.push_back({{"name", "E"}, {"files", {day + "/E/clip.webm"}}});
  EXPECT_EQ(answer_text("list_camera_folders", {{"parent", day}}), to_json_text(expected));

  EXPECT_EQ(answer_text("list_camera_folders", {{"parent", tree.path("missing")}}),
            "error: read_dir " + tree.path("missing") + ": No such file or directory (os error 2)");
}

TEST(MediaListings, UnreadableFoldersBelowTheTopAreLeftOut) {
  WalkTree tree;
  tree.file("media/A/ok.mp4").file("media/locked/hidden.mp4").folder("media/locked/cam");
  tree.unreadable("media/locked");
  const std::string media = tree.path("media");
  const std::string text = testing::run_unprivileged([&] {
    std::string out;
    for (const auto& entry : list_media_files(media))
      out += entry.name + ";";
    for (const auto& camera : list_camera_folders(media))
      out += camera.name + ";";
    out += "|" + failure_of([&] { list_dir_videos(media + "/locked"); });
    return out;
  });
  EXPECT_EQ(text, "ok.mp4;A;|read_dir " + media + "/locked: Permission denied (os error 13)");
}

}  // namespace
}  // namespace velkora::workspace
