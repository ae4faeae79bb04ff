/*
 * Requests are turned into ffmpeg argument lists here, and the lists are compared as text. A
 * request is read from JSON or made by request_for; build then resolves its panes into segments,
 * fills in channel counts and asks for the arguments. Small readers pull the filter graph, the
 * maps or the inputs back out of the result. The sections follow the same path: reading the
 * request, rounding times to frames, then whole argument lists. Inputs are numbered by their
 * position, so the order of clips, silent fillers, canvas and external sound is part of what the
 * expected graphs fix.
 */
#include "media/render/multicam_local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "media/render/burn_in_font.h"
#include "media/tools/media_input.h"

namespace velkora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;
using Panes = std::vector<std::vector<McLocalSegment>>;

// The flag marks a hardware encoder; when it is true the argument list gains "-allow_sw 1", as the
// output option test shows.
const RenderVideoEncoder kX264{"libx264", false};

// A pane fitted into the whole canvas, and into half of it.
constexpr const char* kFitFull =
    "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:black,"
    "setsar=1";

// A missing length is not the same as "to the end of the file": such a clip takes up no time on
// the pane's timeline.
McLocalSegment clip(std::string path, std::optional<double> start, std::optional<double> length) {
  return {std::move(path), start, length};
}
// The empty path is what makes a segment a gap, so the source start has no use here.
McLocalSegment gap(std::optional<double> length) {
  return {"", std::nullopt, length};
}

// Labels count from "Cam 0", which the burn-in test relies on for its second pane. The inline
// path, start and duration stay empty, so the segments are the pane's only source. Without a rate
// the request falls back to 25 fps.
McLocalRenderRequest request_for(const Panes& panes, std::optional<double> fps = std::nullopt) {
  McLocalRenderRequest r;
  for (size_t p = 0; p < panes.size(); ++p)
    r.panes.push_back({"Cam " + std::to_string(p), panes[p], {}, {}, {}});
  r.output_path = "/out/grid.mp4";
  r.output_fps = fps;
  return r;
}

Strings build(const McLocalRenderRequest& r, std::vector<uint32_t> channels = {}) {
  Panes panes;
  for (const McLocalPaneInput& pane : r.panes)
    panes.push_back(resolved_segments(pane));
  // Panes without a given channel count become stereo. The resize also drops surplus entries, so
  // the list has one count for each pane.
  channels.resize(panes.size(), 2);
  return build_multicam_local_args(r, panes, channels, kX264);
}

std::string value_after(const Strings& args, const std::string& option) {
  const auto it = std::find(args.begin(), args.end(), option);
  return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
}

std::string graph_of(const Strings& args) {
  return value_after(args, "-filter_complex");
}

// The order is kept because it decides the order of the streams in the output file.
Strings maps_of(const Strings& args) {
  Strings maps;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-map")
      maps.push_back(args[i + 1]);
  }
  return maps;
}

// The texts of every "-i" input, in order.
Strings inputs_of(const Strings& args) {
  // The position of a text in this list is the number that the graph uses for that input, as in
  // [3:v] for the fourth one.
  Strings inputs;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i")
      inputs.push_back(args[i + 1]);
  }
  return inputs;
}

// --- The request --------------------------------------------------------------------------

