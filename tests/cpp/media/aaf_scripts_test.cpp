// The AAF export and import commands running the real scripts of the source tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

// One cut of the document, with `in` and `out` in seconds. The source timecode is the same for all
// cuts and does not enter the start frames expected below.
json select(const std::string& clip, const std::string& roll, double in, double out) {
  return {
      {"trackLabel", roll}, {"diskLabel", roll}, {"clipName", clip}, {"sourceTC", "01:00:00:00"},
      {"fps", 25},          {"inTime", in},      {"outTime", out},   {"note", ""}};
}

TEST(AafScriptsThroughTheCore, ExportThenReadKeepsTheCuts) {
  testing::TempDir dir("velkora-aaf");
  // Scene 1 of roll A001 occurs twice with different in points, so joining or reordering cuts by
  // name would show up.
  const json doc = {{"name", "Rough cut"},
                    {"fps", 25},
                    {"selects",
                     {select("Scene 1", "A001", 2.5, 6.0), select("Scene 2", "A001", 10, 12.4),
                      select("Scene 3", "B002", 0, 1), select("Scene 1", "A001", 7.04, 9.0),
                      select("Scene 5", "C003", 100.2, 130.96)}}};
  const std::string aaf = (dir.path() / "cut.aaf").string();

  const auto exported = testing::invoke_harness(
      "export_aaf", json({{"jsonData", doc.dump()}, {"outputPath", aaf}}).dump());
  ASSERT_EQ(exported.exit_code, 0) << exported.stderr_text;
  // The command answers with a string that is itself JSON text, hence the second parse.
  EXPECT_TRUE(json::parse(exported.answer()["ok"].get<std::string>())["ok"]);
  ASSERT_TRUE(std::filesystem::exists(aaf));

  const auto read = testing::invoke_harness("read_aaf", json({{"aafPath", aaf}}).dump());
  ASSERT_EQ(read.exit_code, 0) << read.stderr_text;
  const json result = json::parse(read.answer()["ok"].get<std::string>());
  ASSERT_EQ(result["compositions"].size(), 1u);
  // Stays null when no track has kind "V", which the is_object check then reports.
  json picture;
  for (const auto& track : result["compositions"][0]["tracks"]) {
    if (track["kind"] == "V")
      picture = track;
  }
  ASSERT_TRUE(picture.is_object());
  struct Cut {
    const char* name;
    int src_start_fr;
    int length_fr;
  };
  // In and out points in frames at 25 fps, halves rounded up.
  const Cut expected[] = {{"Scene 1", 63, 87},
                          {"Scene 2", 250, 60},
                          {"Scene 3", 0, 25},
                          {"Scene 1", 176, 49},
                          {"Scene 5", 2505, 769}};
  std::vector<json> clips;
  for (const auto& row : picture["rows"]) {
    if (row["kind"] == "clip")
      clips.push_back(row);
  }
  // Must stop the test on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(clips.size(), std::size(expected));
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clips[i]["src_name"], expected[i].name);
    EXPECT_EQ(clips[i]["src_start_fr"], expected[i].src_start_fr);
    EXPECT_EQ(clips[i]["length_fr"], expected[i].length_fr);
  }
}

TEST(AafScriptsThroughTheCore, UnreadableFileAnswersErrorObject) {
  testing::TempDir dir("velkora-aaf");
  const auto junk = dir.path() / "junk.aaf";
  std::ofstream(junk) << "not a compound file";
  const auto read = testing::invoke_harness("read_aaf", json({{"aafPath", junk.string()}}).dump());
  // An unreadable file does not fail the command: it exits with 0, and the failure is an object
  // inside the "ok" text, where a caller has to look for it.
  ASSERT_EQ(read.exit_code, 0) << read.stderr_text;
  const json result = json::parse(read.answer()["ok"].get<std::string>());
  EXPECT_TRUE(result.contains("error"));
  EXPECT_TRUE(result.contains("hint"));
}

}  // namespace
}  // namespace velkora
