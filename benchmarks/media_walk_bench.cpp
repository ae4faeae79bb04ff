// list_media_files over a generated tree of 100,000 files in 10,000 folders, against
// `find -L DIR -type f ( -iname '*.mp4' -o … )` over the same tree, both with a warm cache.
//   build/benchmarks/media_walk_bench [runs]
// Prints the median time of each and their ratio (target: list_media_files takes at most 1.5
// times find's time).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/number_text.h"
#include "common/process.h"
#include "workspace/media_listings.h"

namespace {

namespace fs = std::filesystem;
using velkora::bench::median_seconds;
using velkora::bench::print;

constexpr int kTopFolders = 100;
constexpr int kFoldersPerTop = 99;  // 100 + 100 * 99 = 10,000 folders
constexpr int kFiles = 100000;

// Two levels of folders; the files spread evenly over all of them, a third of them media in
// mixed letter case, the rest sound, pictures, sidecars and dot files.
void make_tree(const fs::path& root) {
  static constexpr const char* kNames[] = {"A%.mp4", "B%.MOV", "C%.mxf",      "D%.M4v",
                                           "E%.wav", "F%.xml", "G%.mp4.json", ".H%.mp4",
                                           "I%.jpg", "J%.txt", "K%.mov",      "L%.MP4"};
  std::vector<fs::path> folders;
  for (int t = 0; t < kTopFolders; ++t) {
    const fs::path top = root / ("card" + std::to_string(t));
    folders.push_back(top);
    for (int s = 0; s < kFoldersPerTop; ++s)
      folders.push_back(top / ("clip" + std::to_string(s)));
  }
  for (const auto& folder : folders)
    fs::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) {
    std::string name = kNames[i % std::size(kNames)];
    name.replace(name.find('%'), 1, std::to_string(i));
    const fs::path path = folders[static_cast<size_t>(i) % folders.size()] / name;
    std::ofstream{path};
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velkora;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path root = bench::make_temp_folder();
  make_tree(root / "tree");
  const std::string tree = (root / "tree").string();

  const ProcessSpec find{"find",
                         {"-L", tree, "-type", "f", "(", "-iname", "*.mp4", "-o", "-iname", "*.mov",
                          "-o", "-iname", "*.mxf", "-o", "-iname", "*.m4v", ")"}};
  // Warm the cache, and check that both find the same files (find also lists dot files).
  size_t found_by_find = 0;
  for (const char c : run_capture(find).stdout_bytes)
    found_by_find += c == '\n' ? 1 : 0;
  const size_t listed = workspace::list_media_files(tree).size();

  const double find_time = median_seconds(runs, [&] { run_capture(find); });
  const double walk_time = median_seconds(runs, [&] { workspace::list_media_files(tree); });

  print("tree: " + std::to_string(kFiles) + " files in " +
        std::to_string(kTopFolders * (1 + kFoldersPerTop)) + " folders; list_media_files lists " +
        std::to_string(listed) + ", find " + std::to_string(found_by_find) +
        " (find includes dot files)");
  print("find -L:          " + fixed_text(find_time * 1e3, 1) + " ms (median of " +
        std::to_string(runs) + ")");
  print("list_media_files: " + fixed_text(walk_time * 1e3, 1) + " ms (median of " +
        std::to_string(runs) + ")");
  print("ratio: list_media_files takes " + fixed_text(walk_time / find_time, 2) +
        "x find's time (target: at most 1.5x)");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