TEST(McLocalRequest, DefaultsObjectAndArrayForms) {
  // The unknown member "extra" is skipped and not refused. The pane has only an inline path, so
  // its segment list stays empty until resolved_segments turns the path into one.
  const auto minimal = read_json_text<McLocalRenderRequest>(
      R"({"panes":[{"label":"A","path":"/a.mov"}],"outputPath":"/o.mp4","extra":1})");
  EXPECT_EQ(minimal.output_fps, std::nullopt);
  EXPECT_EQ(multicam_local_fps(minimal), 25.0);
  EXPECT_FALSE(minimal.burn_in_camera_names);
  EXPECT_TRUE(minimal.panes[0].segments.empty());

  // Null counts as absent for the optional members.
  const auto nulls = read_json_text<McLocalRenderRequest>(
      R"({"panes":[],"outputPath":"/o","outputFps":null,"videoBitrateKbps":null,"jobId":null})");
  EXPECT_EQ(multicam_local_fps(nulls), 25.0);
  EXPECT_EQ(nulls.job_id, std::nullopt);

  // In the array form the position alone gives a value its meaning, at the request, pane and
  // segment level alike. Adding or moving a member therefore changes how such a request is read.
  // The checks reach up to the last position, so a shift by one place would show.
  const auto array = read_json_text<McLocalRenderRequest>(
      R"([[["A",[["/a.mov",1.5,2],["",null,0.5]],null,null,null]],"/o.mov",23.976,true,)"
      R"(5000,256,"h264_videotoolbox","multi-track",1,"/ext.wav","job-1",3600,7200.5,"bl","br"])");
  // Stops here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(array.panes.size(), 1u);
  const auto& segments = array.panes[0].segments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].path, "/a.mov");
  EXPECT_EQ(segments[0].source_start_sec, 1.5);
  EXPECT_EQ(segments[1].source_start_sec, std::nullopt);
  EXPECT_EQ(array.output_fps, 23.976);
  EXPECT_TRUE(array.burn_in_camera_names);
  EXPECT_EQ(array.audio_mode, "multi-track");
  EXPECT_EQ(array.external_audio_path, "/ext.wav");
  EXPECT_EQ(array.job_id, "job-1");
  EXPECT_EQ(array.container_tc_start_sec, 7200.5);
  EXPECT_EQ(array.tc_corner, "br");
}

TEST(McLocalRequest, RefusedRequests) {
  // Null counts as absent only for members that are optional values: the boolean and the segment
  // list have defaults when missing but refuse null. 4294967296 is 2^32, one more than a u32 can
  // hold. A repeated member is an error, so neither of the two values silently wins.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"outputPath":"/o"})", "missing field `panes`"},
      {R"({"panes":[{"path":"/a"}],"outputPath":"/o"})", "missing field `label`"},
      {R"({"panes":[{"label":"A","segments":[{"durationSec":1}]}],"outputPath":"/o"})",
       "missing field `path`"},
      {R"({"panes":[],"outputPath":"/o","burnInCameraNames":null})", "expected a boolean"},
      {R"({"panes":[{"label":"A","segments":null}],"outputPath":"/o"})", "expected a sequence"},
      {R"({"panes":[],"outputPath":"/o","videoBitrateKbps":4294967296})", "expected u32"},
      {R"({"panes":[],"outputPath":"/o","audioPaneIndex":-1})", "expected u32"},
      {R"({"panes":[],"outputPath":"/o","outputPath":"/p"})", "duplicate field `outputPath`"},
  };
  for (const auto& [text, error] : cases) {
    try {
      read_json_text<McLocalRenderRequest>(text);
      // Reached only when the read did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "accepted " << text;
    } catch (const JsonReadError& e) {
      EXPECT_THAT(e.what(), HasSubstr(error)) << text;
    }
  }
}

TEST(McLocalRequest, ResolvedSegments) {
  McLocalPaneInput pane{"A", {}, "/a.mov", 2.0, std::nullopt};
  const auto single = resolved_segments(pane);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].path, "/a.mov");
  EXPECT_EQ(single[0].source_start_sec, 2.0);
  EXPECT_EQ(single[0].duration_sec, std::nullopt);

  // A timeline wins over the inline clip.
  pane.segments = {gap(1), clip("/b.mov", 0, 1)};
  EXPECT_EQ(resolved_segments(pane).size(), 2u);
  EXPECT_EQ(resolved_segments(pane)[1].path, "/b.mov");

  // A start and a duration without a path give no segment at all, whereas an empty path gives a
  // gap that keeps its 3 seconds. Code that uses the result must therefore tell an absent path
  // from an empty one.
  EXPECT_TRUE(resolved_segments({"B", {}, std::nullopt, 1.0, 2.0}).empty());
  const auto empty_path = resolved_segments({"C", {}, "", std::nullopt, 3.0});
  ASSERT_EQ(empty_path.size(), 1u);
  EXPECT_TRUE(empty_path[0].path.empty());  // a gap
}

// --- Rates, cuts and timecodes ------------------------------------------------------------

TEST(McLocalNumbers, RateTexts) {
  // Rates near 24, 30 and 60 times 1000/1001 become exact fractions, so 23.976 and 23.98 give the
  // same text. Values very close to a positive whole number lose their fraction. The rest are
  // written with six decimals, including 47.952, zero and negative rates.
  const std::pair<double, const char*> cases[] = {
      {23.976, "24000/1001"},
      {23.98, "24000/1001"},
      {29.97, "30000/1001"},
      {59.94, "60000/1001"},
      {25, "25"},
      {24.0004, "24"},
      {12.5, "12.500000"},
      {47.952, "47.952000"},
      {0.5, "0.500000"},
      {0, "0.000000"},
      {-25, "-25.000000"},
  };
  for (const auto& [fps, text] : cases)
    EXPECT_EQ(fps_to_rational(fps), text) << fps;
}

