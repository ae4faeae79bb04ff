#include "workspace/rushes_structure.h"

#include <gtest/gtest.h>

#include "common/command_error.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "workspace/walk_tree.h"

namespace velkora::workspace {
namespace {

using testing::WalkTree;

std::string answer_text(const std::string& command, const std::string& folder_path) {
  testing::DirApp app("/nonexistent");
  const Answer answer = testing::call_command(app, command, json{{"folderPath", folder_path}});
  return answer.kind == Answer::Kind::Failure ? "error: " + answer.text : answer.text;
}

std::string parse_text(const std::string& folder_path) {
  try {
    parse_rushes_structure(folder_path);
    return "passes";
  } catch (const CommandError& e) {
    return e.what();
  }
}

TEST(RushesStructure, ShootDayWithLooseAndDiscLabelCameras) {
  WalkTree tree;
  tree.file("2024-05-14/B/DISC_01/B001.mp4", "bbbbbbb")
      .file("2024-05-14/B/DISC_01.xml", "<disc/>")
      .file("2024-05-14/A/A002.mp4", "aa")
      .file("2024-05-14/A/A001.MOV", "a")
      .file("2024-05-14/A/.DS_Store")
      .file("2024-05-14/A/notes.txt")
      .folder("2024-05-14/A/.thumbs")
      .file("2024-05-14/shot-list.pdf")
      .folder("2024-05-14/.Trashes")
      .folder("2024-05-14/.fseventsd");
  const std::string day = tree.path("2024-05-14");

  EXPECT_EQ(answer_text("validate_rushes_structure", day),
            R"({"date":"2024-05-14","cameras":[{"name":"A","diskLabel":null,"fileCount":2},)"
            R"({"name":"B","diskLabel":"DISC_01","fileCount":1}]})");

  // The folder path comes back exactly as sent, trailing slash and all.
  ordered_json expected;
  expected["folderPath"] = day + "/";
  expected["cameras"] = ordered_json::array();
  ordered_json a = {{"name", "A"}, {"diskLabel", nullptr}, {"files", ordered_json::array()}};
  a["files"].push_back({{"path", day + "/A/A001.MOV"}, {"name", "A001.MOV"}, {"size", 1}});
  a["files"].push_back({{"path", day + "/A/A002.mp4"}, {"name", "A002.mp4"}, {"size", 2}});
  ordered_json b = {{"name", "B"}, {"diskLabel", "DISC_01"}, {"files", ordered_json::array()}};
  b["files"].push_back({{"path", day + "/B/DISC_01/B001.mp4"}, {"name", "B001.mp4"}, {"size", 7}});
  expected["cameras"].push_back(a);
  expected["cameras"].push_back(b);
  EXPECT_EQ(answer_text("scan_local_rushes_folder", day + "/"), to_json_text(expected));
}

TEST(RushesStructure, ShootDateNames) {
  struct Case {
    const char* name;
    bool passes;
  };
  const Case cases[] = {
      {"2024-05-14", true},  {"2024-02-31", true},  {"0000-01-01", true},  {"9999-12-31", true},
      {"2024-5-14", false},  {"2024-13-01", false}, {"2024-00-10", false}, {"2024-05-00", false},
      {"2024-05-32", false}, {"2024_05_14", false}, {"2024-05-1a", false}, {"2024-05-14 ", false},
      {"20240-5-14", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_shoot_date(c.name), c.passes);
  }
}

// Every rule's text, each from a tree that breaks only that rule. `path` is the argument; the
// tree is made below the fixed folder "2024-05-14" unless the case says otherwise.
TEST(RushesStructure, EachBrokenRuleHasItsText) {
  const std::string layout = "Expected: YYYY-MM-DD / <camera> / [<disc label> /] *.mp4|*.mov";
  struct Case {
    const char* what;
    std::function<void(WalkTree&)> make;
    std::string path;  // relative to the tree's root
    std::function<std::string(const WalkTree&)> text;
  };
  const auto day = [](const WalkTree& t) { return t.path("2024-05-14"); };
  const std::vector<Case> cases = {
      {"not a folder", [](WalkTree& t) { t.file("2024-05-14"); }, "2024-05-14",
       [&](const WalkTree& t) { return "Not a folder: " + day(t); }},
      {"not a date", [](WalkTree& t) { t.file("2024-13-01/A/A001.mp4"); }, "2024-13-01",
       [&](const WalkTree&) {
         return "The selected folder must be a shoot date named YYYY-MM-DD (got \"2024-13-01\"). " +
                layout;
       }},
      {"unreadable date folder",
       [](WalkTree& t) { t.file("2024-05-14/A/A001.mp4").unreadable("2024-05-14"); }, "2024-05-14",
       [&](const WalkTree& t) {
         return "Couldn't read " + day(t) + ": Permission denied (os error 13)";
       }},
      {"no camera",
       [](WalkTree& t) {
         t.folder("2024-05-14/.Trashes").folder("2024-05-14/.fseventsd").file("2024-05-14/x.mp4");
       },
       "2024-05-14",
       [](const WalkTree&) {
         return std::string(
             "Shoot date \"2024-05-14\" has no camera folders. Expected at least one: "
             "2024-05-14/<camera>/[<disc label>/]*.mp4|*.mov");
       }},
      {"unreadable camera",
       [](WalkTree& t) { t.file("2024-05-14/A/A001.mp4").unreadable("2024-05-14/A"); },
       "2024-05-14",
       [](const WalkTree&) {
         return std::string("Couldn't read camera \"A\": Permission denied (os error 13)");
       }},
      {"two disc labels",
       [](WalkTree& t) {
         t.file("2024-05-14/A/D1/a.mp4").file("2024-05-14/A/D2/b.mp4").folder("2024-05-14/A/.D3");
       },
       "2024-05-14",
       [](const WalkTree&) {
         return std::string(
             "Camera \"A\" has 2 subfolders. A camera may contain at most one disc-label folder.");
       }},
      {"clips beside the disc label",
       [](WalkTree& t) { t.file("2024-05-14/A/D1/a.mp4").file("2024-05-14/A/loose.MOV"); },
       "2024-05-14",
       [](const WalkTree&) {
         return std::string(
             "Camera \"A\" mixes a disc-label folder with loose files. Put the clips inside the "
             "disc-label folder.");
       }},
      {"unreadable disc label",
       [](WalkTree& t) { t.file("2024-05-14/A/D1/a.mp4").unreadable("2024-05-14/A/D1"); },
       "2024-05-14",
       [](const WalkTree&) {
         return std::string("Couldn't read disc \"A/D1\": Permission denied (os error 13)");
       }},
      {"folder inside the disc label",
       [](WalkTree& t) { t.file("2024-05-14/A/D1/a.mp4").folder("2024-05-14/A/D1/more"); },
       "2024-05-14",
       [](const WalkTree&) {
         return std::string(
             "Disc-label folder \"A/D1\" has nested subfolders. The clips must sit directly "
             "inside the disc-label folder.");
       }},
      {"disc label without clips",
       [](WalkTree& t) { t.file("2024-05-14/A/D1/a.mxf").file("2024-05-14/A/D1/b.mxf"); },
       "2024-05-14",
       [](const WalkTree&) {
         return std::string("Disc-label folder \"A/D1\" contains no .mp4 / .mov clips.");
       }},
      {"camera without clips",
       [](WalkTree& t) { t.file("2024-05-14/A/a.wav").file("2024-05-14/A/.hidden.mp4"); },
       "2024-05-14",
       [](const WalkTree&) {
         return std::string(
             "Camera \"A\" contains no .mp4 / .mov clips (and no disc-label folder).");
       }},
  };
  ASSERT_EQ(cases.size(), 11u);
  // Folders that root could read anyway are checked by an ordinary user.
  std::vector<std::unique_ptr<WalkTree>> trees;
  for (const auto& c : cases) {
    trees.push_back(std::make_unique<WalkTree>());
    c.make(*trees.back());
  }
  const std::string texts = testing::run_unprivileged([&] {
    std::string out;
    for (size_t i = 0; i < cases.size(); ++i)
      out += parse_text(trees[i]->path(cases[i].path)) + "\n";
    return out;
  });
  std::string expected;
  for (size_t i = 0; i < cases.size(); ++i)
    expected += cases[i].text(*trees[i]) + "\n";
  EXPECT_EQ(texts, expected);
}

TEST(RushesStructure, TheFirstBrokenCameraInListingOrderIsNamed) {
  WalkTree tree;
  tree.file("2024-05-14/A/a.wav").file("2024-05-14/B/b.wav").file("2024-05-14/C/c.mp4");
  const auto listing = tree.listing("2024-05-14");
  const std::string first =
      *std::find_if(listing.begin(), listing.end(), [](const auto& n) { return n != "C"; });
  EXPECT_EQ(parse_text(tree.path("2024-05-14")),
            "Camera \"" + first + "\" contains no .mp4 / .mov clips (and no disc-label folder).");
}

TEST(RushesStructure, LinksAreJudgedByWhatTheyLeadTo) {
  WalkTree tree;
  tree.file("store/A001.mp4", "12345")
      .file("elsewhere/cam/B001.mov")
      .link("2024-05-14/A/A001.mp4", "../../store/A001.mp4")
      .link("2024-05-14/A/gone.mp4", "../../store/missing.mp4")
      .link("2024-05-14/B", "../elsewhere/cam")
      .file("2024-05-14/\xff/x.mp4")
      .link("day", "2024-05-14");
  const RushesStructure r = parse_rushes_structure(tree.path("2024-05-14"));
  ASSERT_EQ(r.cameras.size(), 2u);
  ASSERT_EQ(r.cameras[0].files.size(), 1u);
  EXPECT_EQ(r.cameras[0].files[0].size, 5u);
  EXPECT_EQ(r.cameras[1].name, "B");
  EXPECT_EQ(r.cameras[1].files[0].path, tree.path("2024-05-14/B/B001.mov"));
  // The date is the name of the folder as given, not of the folder it leads to.
  EXPECT_EQ(parse_text(tree.path("day")),
            "The selected folder must be a shoot date named YYYY-MM-DD (got \"day\"). Expected: "
            "YYYY-MM-DD / <camera> / [<disc label> /] *.mp4|*.mov");
}

}  // namespace
}  // namespace velkora::workspace
