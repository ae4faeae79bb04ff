/*
 * Pins down how path text is taken apart and put together: the last component of a path, the
 * extension of a name, and a directory joined with a name. The two splitting tests run tables in
 * which nullopt means there is no such part.
 */
#include "common/path_names.h"

#include <gtest/gtest.h>

namespace velkora {
namespace {

TEST(PathNames, FileNameOfAPath) {
  struct Case {
    const char* path;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"/media/2024-05-14", "2024-05-14"},
      {"/media/2024-05-14/", "2024-05-14"},
      {"/media/2024-05-14//", "2024-05-14"},
      {"/media/2024-05-14/.", "2024-05-14"},
      {"/media/2024-05-14/./", "2024-05-14"},
      {"relative", "relative"},
      {"/media/..", std::nullopt},
      {"..", std::nullopt},
      {"/", std::nullopt},
      {"/.", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"/a/.hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_file_name(c.path), c.name);
  }
}

TEST(PathNames, ExtensionsAndTheirMatch) {
  struct Case {
    const char* name;
    std::optional<std::string_view> extension;
    bool video;  // one of mp4, mov
  };
  // The extension follows the last dot, but a dot that starts the name does not count: ".mp4" has
  // none, while "..mp4" has "mp4". "trailing." has an empty extension, which is not the same as
  // nullopt.
  const Case cases[] = {
      {"A001.MP4", "MP4", true},        {"clip.Mov", "Mov", true},
      {"clip.mov.part", "part", false}, {".mp4", std::nullopt, false},
      {".hidden.mp4", "mp4", true},     {"..mp4", "mp4", true},
      {"noext", std::nullopt, false},   {"trailing.", "", false},
      {"..", std::nullopt, false},      {"clip.m\xff", "m\xff", false},
      {"clip.mp4 ", "mp4 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_extension(c.name), c.extension);
    EXPECT_EQ(has_extension_in(c.name, {"mp4", "mov"}), c.video);
  }
}

TEST(PathNames, JoinAddsOneSeparator) {
  EXPECT_EQ(join_path("/media", "a.mp4"), "/media/a.mp4");
  EXPECT_EQ(join_path("/media/", "a.mp4"), "/media/a.mp4");
  // An empty directory adds no separator, or a relative name would become a path from the root.
  EXPECT_EQ(join_path("", "a.mp4"), "a.mp4");
  EXPECT_EQ(join_path("/", "a.mp4"), "/a.mp4");
}

}  // namespace
}  // namespace velkora
