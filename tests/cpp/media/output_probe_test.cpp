/*
 * Checks how a content type is chosen for an output file and how one stream object from ffprobe
 * becomes a ProbedVideo. Two table-driven tests pass literal arguments to variant_content_type,
 * first for the plain media type and then for HEVC, where a codecs parameter is added. The last
 * test parses JSON text and hands the object to probed_video_from_stream. No state passes between
 * the tests and no media file is opened.
 */
#include "media/probe/output_probe.h"

#include <gtest/gtest.h>

namespace velkora {
namespace {

TEST(VariantContentType, CodecNameFirstThenExtension) {
  struct Case {
    const char* codec;
    const char* path;
    const char* expected;
  };
  // The codec decides before the extension: h264 gives video/mp4 even in a .mov, and prores gives
  // video/quicktime even in an .mxf. When the codec settles nothing the extension is compared
  // without regard to case, so mpeg4 in .M4V is video/mp4. The uppercase PRORES is not recognised
  // and falls through to .mp4.
  const Case cases[] = {
      {"h264", "/v/out.mov", "video/mp4"},
      {"prores", "/v/out.mxf", "video/quicktime"},
      {"dnxhd", "/v/out.MXF", "application/mxf"},
      {"mpeg4", "/v/out.M4V", "video/mp4"},
      {"mpeg4", "/v/out.Mp4", "video/mp4"},
      {"mjpeg", "/v/out.mov", "video/quicktime"},
      {"vp9", "/v/out.mkv", "application/octet-stream"},
      {"vp9", "/v/out", "application/octet-stream"},
      {"vp9", "/v/.mp4", "application/octet-stream"},          // a leading dot is no extension
      {"vp9", "/v/clip.mp4/out", "application/octet-stream"},  // only the last component counts
      {"", "/v/out.mov", "video/quicktime"},
      {"HEVC", "/v/out.mkv", "application/octet-stream"},  // codec names are case-sensitive
      {"PRORES", "/v/out.mp4", "video/mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        variant_content_type(c.codec, std::nullopt, std::nullopt, std::nullopt, "libx264", c.path),
        c.expected)
        << c.codec << " " << c.path;
  }
  // These two bytes are not valid UTF-8, so the extension cannot be read as text; the generic type
  // is expected, not an exception.
  EXPECT_EQ(variant_content_type("vp9", std::nullopt, std::nullopt, std::nullopt, "libx264",
                                 "/v/out.\xff\xfe"),
            "application/octet-stream");
}

TEST(VariantContentType, HevcCodecsString) {
  struct Case {
    const char* codec;
    std::optional<std::string> profile;
    std::optional<int64_t> level;
    std::optional<std::string> tag;
    const char* encoder;
    const char* codecs;
  };
  // The string is tag, profile number, 6, level and a closing part. "main 10" with level 153, tag
  // hev1 and hevc_videotoolbox gives hev1.2.6.L153.B0. Profiles match without regard to case, and
  // an unknown one such as "main10" without the space counts as 1. A missing tag becomes hvc1 and
  // a missing level 120, while -5 passes through unclamped. The encoder match is case-sensitive,
  // so HEVC_VIDEOTOOLBOX ends in 90.
  const Case cases[] = {
      {"hevc", "Main", std::nullopt, std::nullopt, "libx265", "hvc1.1.6.L120.90"},
      {"hevc", "main 10", 153, "hev1", "hevc_videotoolbox", "hev1.2.6.L153.B0"},
      {"h265", "MAIN 10", 93, "hvc1", "libx265", "hvc1.2.6.L93.90"},
      {"hevc", "Rext", 120, std::nullopt, "libx265", "hvc1.4.6.L120.90"},
      {"hevc", "Main 4:2:2 10", -5, std::nullopt, "libx265", "hvc1.1.6.L-5.90"},
      {"hevc", "main10", std::nullopt, std::nullopt, "libx265", "hvc1.1.6.L120.90"},
      {"hevc", std::nullopt, 60, std::nullopt, "HEVC_VIDEOTOOLBOX", "hvc1.1.6.L60.90"},
  };
  for (const auto& c : cases) {
    // The .mov path would give video/quicktime by extension, so these rows also show that the HEVC
    // codec overrides it.
    EXPECT_EQ(variant_content_type(c.codec, c.profile, c.level, c.tag, c.encoder, "/v/out.mov"),
              std::string("video/mp4; codecs=\"") + c.codecs + "\"")
        << c.codecs;
  }
}

TEST(ProbedVideoFromStream, TakesOnlyValuesOfTheRightType) {
  const ProbedVideo full = probed_video_from_stream(json::parse(R"({
      "codec_name": "h264", "profile": "High", "level": 31, "codec_tag_string": "avc1",
      "pix_fmt": "yuv420p", "width": 1280, "height": 720})"));
  EXPECT_EQ(full, (ProbedVideo{"h264", "High", 31, "avc1", "yuv420p", 1280, 720, false}));

  // A value of the wrong type is dropped without an error. 31.0 is a floating-point number in JSON
  // although it is whole, and 9223372036854775808 is one above the largest signed 64-bit integer.
  const ProbedVideo odd = probed_video_from_stream(json::parse(R"({
      "codec_name": 7, "profile": null, "level": 31.0, "codec_tag_string": ["avc1"],
      "pix_fmt": {}, "width": "1280", "height": 9223372036854775808})"));
  EXPECT_EQ(odd, ProbedVideo{});

  // The bounds of the integer rule: a negative level and the largest signed 64-bit width are kept,
  // but 1e3 parses as floating point and is dropped. An absent codec name is an empty string, not
  // a missing optional.
  const ProbedVideo edges = probed_video_from_stream(
      json::parse(R"({"level": -99, "width": 9223372036854775807, "height": 1e3})"));
  EXPECT_EQ(edges.level, -99);
  EXPECT_EQ(edges.width, INT64_MAX);
  EXPECT_EQ(edges.height, std::nullopt);
  EXPECT_EQ(edges.codec_name, "");
}

}  // namespace
}  // namespace velkora
