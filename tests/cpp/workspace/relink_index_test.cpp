#include "workspace/relink_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "common/command_error.h"
#include "common/utf8.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "workspace/file_io.h"
#include "workspace/walk_tree.h"

namespace velkora::workspace {
namespace {

using testing::WalkTree;
namespace fs = std::filesystem;

std::string answer_text(json args) {
  testing::DirApp app("/nonexistent");
  const Answer answer = testing::call_command(app, "scan_relink_index", std::move(args));
  return answer.kind == Answer::Kind::Failure ? "error: " + answer.text : answer.text;
}

// The non-hidden files below `relative`, depth first in listing order (links not followed).
void walk_order(const WalkTree& tree, const std::string& relative, std::vector<std::string>& out) {
  for (const auto& name : tree.listing(relative)) {
    if (name.starts_with('.'))
      continue;
    const std::string child = relative + "/" + name;
    const fs::path path = tree.root() / child;
    if (fs::is_symlink(path))
      continue;
    if (fs::is_directory(path)) {
      walk_order(tree, child, out);
    } else {
      out.push_back(child);
    }
  }
}

TEST(RelinkIndex, EveryProxyWithItsSidecarOutcomeInWalkOrder) {
  WalkTree tree;
  tree.file("media/A001.MP4").file("media/A001.MP4.json", R"({"sourceMobId":"mob-a","fps":25})");
  tree.file("media/B002.mov");
  tree.file("media/C003.mp4").folder("media/C003.mp4.json");
  tree.file("media/D004.mp4").file("media/D004.mp4.json", "{\"sourceMobId\":\"\xff\xfe\"}");
  tree.file("media/E005.mp4").file("media/E005.mp4.json", "{\"sourceMobId\": \"e\",\n  \"fps\": }");
  tree.file("media/F006.mp4").file("media/F006.mp4.json", R"({"fps":25})");
  tree.file("media/G007.mov").file("media/G007.mov.json", "{\"sourceMobId\":\" \\t \"}");
  tree.file("media/H008.MP4").file("media/H008.mp4.json", R"({"sourceMobId":"h"})");
  tree.file("media/I009.mp4").file("media/I009.mp4.json", R"({"sourceMobId":"i","fps":23.976})");
  tree.file("media/J010.mov")
      .file("media/J010.mov.json",
            R"(["  j  ","/orig/J010.mxf",24000,1001,"01:00:00;00",true,"2024-05-14","A"])");
  tree.file("media/K011.mp4")
      .file("media/K011.mp4.json", R"({"sourceMobId":"k","sourceMobId":"k2"})");
  tree.file("media/L012.mp4").file("media/L012.mp4.json", R"({"sourceMobId":"l"} x)");
  tree.file("media/M013.mp4")
      .file("media/M013.mp4.json", R"({"extra":[1],"camera":null,"sourceMobId":"m"})");
  tree.file("media/sub/P014.mp4").file("media/sub/P014.mp4.json", R"({"sourceMobId":"p"})");
  tree.link("media/sub/up", "..").link("media/dangling.mp4", "nowhere.mp4");
  tree.file("media/\xff/Q015.mov").file("media/\xfe.mp4").file("media/R016.mp4.part");
  tree.file("media/.hidden/N.mp4").file("media/.hidden/N.mp4.json", R"({"sourceMobId":"n"})");
  tree.file("media/.A001.mp4").file("media/.A001.mp4.json", R"({"sourceMobId":"dot"})");

  const std::map<std::string, ordered_json> entries = {
      {"media/A001.MP4", {{"sourceMobId", "mob-a"}, {"fps", 25}}},
      {"media/J010.mov",
       {{"sourceMobId", "  j  "},
        {"originalPath", "/orig/J010.mxf"},
        {"fps", 24000},
        {"fpsDen", 1001},
        {"tcStart", "01:00:00;00"},
        {"tcDropFrame", true},
        {"shootDate", "2024-05-14"},
        {"camera", "A"}}},
      {"media/M013.mp4", {{"sourceMobId", "m"}}},
      {"media/sub/P014.mp4", {{"sourceMobId", "p"}}},
  };
  const std::map<std::string, std::string> bad = {
      {"media/C003.mp4", "read failed: Is a directory (os error 21)"},
      {"media/D004.mp4", "read failed: stream did not contain valid UTF-8"},
      {"media/E005.mp4",
       "parse failed: parse error at line 2, column 10: syntax error while parsing value - "
       "unexpected '}'; expected '[', '{', or a literal"},
      {"media/F006.mp4", "parse failed: missing field `sourceMobId`"},
      {"media/G007.mov", "sidecar has empty sourceMobId"},
      {"media/I009.mp4", "parse failed: invalid type: floating point `23.976`, expected u32"},
      {"media/K011.mp4", "parse failed: duplicate field `sourceMobId`"},
      {"media/L012.mp4",
       "parse failed: parse error at line 1, column 21: syntax error while parsing value - "
       "invalid literal; last read: '\"l\"} x'; expected end of input"},
  };
  const std::set<std::string> missing = {"media/B002.mov", "media/H008.MP4", "media/\xff/Q015.mov"};

  std::vector<std::string> order;
  walk_order(tree, "media", order);
  const std::string root = tree.path();
  const auto shown = [&](const std::string& relative) { return utf8_lossy(root + "/" + relative); };
  ordered_json expected = {{"entries", ordered_json::array()},
                           {"missingSidecar", ordered_json::array()},
                           {"badSidecar", ordered_json::array()}};
  for (const auto& relative : order) {
    if (entries.count(relative)) {
      expected["entries"].push_back({{"proxyPath", shown(relative)},
                                     {"sidecar", entries.at(relative)},
                                     {"udtaFallback", false}});
    } else if (bad.count(relative)) {
      expected["badSidecar"].push_back(
          {{"proxyPath", shown(relative)}, {"reason", bad.at(relative)}});
    } else if (missing.count(relative)) {
      expected["missingSidecar"].push_back(shown(relative));
    }
  }
  ASSERT_EQ(expected["entries"].size() + expected["badSidecar"].size() +
                expected["missingSidecar"].size(),
            entries.size() + bad.size() + missing.size());
  EXPECT_EQ(answer_text({{"folder", tree.path("media")}}), to_json_text(expected));
}

TEST(RelinkIndex, ASubfolderIsWalkedBeforeTheNextEntryOfItsParent) {
  WalkTree tree;
  tree.file("media/a.mp4").file("media/m/b.mp4").file("media/m/n/c.mp4").file("media/z.mp4");
  const auto result = scan_relink_index(tree.path("media"));
  std::vector<std::string> order;
  walk_order(tree, "media", order);
  std::vector<std::string> expected;
  for (const auto& relative : order)
    expected.push_back(tree.path(relative));
  EXPECT_EQ(result.missing_sidecar, expected);
}

TEST(RelinkIndex, FailuresOfTheTopFolderOnly) {
  WalkTree tree;
  tree.file("clip.mp4").file("media/locked/x.mp4").file("media/ok.mp4").folder("top");
  tree.unreadable("media/locked").unreadable("top");
  EXPECT_EQ(answer_text({{"folder", tree.path("clip.mp4")}}),
            "error: Not a folder: " + tree.path("clip.mp4"));
  EXPECT_EQ(answer_text({{"folder", tree.path("missing")}}),
            "error: Not a folder: " + tree.path("missing"));
  const std::string texts = testing::run_unprivileged([&] {
    std::string out;
    for (const auto& path : scan_relink_index(tree.path("media")).missing_sidecar)
      out += path + ";";
    try {
      scan_relink_index(tree.path("top"));
    } catch (const CommandError& e) {
      out += e.what();
    }
    return out;
  });
  EXPECT_EQ(texts, tree.path("media/ok.mp4") + ";Walk failed: Permission denied (os error 13)");
}

// A sidecar that is a FIFO without a writer, a device or an endless file would hold the walk,
// and every command queued behind it, for ever or until memory runs out.
TEST(RelinkIndex, SidecarsThatAreNoOrdinarySmallFilesAreBad) {
  WalkTree tree;
  tree.file("media/fifo.mp4").file("media/zero.mp4").file("media/huge.mp4").file("media/ok.mp4");
  tree.file("media/ok.mp4.json", R"({"sourceMobId": "m1"})");
  tree.link("media/zero.mp4.json", "/dev/zero");
  ASSERT_EQ(::mkfifo(tree.path("media/fifo.mp4.json").c_str(), 0644), 0);
  // Sparse: larger than any sidecar may be, without taking the room.
  tree.file("media/huge.mp4.json");
  fs::resize_file(tree.path("media/huge.mp4.json"), kWholeFileReadLimit + 1);

  const RelinkScanResult result = scan_relink_index(tree.path("media"));
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].sidecar.sourceMobId, "m1");
  std::map<std::string, std::string> reasons;
  for (const auto& bad : result.bad_sidecar)
    reasons[bad.proxy_path] = bad.reason;
  const std::map<std::string, std::string> expected = {
      {tree.path("media/fifo.mp4"), "read failed: not a regular file"},
      {tree.path("media/zero.mp4"), "read failed: not a regular file"},
      {tree.path("media/huge.mp4"), "read failed: larger than 64 MiB"},
  };
  EXPECT_EQ(reasons, expected);
}

}  // namespace
}  // namespace velkora::workspace