TEST(McLocalNumbers, FrameTimesFollowTheOutputRate) {
  struct Case {
    double fps;
    int64_t frame;
    double seconds;
  };
  // Times follow the exact fraction, not the number as typed: frame 240 at 23.976 is 240 * 1001 /
  // 24000 = 10.01 s, while 240 / 23.976 would give 10.01001 s.
  const Case cases[] = {
      {25, 250, 10.0},
      {23.976, 240, 240 * 1001.0 / 24000},
      {29.97, 30, 30 * 1001.0 / 30000},
      {12.5, 25, 2.0},
      {0, 0, 0.0},
  };
  for (const Case& c : cases) {
    const OutputFrameRate rate = OutputFrameRate::of(c.fps);
    EXPECT_DOUBLE_EQ(rate.seconds(c.frame), c.seconds) << c.fps;
    // A rate of zero has no frame length, so half a frame must be 0 there and not the result of a
    // division by zero.
    EXPECT_DOUBLE_EQ(rate.half_frame() * 2, c.fps > 0 ? rate.seconds(1) : 0.0) << c.fps;
  }
  EXPECT_EQ(OutputFrameRate::of(23.976).half_frame(), 1001.0 / 48000);
}

TEST(McLocalNumbers, AudioCuts) {
  struct Case {
    double fps;
    std::optional<double> start, duration;
    const char* clause;
  };
  // Start and duration are rounded to whole frames separately: 2.02 s at 25 fps is 50.5 frames,
  // which rounds to 51, or 2.04 s. A part that rounds to zero frames or is negative is left out.
  // Frames are turned back into seconds with the rate as typed, so 2 s at 23.976 becomes 48 /
  // 23.976 = 2.002002002. A zero rate gives no clause.
  const Case cases[] = {
      {25, std::nullopt, 5, "atrim=duration=5.000000000,"},
      {25, std::nullopt, 0.01, ""},
      {25, 2.02, 3, "atrim=start=2.040000000:duration=3.000000000,"},
      {25, 12.3, 8, "atrim=start=12.320000000:duration=8.000000000,"},
      {25, -1, std::nullopt, ""},
      {25, 1, std::nullopt, "atrim=start=1.000000000,"},
      {23.976, std::nullopt, 2, "atrim=duration=2.002002002,"},
      {0, 1, 2, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(atrim_clause(c.fps, c.start, c.duration), c.clause) << c.fps << " " << c.clause;
}

TEST(McLocalNumbers, ContainerTimecode) {
  struct Case {
    std::optional<double> start;
    double fps;
    const char* text;
  };
  // Half a second at 25 fps is 12.5 frames and rounds up to 13. Hours wrap after a day, so 90000 s
  // reads 01:00:00:00. A rate of zero counts as 25: the 0.2 s of 45296.2 become frame 5. Absent
  // and negative starts give zero.
  const Case cases[] = {
      {std::nullopt, 25, "00:00:00:00"}, {3600.5, 25, "01:00:00:13"}, {90000, 25, "01:00:00:00"},
      {3600.99, 23.976, "01:00:00:00"},  {-5, 25, "00:00:00:00"},     {45296.2, 0, "12:34:56:05"},
      {1e12, 25, "01:46:40:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multicam_local_container_timecode(c.start, c.fps), c.text)
        << c.start.value_or(-1) << " @ " << c.fps;
  }
}

TEST(McLocalNumbers, ExpectedMicroseconds) {
  // The longest pane decides: 5 + 2.5 + 5 = 12.5 s against 3 s. The lengths of a pane are summed
  // before the limit at zero applies, so -4 + 1 gives 0 and not 1 s. Fractions of a microsecond
  // are cut off, so 1.5 becomes 1.
  EXPECT_EQ(multicam_local_expected_us({{clip("/a", 0, 5), gap(2.5), clip("/a", 0, 5)},
                                        {clip("/b", 0, 3), gap(std::nullopt)}}),
            12'500'000u);
  EXPECT_EQ(multicam_local_expected_us({{clip("/a", 0, -4), gap(1)}}), 0u);
  EXPECT_EQ(multicam_local_expected_us({{clip("/a", 0, 0.0000015)}}), 1u);
}

// --- Argument lists -----------------------------------------------------------------------

TEST(McLocalArgs, OneClipAt25Fps) {
  const Strings args = build(request_for({{clip("/media/a.mov", 10, 5)}}, 25));
  // Five seconds at 25 fps are 125 frames, and both canvas and clip are trimmed to that count. The
  // overlay window is moved back by half a frame, 0.02 s, so that its edges fall between frames:
  // frame 124 at 4.96 s is inside and frame 125 at 5.00 s is outside. The seek to 10 s is done on
  // the input, so the sound needs only a duration here.
  const std::string graph =
      std::string("[1:v]trim=end_frame=125,setpts=PTS-STARTPTS,fps=25,split=1[canvas_raw_0];") +
      "[canvas_raw_0]" + kFitFull + "[p0_base];" +
      "[0:v]setpts=PTS-STARTPTS,fps=25,trim=start_frame=0:end_frame=125," + kFitFull +
      ",setpts=PTS+0.000000000/TB[p0_c0];" +
      "[p0_base][p0_c0]overlay=eof_action=pass:enable='between(t\\,-0.020000000\\,4.980000000)'"
      "[p0_pre];" +
      "[p0_pre]null[v0];[v0]null[grid]" +
      ";[0:a:0]atrim=duration=5.000000000,asetpts=PTS-STARTPTS,aresample=48000[a_main]";
  // The whole list is compared because ffmpeg applies options by position: "-ss" and "-t" belong
  // to the input that follows them. The canvas source runs 24 frames longer than needed, (125 +
  // 24) / 25 = 5.96 s, and the trim in the graph sets its real end.
  EXPECT_EQ(args, (Strings{"-y",
                           "-hide_banner",
                           "-stats",
                           "-progress",
                           "pipe:1",
                           "-ss",
                           "10.000000000",
                           "-thread_queue_size",
                           "1024",
                           "-i",
                           "/media/a.mov",
                           "-f",
                           "lavfi",
                           "-t",
                           "5.960",
                           "-i",
                           "color=c=black:s=1280x720:r=25",
                           "-filter_complex",
                           graph,
                           "-map",
                           "[grid]",
                           "-map",
                           "[a_main]",
                           "-fps_mode",
                           "passthrough",
                           "-c:v",
                           "libx264",
                           "-b:v",
                           "3000k",
                           "-maxrate",
                           "3000k",
                           "-bufsize",
                           "6000k",
                           "-pix_fmt",
                           "yuv420p",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "192k",
                           "-ar",
                           "48000",
                           "-timecode",
                           "00:00:00:00",
                           "-movflags",
                           "+faststart",
                           "/out/grid.mp4"}));
}

// Clip (5 s), gap (2 s), clip (3 s): the second clip starts where its timecode says, at every
// rate; at 23.976 fps the frame times are those of 1001/24000 s frames.
TEST(McLocalArgs, ClipGapClipAtBothRates) {
  struct Case {
    double fps;
    const char* rate;
    Strings inputs;  // "-ss"/"-t" values and sources, in order
    const char* canvas_trim;
    const char* first_chain;
    const char* second_chain;
    const char* audio;
  };
  // Clips are opened first, then silent fillers, then the canvas, so the gap's sound is input 2
  // although it plays between inputs 0 and 1. At 23.976 fps the segments are 120, 48 and 72 frames
  // long. The second clip starts at frame 168, which is 168 * 1001 / 24000 = 7.007 s. Seeks and
  // sound lengths divide by the typed rate instead: 20 s is 479.52 frames, rounded to 480, and 480
  // / 23.976 = 20.02002002.
  const Case cases[] = {
      {25,
       "25",
       {"-ss", "1.000000000", "/a.mov", "-ss", "20.000000000", "/b.mov", "-t", "2.000000000",
        "anullsrc=channel_layout=stereo:sample_rate=48000", "-t", "10.960",
        "color=c=black:s=1280x720:r=25"},
       "[3:v]trim=end_frame=250,setpts=PTS-STARTPTS,fps=25,split=1[canvas_raw_0];",
       "[0:v]setpts=PTS-STARTPTS,fps=25,trim=start_frame=0:end_frame=125,{fit},"
       "setpts=PTS+0.000000000/TB[p0_c0];"
       "[p0_base][p0_c0]overlay=eof_action=pass:enable='between(t\\,-0.020000000\\,4.980000000)'"
       "[p0_after0];",
       "[1:v]setpts=PTS-STARTPTS,fps=25,trim=start_frame=0:end_frame=75,{fit},"
       "setpts=PTS+7.000000000/TB[p0_c1];"
       "[p0_after0][p0_c1]overlay=eof_action=pass:enable='between(t\\,6.980000000\\,9.980000000)'"
       "[p0_pre];",
       ";[0:a:0]atrim=duration=5.000000000,asetpts=PTS-STARTPTS,aresample=48000[a_p0_s0]"
       ";[2:a:0]asetpts=PTS-STARTPTS,aresample=48000[a_p0_s1]"
       ";[1:a:0]atrim=duration=3.000000000,asetpts=PTS-STARTPTS,aresample=48000[a_p0_s2]"
       ";[a_p0_s0][a_p0_s1][a_p0_s2]concat=n=3:v=0:a=1[a_main]"},
      {23.976,
       "24000/1001",
       {"-ss", "1.001001001", "/a.mov", "-ss", "20.020020020", "/b.mov", "-t", "2.002002002",
        "anullsrc=channel_layout=stereo:sample_rate=48000", "-t", "11.011",
        "color=c=black:s=1280x720:r=24000/1001"},
       "[3:v]trim=end_frame=240,setpts=PTS-STARTPTS,fps=24000/1001,split=1[canvas_raw_0];",
       "[0:v]setpts=PTS-STARTPTS,fps=24000/1001,trim=start_frame=0:end_frame=120,{fit},"
       "setpts=PTS+0.000000000/TB[p0_c0];"
       "[p0_base][p0_c0]overlay=eof_action=pass:enable='between(t\\,-0.020854167\\,4.984145833)'"
       "[p0_after0];",
       "[1:v]setpts=PTS-STARTPTS,fps=24000/1001,trim=start_frame=0:end_frame=72,{fit},"
       "setpts=PTS+7.007000000/TB[p0_c1];"
       "[p0_after0][p0_c1]overlay=eof_action=pass:enable='between(t\\,6.986145833\\,9.989145833)'"
       "[p0_pre];",
       ";[0:a:0]atrim=duration=5.005005005,asetpts=PTS-STARTPTS,aresample=48000[a_p0_s0]"
       ";[2:a:0]asetpts=PTS-STARTPTS,aresample=48000[a_p0_s1]"
       ";[1:a:0]atrim=duration=3.003003003,asetpts=PTS-STARTPTS,aresample=48000[a_p0_s2]"
       ";[a_p0_s0][a_p0_s1][a_p0_s2]concat=n=3:v=0:a=1[a_main]"},
  };
  // Puts the shared scale and pad chain in place of the marker. The text must contain the marker,
  // because replace throws when find returns npos.
  const auto with_fit = [](std::string text) {
    const std::string marker = "{fit}";
    text.replace(text.find(marker), marker.size(), kFitFull);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const Strings args =
        build(request_for({{clip("/a.mov", 1, 5), gap(2), clip("/b.mov", 20, 3)}}, c.fps));
    Strings inputs;
    // Gathers seeks, limits and sources in one pass to keep their relative order, which shows that
    // each value stands before its own input.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-ss" || args[i] == "-t")
        inputs.insert(inputs.end(), {args[i], args[i + 1]});
      if (args[i] == "-i")
        inputs.push_back(args[i + 1]);
    }
    EXPECT_EQ(inputs, c.inputs);
    // The graph is compared as a whole, so that an extra or missing chain between the expected
    // parts fails too.
    EXPECT_EQ(graph_of(args), std::string(c.canvas_trim) + "[canvas_raw_0]" + kFitFull +
                                  "[p0_base];" + with_fit(c.first_chain) +
                                  with_fit(c.second_chain) + "[p0_pre]null[v0];[v0]null[grid]" +
                                  c.audio);
  }
}

TEST(McLocalArgs, ClipPositionsOnTheTimeline) {
  struct Case {
    double fps;
    double at_sec;  // where the clip starts on the pane's timeline
    const char* setpts;
  };
  // The start is rounded to a frame and turned back into seconds with the exact rate: 60 s at
  // 29.97 is 1798.2 frames, so frame 1798, at 1798 * 1001 / 30000 = 59.993266667 s.
  const Case cases[] = {
      {25, 10, "setpts=PTS+10.000000000/TB"},  // frame 250, not 10.427 s
      {23.976, 10.01, "setpts=PTS+10.010000000/TB"},
      {29.97, 60, "setpts=PTS+59.993266667/TB"},  // frame 1798 of 1001/30000 s
      {50, 1.5, "setpts=PTS+1.500000000/TB"},
  };
  for (const Case& c : cases) {
    const Strings args = build(request_for({{gap(c.at_sec), clip("/a.mov", 0, 1)}}, c.fps));
    // The clip is still numbered c0 although a gap comes before it: video labels count clips,
    // while the sound labels count segments of both kinds.
    EXPECT_THAT(graph_of(args), HasSubstr(std::string(c.setpts) + "[p0_c0]")) << c.fps;
  }
  // The source start is a whole number of frames at the requested rate.
  EXPECT_EQ(value_after(build(request_for({{clip("/a.mov", 10.01, 1)}}, 23.976)), "-ss"),
            "10.010010010");
}

TEST(McLocalArgs, PaneForms) {
  // A pane of one gap (an inline clip with an empty path) is black and silent in stereo.
  McLocalRenderRequest gap_pane = request_for({}, 25);
  gap_pane.panes.push_back({"Gap", {}, "", std::nullopt, 2.0});
  const Strings gap_args = build(gap_pane);
  // A gap opens no video input; its picture is the canvas passing through unchanged. A single
  // segment also needs no concat, so its sound goes straight to [a_main].
  EXPECT_EQ(inputs_of(gap_args), (Strings{"anullsrc=channel_layout=stereo:sample_rate=48000",
                                          "color=c=black:s=1280x720:r=25"}));
  EXPECT_THAT(graph_of(gap_args), HasSubstr("[p0_base]null[p0_pre];[p0_pre]null[v0];[v0]null[grid];"
                                            "[0:a:0]asetpts=PTS-STARTPTS,aresample=48000[a_main]"));

  // A clip without a duration is never shown, does not advance the pane and keeps its sound.
  const std::string zero = graph_of(build(request_for({{clip("/a.mov", 0, std::nullopt)}})));
  // The canvas is cut to zero frames and the clip's own chain has no trim. The window starts and
  // ends at -0.02 s, before the first frame at 0, so the overlay stays off.
  EXPECT_THAT(zero, HasSubstr("trim=end_frame=0,"));
  EXPECT_THAT(zero, HasSubstr("[0:v]setpts=PTS-STARTPTS,fps=25,scale="));
  EXPECT_THAT(zero, HasSubstr("between(t\\,-0.020000000\\,-0.020000000)"));
  EXPECT_THAT(zero, HasSubstr("[0:a:0]asetpts=PTS-STARTPTS"));

  // Channel counts name the silent fillers' layouts.
  const Strings layouts =
      build(request_for({{gap(1)}, {gap(1)}, {gap(1)}, {gap(1)}}), {1, 2, 6, 0});
  // One and two channels have layout names; other counts are written as a number with "c", and a
  // count of 0 is passed on in the same way.
  EXPECT_EQ(inputs_of(layouts), (Strings{"anullsrc=channel_layout=mono:sample_rate=48000",
                                         "anullsrc=channel_layout=stereo:sample_rate=48000",
                                         "anullsrc=channel_layout=6c:sample_rate=48000",
                                         "anullsrc=channel_layout=0c:sample_rate=48000",
                                         "color=c=black:s=640x360:r=25"}));
}

TEST(McLocalArgs, GridOfPanes) {
  // Three panes: the canvas has rectangle 0's size, every base its own rectangle's.
  const std::string three =
      graph_of(build(request_for({{clip("/a", 0, 1)}, {clip("/b", 0, 1)}, {clip("/c", 0, 2)}})));
  // The canvas lasts as long as the longest pane: 2 s at 25 fps are 50 frames. It is input 3
  // because the three clips come before it.
  EXPECT_THAT(three, HasSubstr("[3:v]trim=end_frame=50,"));
  EXPECT_THAT(three, HasSubstr("split=3[canvas_raw_0][canvas_raw_1][canvas_raw_2];"));
  EXPECT_THAT(three, HasSubstr("[canvas_raw_1]scale=640:360:force_original_aspect_ratio="
                               "decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2:black,setsar=1[p1_base]"));
  EXPECT_THAT(three,
              HasSubstr("[v0][v1][v2]xstack=inputs=3:layout=0_0|640_0|640_360:fill=black[grid]"));
  const Strings three_args =
      build(request_for({{clip("/a", 0, 1)}, {clip("/b", 0, 1)}, {clip("/c", 0, 2)}}));
  // One canvas is split for the three panes, so its source has a single size. The panes on the
  // right, 640x360, get their size from the scale and pad of their own base chain.
  EXPECT_EQ(inputs_of(three_args).back(), "color=c=black:s=640x720:r=25");

  // Five panes leave the sixth cell of the 3 × 2 grid empty: it is filled with black.
  const std::string five =
      graph_of(build(request_for({{gap(1)}, {gap(1)}, {gap(1)}, {gap(1)}, {gap(1)}})));
  EXPECT_THAT(five, HasSubstr("xstack=inputs=5:layout=0_0|426_0|852_0|0_360|426_360:fill=black"
                              "[grid]"));
}

TEST(McLocalArgs, BurnIns) {
  McLocalRenderRequest r = request_for({{clip("/a.mov", 0, 1)}, {gap(1)}});
  r.panes[0].label = "Cam A";
  r.burn_tc_start_sec = 3600;
  // The path is put into the expected text unescaped, so these checks hold only while it contains
  // no character that the option or graph level would change.
  const std::string font = burn_in_font_file();

  // Without burnInCameraNames nothing is drawn, not even the timecode.
  const std::string plain = graph_of(build(r));
  EXPECT_THAT(plain, HasSubstr("[p0_pre]null[v0];"));
  EXPECT_THAT(plain, HasSubstr("[p1_pre]null[v1];"));
  EXPECT_THAT(plain, Not(HasSubstr("drawtext")));

  r.burn_in_camera_names = true;
  r.camera_corner = "bl";
  // The name moves to the chosen corner, while the timecode, whose corner is not set here, goes to
  // the top right. The clause joins the pane's label without the leading comma that
  // mc_overlay_drawtext puts before it.
  const std::string drawn = graph_of(build(r));
  EXPECT_THAT(drawn, HasSubstr("[p0_pre]drawtext=fontfile='" + font +
                               "':text='Cam A':x=14:y=h-th-14:fontsize=24:"));
  EXPECT_THAT(drawn, HasSubstr(",drawtext=fontfile='" + font +
                               "':timecode='01\\:00\\:00\\:00':timecode_rate=25:x=w-tw-14:y=14:"));
  EXPECT_THAT(drawn, HasSubstr("[p1_pre]drawtext=fontfile='" + font + "':text='Cam 1'"));

  // Names only: without burnTcStartSec there is no timecode clause.
  r.burn_tc_start_sec.reset();
  EXPECT_THAT(graph_of(build(r)), Not(HasSubstr("timecode=")));
}

TEST(McLocalArgs, AudioModes) {
  // Gives these input numbers: 0 and 1 for the clips, 2 and 3 for the silence of pane 0 and pane
  // 1, 4 for the canvas and 5 for the external sound. The expected graphs below depend on them.
  const Panes two = {{clip("/a.mov", 4, 2), gap(1)}, {gap(0.5), clip("/b.mov", 0, 2)}};
  McLocalRenderRequest r = request_for(two);
  r.panes[0].segments = two[0];
  r.panes[1].segments = two[1];
  r.external_audio_path = "/mix.wav";

  // Single-source (the default): one pane's sound; the external file is opened but unused.
  const Strings single = build(r);
  // Only one sound stream is mapped, so the last input, the external file, does not reach the
  // output.
  EXPECT_EQ(maps_of(single), (Strings{"[grid]", "[a_main]"}));
  EXPECT_EQ(inputs_of(single).back(), "/mix.wav");
  EXPECT_THAT(graph_of(single), HasSubstr("concat=n=2:v=0:a=1[a_main]"));
  EXPECT_THAT(graph_of(single), HasSubstr(";[0:a:0]atrim=duration=2.000000000,"));

  // The pane index is capped at the last pane; other spellings are single-source too.
  r.audio_pane_index = 7;
  // The comparison is case sensitive, so this spelling does not switch on separate tracks. Index 7
  // with two panes becomes 1, and pane 1 begins with a gap, hence the silent input 3 in the graph.
  r.audio_mode = "Multi-Track";
  const std::string capped = graph_of(build(r));
  EXPECT_THAT(capped, HasSubstr(";[3:a:0]asetpts=PTS-STARTPTS,aresample=48000[a_p1_s0]"));
  EXPECT_THAT(capped, HasSubstr("[a_p1_s0][a_p1_s1]concat=n=2:v=0:a=1[a_main]"));

  // Multi-track: one stream per pane and the external file cut like pane 0's first segment.
  r.audio_mode = "multi-track";
  const Strings multi = build(r);
  // The external sound comes last, after the panes in their order.
  EXPECT_EQ(maps_of(multi), (Strings{"[grid]", "[a_pane_0]", "[a_pane_1]", "[a_ext]"}));
  // No seek is put on the external input, so the cut itself must carry both the start of 4 s and
  // the duration of 2 s. For the pane's own clip the input seek has already covered the start.
  EXPECT_THAT(graph_of(multi), HasSubstr(";[5:a:0]atrim=start=4.000000000:duration=2.000000000,"
                                         "asetpts=PTS-STARTPTS,aresample=48000[a_ext]"));
}

TEST(McLocalArgs, OutputOptions) {
  struct Case {
    std::optional<uint32_t> video, audio;
    Strings rates;
  };
  // The video rate is kept between 100 and 20000 kbit/s, and the buffer is twice the resulting
  // rate, so a request for 50 gives 100k and 200k. The audio rate is passed on as given and is 192
  // when absent.
  const Case cases[] = {
      {50, 512, {"100k", "100k", "200k", "512k"}},
      {25000, std::nullopt, {"20000k", "20000k", "40000k", "192k"}},
      {8000, 96, {"8000k", "8000k", "16000k", "96k"}},
  };
  for (const Case& c : cases) {
    McLocalRenderRequest r = request_for({{clip("/a", 0, 1)}});
    r.video_bitrate_kbps = c.video;
    r.audio_bitrate_kbps = c.audio;
    r.video_encoder = "prores_ks";  // read and ignored
    const Strings args = build(r);
    EXPECT_EQ((Strings{value_after(args, "-b:v"), value_after(args, "-maxrate"),
                       value_after(args, "-bufsize"), value_after(args, "-b:a")}),
              c.rates);
    // The encoder comes from the argument passed by build, not from the request's own field.
    EXPECT_EQ(value_after(args, "-c:v"), "libx264");
  }

  // Everything after the graph and the maps, with the hardware encoder's own option.
  McLocalRenderRequest r = request_for({{clip("/a", 0, 1)}});
  r.container_tc_start_sec = 3600.5;
  const Strings args =
      build_multicam_local_args(r, {{clip("/a", 0, 1)}}, {2}, {"h264_videotoolbox", true});
  // The tail has exactly 25 entries. An option added before the output path shifts this window, so
  // the count and the list must be changed together.
  EXPECT_EQ(Strings(args.end() - 25, args.end()),
            (Strings{"-fps_mode",    "passthrough", "-c:v",      "h264_videotoolbox",
                     "-allow_sw",    "1",           "-b:v",      "3000k",
                     "-maxrate",     "3000k",       "-bufsize",  "6000k",
                     "-pix_fmt",     "yuv420p",     "-c:a",      "aac",
                     "-b:a",         "192k",        "-ar",       "48000",
                     "-timecode",    "01:00:00:13", "-movflags", "+faststart",
                     "/out/grid.mp4"}));
}

TEST(McLocalArgs, SourcesThatReadAsUrls) {
  // A path that starts with "-" is opened as a file; a protocol other than http(s) is refused.
  EXPECT_EQ(inputs_of(build(request_for({{clip("-take 1.mov", 0, 1)}})))[0], "file:-take 1.mov");
  EXPECT_THROW(build(request_for({{clip("concat:/a.mov|/b.mov", 0, 1)}})), UnsafeMediaSource);
  McLocalRenderRequest r = request_for({{clip("/a", 0, 1)}});
  r.external_audio_path = "subfile,,start,0,end,10,,:/etc/passwd";
  // The external file is checked even in single-source mode, where its sound is not used, because
  // it is still opened as an input. The clip itself is an ordinary path, so the exception can only
  // come from the external one.
  EXPECT_THROW(build(r), UnsafeMediaSource);
}

}  // namespace
}  // namespace velkora
