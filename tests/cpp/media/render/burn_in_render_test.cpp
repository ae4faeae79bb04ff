// Burn-in clauses run through a real ffmpeg: whatever a label or font path contains, the
// frames must equal those drawn from the same text read from a file with expansion off.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process.h"
#include "media/render/burn_in_font.h"
#include "media/render/filter_escape.h"
#include "media/render/multicam_grid.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;

class BurnInRender : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "burn-in-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a few small frames of a blue picture through each chain, all in one graph (each
  // branch followed by an hflip, which shows that the graph after the chain is intact), and
  // returns the framemd5 lines of each branch.
  static std::vector<std::string> frames(const std::vector<std::string>& chains) {
    std::string graph = "[0:v]split=" + std::to_string(chains.size());
    for (size_t i = 0; i < chains.size(); ++i)
      graph += "[s" + std::to_string(i) + "]";
    std::vector<std::string> args = {"-v",    "error", "-f",
                                     "lavfi", "-i",    "color=c=blue:s=640x120:r=5:d=0.6"};
    for (size_t i = 0; i < chains.size(); ++i) {
      const std::string n = std::to_string(i);
      graph += ";[s" + n + "]null" + chains[i] + ",hflip[v" + n + "]";
      args.insert(args.end(), {"-map", "[v" + n + "]"});
    }
    args.insert(args.begin() + 6, {"-filter_complex", graph});
    args.insert(args.end(), {"-f", "framemd5", "-"});
    const CapturedOutput out = run_capture({"ffmpeg", args});
    EXPECT_TRUE(out.status.success()) << graph << "\n" << out.stderr_bytes;

    std::vector<std::string> per_stream(chains.size());
    std::istringstream lines(out.stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#')
        continue;
      const size_t stream = std::stoul(line.substr(0, line.find(',')));
      if (stream < per_stream.size())
        per_stream[stream] += line + "\n";
    }
    return per_stream;
  }

  // The reference clause: the text read verbatim from a file.
  std::string reference_clause(const std::string& text, const std::string& xy) {
    const fs::path file = dir_ / ("text-" + std::to_string(++files_) + ".txt");
    std::ofstream(file, std::ios::binary) << text;
    return ",drawtext=fontfile=" + burn_in_font_file() + ":textfile=" + file.string() +
           ":expansion=none" + xy +
           ":fontsize=24:fontcolor=white@0.85:box=1:boxcolor=black@0.45:boxborderw=6";
  }

  fs::path dir_;
  int files_ = 0;
};

TEST_F(BurnInRender, LabelsAndFontPathsAreDrawnExactlyAsWritten) {
  const std::vector<std::string> labels = {
      "It's a \\ test: 100% [a,b;c] {x} %{pts}",
      "'",
      "ends with a backslash \\",
      "a'; [in] null [out]; 'b",
      "Caméra Ü — 2",
  };
  const fs::path odd_dir = dir_ / "it's [a,b;c]: 100% {x}";
  fs::create_directories(odd_dir);
  const fs::path odd_font = odd_dir / "mono.ttf";
  fs::create_symlink(burn_in_font_file(), odd_font);

  std::vector<std::string> built = {""};
  std::vector<std::string> reference = {""};
  for (const std::string& label : labels) {
    built.push_back(mc_overlay_drawtext("tl", "tr", burn_in_font_file(), label, 0, 25, false));
    reference.push_back(reference_clause(label, ":x=14:y=14"));
  }
  built.push_back(mc_overlay_drawtext("tl", "tl", odd_font.string(), "Cam A", 3600, 25, true));
  reference.push_back(reference_clause("Cam A", ":x=14:y=54") +
                      ",drawtext=fontfile=" + burn_in_font_file() +
                      ":timecode='01\\:00\\:00\\:00':timecode_rate=25:x=14:y=14"
                      ":fontsize=24:fontcolor=white@0.85:box=1:boxcolor=black@0.45:boxborderw=6");

  const std::vector<std::string> got = frames(built);
  const std::vector<std::string> expected = frames(reference);
  ASSERT_EQ(got.size(), built.size());
  for (size_t i = 1; i < built.size(); ++i) {
    SCOPED_TRACE(built[i]);
    EXPECT_NE(expected[i], expected[0]);  // the reference does draw something
    EXPECT_EQ(got[i], expected[i]);
  }
}

TEST(FilterEscape, OptionValuesKeepEdgeSpacesAndDropNul) {
  EXPECT_EQ(filter_option_escape(" a b "), "\\ a b\\ ");
  EXPECT_EQ(filter_option_escape(std::string("a\0 ", 3)), "a\\ ");
  EXPECT_EQ(filter_option_escape("x\\y'z:w"), "x\\\\y\\'z\\:w");
  EXPECT_EQ(filter_graph_quote_escape("a'b"), "a'\\''b");
  EXPECT_EQ(drawtext_text_escape("5% \\n"), "5\\% \\\\n");
}

}  // namespace
}  // namespace velkora
