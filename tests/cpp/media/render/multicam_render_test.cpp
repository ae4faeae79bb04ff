#include "media/render/multicam_render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process.h"
#include "media/probe/timecode.h"
#include "media/render/filter_escape.h"
#include "media/render/multicam_grid.h"
#include "media/tools/media_input.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::MediaFixture;
using ::testing::Not;
using testing::StandInTools;
using testing::TempDir;

using Strings = std::vector<std::string>;

const RenderVideoEncoder kX264{"libx264", false};
const std::string kFont = "/fonts/Mono.ttf";

McPaneSegment clip(std::string url, double start, double duration) {
  return {std::move(url), start, duration};
}
// An empty URL is what marks a segment as a gap. It becomes a black source plus matching silence
// in the argument list, so its start time has no effect on the expected inputs.
McPaneSegment gap(double duration) {
  return {"", 0, duration};
}

// The duration is set independently of the segments, so a test can make it shorter or longer than
// the panes add up to. Fields left alone here keep the request's defaults, which several tests
// rely on.
MulticamRenderRequest request_of(std::vector<McPaneInput> panes, double duration = 12.5) {
  MulticamRenderRequest r;
  r.panes = std::move(panes);
  r.output_path = "/out/grid.mov";
  r.duration_sec = duration;
  return r;
}

// Takes one channel count per pane. The resize fills missing entries with 2, so tests that don't
// care about audio layout get stereo, and it also drops entries beyond the number of panes.
Strings args_of(const MulticamRenderRequest& r, std::vector<uint32_t> channels = {}) {
  channels.resize(r.panes.size(), 2);
  return multicam_render_args(r, channels, kX264, kFont);
}

// The argument after the first `option`, or "" when there is none.
std::string value_after(const Strings& args, const std::string& option) {
  const auto it = std::find(args.begin(), args.end(), option);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

std::string graph_of(const MulticamRenderRequest& r) {
  return value_after(args_of(r), "-filter_complex");
}

// Builds the expected fitting chain: shrink or grow the picture inside the box without distorting
// it, centre it on black bars, then force square pixels. Segments of one pane must leave this
// chain with the same size and pixel shape, because concat refuses inputs that differ.
std::string fitted(uint32_t w, uint32_t h) {
  const std::string W = std::to_string(w), H = std::to_string(h);
  return "scale=" + W + ":" + H + ":force_original_aspect_ratio=decrease,pad=" + W + ":" + H +
         ":(ow-iw)/2:(oh-ih)/2:black,setsar=1";
}

// Spells out the whole command once, so the other tests can look at single options. With one
// segment there is no concat, and with one pane there is no xstack; null and anull pass the stream
// through so the labels [grid] and [a_pane_0] exist for -map either way. The -t before -i limits
// the input, the later one limits the output.
TEST(MulticamRenderArgs, OnePaneOneClip) {
  EXPECT_EQ(args_of(request_of({{std::nullopt, {clip("/media/a.mov", 0, 12.5)}}})),
            (Strings{"-y",
                     "-hide_banner",
                     "-ss",
                     "0.000",
                     "-t",
                     "12.500",
                     "-i",
                     "/media/a.mov",
                     "-filter_complex",
                     "[0:v]setpts=PTS-STARTPTS,fps=25.000," + fitted(1280, 720) +
                         "[v0];[v0]null[grid];[0:a:0]asetpts=PTS-STARTPTS,aresample=48000[aseg_0_"
                         "0];[aseg_0_0]anull[a_pane_0]",
                     "-map",
                     "[grid]",
                     "-map",
                     "[a_pane_0]",
                     "-t",
                     "12.500",
                     "-c:v",
                     "libx264",
                     "-b:v",
                     "10000k",
                     "-maxrate",
                     "10000k",
                     "-bufsize",
                     "20000k",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac",
                     "-profile:a",
                     "aac_low",
                     "-b:a",
                     "192k",
                     "-ar",
                     "48000",
                     "-timecode",
                     "00:00:00:00",
                     "-f",
                     "mov",
                     "-movflags",
                     "+faststart",
                     "-map_metadata",
                     "-1",
                     "-metadata",
                     "encoder=",
                     "-metadata",
                     "encoding_tool=",
                     "-metadata",
                     "handler_name=",
                     "-metadata:s:v:0",
                     "handler_name=",
                     "-metadata:s:a:0",
                     "title=Cam 1",
                     "-metadata:s:a:0",
                     "handler_name=",
                     "-metadata:s:a:0",
                     "language=eng",
                     "/out/grid.mov"}));
}

TEST(MulticamRenderArgs, PanesWithGapsAndRemoteClips) {
  // Three panes cover the mixes that change the graph: a gap between two remote clips, a local
  // clip followed by a gap, and a gap alone. The start of -3 must come out as -ss 0.000, and
  // -tls_verify is expected for the https clip but not for the http one.
  const MulticamRenderRequest r = request_of(
      {{std::nullopt,
        {clip("http://h/a.mp4", 1.25, 2), gap(0.5), clip("https://h/b.mp4?sig=1", -3, 1)}},
       {"", {clip("/c.mov", 0, 3.5), gap(0.25)}},
       {"Cam C", {gap(4)}}},
      4);
  // The channel counts 1, 6 and 2 choose the layout of each pane's silence: mono, 6c and stereo. A
  // filler has to match its pane's clips so that the audio join gets equal layouts.
  const Strings args = args_of(r, {1, 6, 2});

  // Input order matters because the graph refers to inputs by number. Segments come first, pane by
  // pane, as 0 to 5, and the silent fillers follow as 6 to 8. A gap therefore owns two inputs:
  // pane 0's gap takes its picture from 1 and its sound from 6.
  const auto end_of_inputs = std::find(args.begin(), args.end(), "-filter_complex");
  EXPECT_EQ(
      Strings(args.begin(), end_of_inputs),
      (Strings{"-y", "-hide_banner",
               // pane 0: inputs 0, 1, 2
               "-ss", "1.250", "-t", "2.000", "-i", "http://h/a.mp4",                      //
               "-f", "lavfi", "-t", "0.500", "-i", "color=c=black:s=640x720:r=25.000000",  //
               "-ss", "0.000", "-t", "1.000", "-tls_verify", "1", "-i", "https://h/b.mp4?sig=1",
               // pane 1: inputs 3, 4
               "-ss", "0.000", "-t", "3.500", "-i", "/c.mov",  //
               "-f", "lavfi", "-t", "0.250", "-i", "color=c=black:s=640x360:r=25.000000",
               // pane 2: input 5
               "-f", "lavfi", "-t", "4.000", "-i", "color=c=black:s=640x360:r=25.000000",
               // silent gaps, in the layout of their pane: inputs 6, 7, 8
               "-f", "lavfi", "-t", "0.500", "-i",
               "anullsrc=channel_layout=mono:sample_rate=48000",  //
               "-f", "lavfi", "-t", "0.250", "-i", "anullsrc=channel_layout=6c:sample_rate=48000",
               "-f", "lavfi", "-t", "4.000", "-i",
               "anullsrc=channel_layout=stereo:sample_rate=48000"}));

  // Three panes split 1280x720 into a left half of full height and a right column of two 640x360
  // cells. That gives the xstack positions 0_0, 640_0 and 640_360.
  const std::string tall = fitted(640, 720);  // pane 0
  const std::string half = fitted(640, 360);  // panes 1 and 2
  const std::string chain = "setpts=PTS-STARTPTS,fps=25.000,";
  const std::string audio = "asetpts=PTS-STARTPTS,aresample=48000";
  EXPECT_EQ(value_after(args, "-filter_complex"),
            // every segment is fitted to its pane before the join
            "[0:v]" + chain + tall + "[vseg0_0];[1:v]" + chain + tall + "[vseg0_1];[2:v]" + chain +
                tall +
                "[vseg0_2];[vseg0_0][vseg0_1][vseg0_2]concat=n=3:v=1:a=0[paneraw0];"
                "[paneraw0]null[v0];"
                "[3:v]" +
                chain + half + "[vseg1_0];[4:v]" + chain + half +
                "[vseg1_1];[vseg1_0][vseg1_1]concat=n=2:v=1:a=0[paneraw1];[paneraw1]null[v1];"
                "[5:v]" +
                chain + half +
                "[v2];"
                "[v0][v1][v2]xstack=inputs=3:layout=0_0|640_0|640_360:fill=black[grid];"
                "[0:a:0]" +
                audio + "[aseg_0_0];[6:a]" + audio + "[aseg_0_1];[2:a:0]" + audio +
                "[aseg_0_2];[aseg_0_0][aseg_0_1][aseg_0_2]concat=n=3:v=0:a=1[a_pane_0];"
                "[3:a:0]" +
                audio + "[aseg_1_0];[7:a]" + audio +
                "[aseg_1_1];[aseg_1_0][aseg_1_1]concat=n=2:v=0:a=1[a_pane_1];"
                "[8:a]" +
                audio + "[aseg_2_0];[aseg_2_0]anull[a_pane_2]");

  // The grid is mapped before the pane audio, and the audio follows pane order. The per-stream
  // metadata below counts on this, since s:a:1 names the second mapped audio stream.
  const auto maps = std::find(args.begin(), args.end(), "-map");
  EXPECT_EQ(Strings(maps, maps + 8), (Strings{"-map", "[grid]", "-map", "[a_pane_0]", "-map",
                                              "[a_pane_1]", "-map", "[a_pane_2]"}));
  // An absent label and an empty one differ: the absent one turns into "Cam 1", numbered from 1,
  // while the empty string is kept and yields a bare "title=".
  const auto titles = std::find(args.begin(), args.end(), "-metadata:s:a:0");
  EXPECT_EQ(Strings(titles, args.end()),
            (Strings{"-metadata:s:a:0", "title=Cam 1", "-metadata:s:a:0",
                     "handler_name=", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1",
                     "title=", "-metadata:s:a:1", "handler_name=", "-metadata:s:a:1",
                     "language=eng", "-metadata:s:a:2", "title=Cam C", "-metadata:s:a:2",
                     "handler_name=", "-metadata:s:a:2", "language=eng", "/out/grid.mov"}));
}

TEST(MulticamRenderArgs, RatesAndBitrates) {
  struct Case {
    std::optional<uint32_t> video;
    std::optional<uint32_t> audio;
    Strings expected;  // -b:v, -maxrate, -bufsize, -b:a
  };
  // Video is capped at 10000 kbps, which is also the default, and the buffer is twice the capped
  // rate: 20000 gives 10000k and 20000k, 2500 gives 2500k and 5000k. Audio has no cap, so 1000000
  // passes through, and 0 is kept for both instead of falling back to the default.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"10000k", "10000k", "20000k", "192k"}},
      {20000, 320, {"10000k", "10000k", "20000k", "320k"}},
      {2500, 0, {"2500k", "2500k", "5000k", "0k"}},
      {0, 1000000, {"0k", "0k", "0k", "1000000k"}},
  };
  for (const Case& c : cases) {
    MulticamRenderRequest r = request_of({{std::nullopt, {clip("/a.mov", 0, 1)}}});
    r.video_bitrate_kbps = c.video;
    r.audio_bitrate_kbps = c.audio;
    const Strings args = args_of(r);
    EXPECT_EQ((Strings{value_after(args, "-b:v"), value_after(args, "-maxrate"),
                       value_after(args, "-bufsize"), value_after(args, "-b:a")}),
              c.expected);
  }

  // The gap is needed here because it adds a color source, which carries the frame rate a second
  // time. Without a requested rate the graph runs at 25 and no -fps_mode is passed.
  MulticamRenderRequest r = request_of({{std::nullopt, {clip("/a.mov", 0, 1), gap(1)}}}, 2);
  Strings args = args_of(r);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-fps_mode"), 0);
  EXPECT_THAT(value_after(args, "-filter_complex"), HasSubstr("fps=25.000,"));

  r.output_fps = 29.97;
  args = args_of(r);
  // The same rate is printed with six decimals in the color source and with three in the fps
  // filter. A single pane fills the frame, hence 1280x720.
  EXPECT_THAT(args, ::testing::Contains("color=c=black:s=1280x720:r=29.970000"));
  EXPECT_THAT(value_after(args, "-filter_complex"), HasSubstr("fps=29.970,"));
  EXPECT_EQ(value_after(args, "-fps_mode"), "passthrough");
  // Options placed before an -i apply to that input, so position counts. Two places back must be
  // the -t of the output, which puts -fps_mode directly behind the output's duration.
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-fps_mode") - 2), "-t");
}

TEST(MulticamRenderArgs, ContainerTimecode) {
  struct Case {
    std::optional<double> start;
    double fps;
    const char* text;
  };
  // The seconds wrap at 86400 and the fraction is turned into frames separately. For 1e12 the
  // remainder is 6400 seconds, which is 01:46:40. For 10.5 at 29.97 the fraction gives 14.985
  // frames, shown as 15. A missing or negative start counts as zero.
  const Case cases[] = {
      {std::nullopt, 25, "00:00:00:00"},
      {3600.5, 25, "01:00:00:13"},    // 12.5 frames round away from zero
      {90000, 25, "01:00:00:00"},     // wraps after a day
      {86399.99, 25, "23:59:59:00"},  // 24.75 frames reach the whole rate: 0, no carry
      {-5, 25, "00:00:00:00"},
      {3723.5, 0, "01:02:03:13"},  // a rate that is not above 0 counts at 25
      {10.5, 29.97, "00:00:10:15"},
      {10.96, 29.97, "00:00:10:00"},  // 28.77 rounds to 29, the whole rate
      {1e12, 24, "01:46:40:00"},
  };
  for (const Case& c : cases) {
    // The message prints -1 for a missing start, because an empty optional must not be
    // dereferenced.
    EXPECT_EQ(multicam_container_timecode(c.start, c.fps), c.text)
        << (c.start ? *c.start : -1) << " at " << c.fps;
  }

  MulticamRenderRequest r = request_of({{std::nullopt, {clip("/a.mov", 0, 1)}}});
  r.container_tc_start_sec = 3600.5;
  EXPECT_EQ(value_after(args_of(r), "-timecode"), "01:00:00:13");
  // The container timecode follows the requested output rate: the half second that was 12.5 frames
  // at 25 is now 25 frames at 50.
  r.output_fps = 50;
  EXPECT_EQ(value_after(args_of(r), "-timecode"), "01:00:00:25");
}

TEST(MulticamRenderArgs, BurnInsLookAndWatermark) {
  // Pane 0 has a label and a single clip, pane 1 has no label and a join, so each change is tested
  // on both shapes of the filter chain. The change is a callable that edits the request before it
  // is returned.
  const auto request = [](auto change) {
    MulticamRenderRequest r = request_of(
        {{"Cam A", {clip("/a.mov", 0, 1)}}, {std::nullopt, {clip("/b.mov", 0, 1), gap(1)}}}, 2);
    change(r);
    return r;
  };
  // Names without a timecode, and nothing without the flag.
  const std::string names = graph_of(request([](auto& r) { r.burn_in_camera_names = true; }));
  // Shows the defaults when just the names are switched on: camera name at top left, timecode
  // corner at top right, rate 25, and false as the last argument to leave the timecode out.
  EXPECT_THAT(names,
              HasSubstr(mc_overlay_drawtext("tl", "tr", kFont, "Cam A", 0, 25, false) + "[v0];"));
  EXPECT_THAT(names, Not(HasSubstr("timecode=")));
  // A start time alone must draw nothing; it needs the burn-in flag beside it.
  EXPECT_THAT(graph_of(request([](auto& r) { r.burn_tc_start_sec = 3600; })),
              Not(HasSubstr("drawtext")));

  // Look, names and the running timecode at the render's rate, after the join of a pane.
  const MulticamRenderRequest all = request([](auto& r) {
    r.burn_in_camera_names = true;
    r.burn_tc_start_sec = 3600;
    r.output_fps = 29.97;
    r.camera_corner = "br";
    r.tc_corner = "br";
    r.burn_in_lut_filter = "contrast(1.4) saturate(1.5) brightness(0.94)";
  });
  // The CSS-like look becomes one eq filter. Contrast and saturation carry over, while brightness
  // changes from a factor around 1 to an offset around 0: 0.94 - 1 = -0.060.
  const std::string look = ",eq=contrast=1.400:saturation=1.500:brightness=-0.060";
  const std::string graph = graph_of(all);
  // Pane 0 has no join, so look and text follow the fitting chain directly. The look comes before
  // the text so that it does not recolour the letters.
  EXPECT_THAT(graph, HasSubstr(fitted(640, 720) + look +
                               mc_overlay_drawtext("br", "br", kFont, "Cam A", 3600, 29.97, true) +
                               "[v0];"));
  // In the joined pane the look and text come after the concat, so they cover clip and gap alike
  // and the timecode runs on across the cut. Having no label, this pane passes nullopt to the
  // overlay; the "Cam N" fallback belongs to the track titles, not to the picture.
  EXPECT_THAT(
      graph,
      HasSubstr("[paneraw1]null" + look +
                mc_overlay_drawtext("br", "br", kFont, std::nullopt, 3600, 29.97, true) + "[v1];"));

  const std::string neutral = graph_of(request([](auto& r) { r.burn_in_lut_filter = "none"; }));
  EXPECT_THAT(neutral, Not(HasSubstr("eq=")));

  // The watermark: owner trimmed and escaped, drawn over the grid.
  const Strings marked =
      args_of(request([](auto& r) { r.watermark_text = "  O'Brien: Films \t"; }));
  // The expected text goes through the same quoting helpers as the production path, so this checks
  // trimming, placement and order, not the escaping rules themselves. The enable expression shows
  // the mark for the first 15 seconds of every 900: at 910 s the remainder is 10 and it is drawn,
  // at 920 s it is 20 and it is not.
  EXPECT_THAT(value_after(marked, "-filter_complex"),
              HasSubstr("[grid];[grid]drawtext=fontfile='" + quoted_filter_value(kFont) +
                        "':text='" + quoted_drawtext_text("Property of O'Brien: Films") +
                        "':x=(w-tw)/2:y=h-th-50:fontsize=34:fontcolor=white@0.4:box=1:"
                        "boxcolor=black@0.15:boxborderw=10:enable='lt(mod(t\\,900)\\,15)'[wm];"));
  // The video map has to move to the watermark's output label, since [grid] is already consumed by
  // the drawtext filter. A blank owner skips the filter, so the map stays on [grid].
  EXPECT_EQ(value_after(marked, "-map"), "[wm]");
  const Strings blank = args_of(request([](auto& r) { r.watermark_text = " \t "; }));
  EXPECT_THAT(value_after(blank, "-filter_complex"), Not(HasSubstr("[wm]")));
  EXPECT_EQ(value_after(blank, "-map"), "[grid]");
}

TEST(MulticamRenderArgs, OnlyHttpUrlsAreOpenedRemotely) {
  // Each URL sits in the second segment, behind an acceptable one, so a check of the first clip
  // alone would not pass. The schemes are ones ffmpeg itself could open, which is why they must be
  // refused while the arguments are built.
  for (const char* url : {"ftp://host/a.mp4", "concat:/a.mp4|/b.mp4", "file:/etc/passwd"}) {
    EXPECT_THROW(args_of(request_of({{std::nullopt, {clip("/ok.mov", 0, 1), clip(url, 0, 1)}}})),
                 UnsafeMediaSource)
        << url;
  }
  // A leading dash would make ffmpeg take the path for an option, so a local path of this form
  // gets the file: prefix.
  EXPECT_THAT(args_of(request_of({{std::nullopt, {clip("-odd.mov", 0, 1)}}})),
              ::testing::Contains("file:-odd.mov"));
}

TEST(MulticamRenderArgs, LayoutNamesAndExpectedLength) {
  EXPECT_EQ(multicam_channel_layout(1), "mono");
  EXPECT_EQ(multicam_channel_layout(2), "stereo");
  EXPECT_EQ(multicam_channel_layout(6), "6c");
  // The expected length is the larger of the requested duration and the longest pane. Here the
  // panes last 2 + 3 = 5 and 4 seconds against a request of 1, giving 5; in the next check the
  // requested 9 beats a pane of 2.
  EXPECT_EQ(
      multicam_expected_output_sec(request_of(
          {{std::nullopt, {clip("/a", 0, 2), gap(3)}}, {std::nullopt, {clip("/b", 0, 4)}}}, 1)),
      5);
  EXPECT_EQ(multicam_expected_output_sec(request_of({{std::nullopt, {clip("/a", 0, 2)}}}, 9)), 9);
}

// --- The command, through the headless harness -------------------------------------------

std::string request_arg(const json& request) {
  // The command takes its request as JSON text inside a JSON object, so the request is serialised
  // twice.
  return to_json_text(json{{"request", to_json_text(request)}});
}

// Stand-ins: ffprobe answers "1" channel, or fails for a source whose name holds "noaudio";
// ffmpeg answers the encoder listing with nothing and otherwise runs `body` with $out set to
// the last argument (the output path).
void add_stand_ins(StandInTools& tools, const std::string& body) {
  // The empty loop leaves the last argument in $src, which is where the command puts the probed
  // source.
  tools.add_script(
      "ffprobe",
      "for src; do :; done\ncase \"$src\" in *noaudio*) echo 'no stream' >&2; exit 1;; "
      "esac\necho 1");
  // The encoder listing has to be answered before the body runs. Otherwise a body that fails or
  // writes to $out would also act on the listing call, whose last argument is not an output path.
  tools.add_script("ffmpeg",
                   "if [ \"$2\" = -encoders ]; then exit 0; fi\nfor out; do :; done\n" + body);
}

// A zero start is left out of the JSON, so most requests also exercise the default for a missing
// sourceStartSec. The label below is omitted in the same way, since null and absent are not
// interchangeable in this request format.
json segment(const std::string& url, double duration, double start = 0) {
  json s = {{"url", url}, {"durationSec", duration}};
  if (start != 0)
    s["sourceStartSec"] = start;
  return s;
}
json pane(std::vector<json> segments, std::optional<std::string> label = std::nullopt) {
  json p = {{"segments", segments}};
  if (label)
    p["label"] = *label;
  return p;
}

json one_clip_request(const fs::path& output) {
  return {{"panes", json::array({pane({segment("/media/a.mov", 2)})})},
          {"outputPath", output.string()},
          {"durationSec", 2}};
}

TEST(MulticamRenderCommand, RefusalsComeBeforeAnyProcessOrEvent) {
  struct Case {
    std::string request;  // "OUT" stands for the output path
    std::string error;    // exact, or a prefix when it ends with "…"
    bool folder_created;
  };
  const std::string out = "\"outputPath\":\"OUT\"";
  const std::string pane = "{\"segments\":[{\"url\":\"/a.mov\",\"durationSec\":1}]}";
  const std::string head = "{\"panes\":[" + pane + "]," + out + ",\"durationSec\":1";
  const std::string parse = "Failed to parse multicam render request: ";
  // The rows also fix the order of the checks. An empty pane list with duration 0 reports the
  // panes, so that check precedes the duration. Pane numbers in messages start at 1. The URL
  // scheme is examined after the output folder is made, which is why the last row alone expects
  // the folder to exist.
  const Case cases[] = {
      {"{}", parse + "missing field `panes`", false},
      {"not json", parse + "…", false},
      {head + "," + out + "}", parse + "duplicate field `outputPath`", false},
      {head + ",\"burnInCameraNames\":null}", parse + "invalid type: null, expected a boolean",
       false},
      {head + ",\"videoBitrateKbps\":-1}", parse + "invalid value: integer `-1`, expected u32",
       false},
      {head + ",\"audioChannels\":[{\"track\":1}]}", parse + "missing field `ch`", false},
      {"{\"panes\":[{\"segments\":[{\"url\":\"/a\",\"sourceStartSec\":null,\"durationSec\":1}]}]," +
           out + ",\"durationSec\":1}",
       parse + "invalid type: null, expected f64", false},
      {"{\"panes\":[]," + out + ",\"durationSec\":1}", "Multicam render needs at least 1 pane",
       false},
      {"{\"panes\":[]," + out + ",\"durationSec\":0}", "Multicam render needs at least 1 pane",
       false},
      {"{\"panes\":[" + pane + "]," + out + ",\"durationSec\":0}",
       "Multicam render duration must be > 0", false},
      {"{\"panes\":[" + pane + "]," + out + ",\"durationSec\":-2}",
       "Multicam render duration must be > 0", false},
      {"{\"panes\":[" + pane + ",{\"segments\":[]}," + pane + "]," + out + ",\"durationSec\":1}",
       "Pane 2 has no segments \u2014 the frontend must supply at least one clip per pane.", false},
      {"{\"panes\":[{\"segments\":[{\"url\":\"ftp://h/a.mov\",\"durationSec\":1}]}]," + out +
           ",\"durationSec\":1}",
       "unsupported URL scheme 'ftp': only http and https sources are accepted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 140));
    TempDir dir;
    StandInTools tools(dir / "tools");
    add_stand_ins(tools, "exit 0");
    const fs::path output = dir / "renders" / "grid.mov";
    std::string request = c.request;
    // Loops because the duplicate-field request carries the placeholder twice.
    for (size_t at; (at = request.find("OUT")) != std::string::npos;)
      request.replace(at, 3, output.string());
    const auto run = testing::invoke_harness(
        "multicam_render", to_json_text(json{{"request", request}}), {tools.env()});
    EXPECT_EQ(run.exit_code, 1);
    const std::string error = run.answer().value("error", "");
    if (c.error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting 3 from the size leaves exactly the
      // prefix.
      EXPECT_THAT(error, ::testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(run.events("multicam-render-progress").empty());
    // No recorded calls means that even the channel probe and the encoder listing were not
    // reached.
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_EQ(fs::exists(output.parent_path()), c.folder_created);
  }
}

TEST(MulticamRenderCommand, OutputFolderThatCannotBeMade) {
  TempDir dir;
  StandInTools tools(dir / "tools");
  add_stand_ins(tools, "exit 0");
  // A regular file in the middle of the path makes creating the folder fail with "Not a directory"
  // whatever the user's permissions, so the test also holds when run as root.
  std::ofstream(dir / "taken") << "a file";
  const fs::path output = dir / "taken" / "sub" / "grid.mov";
  const auto run = testing::invoke_harness("multicam_render", request_arg(one_clip_request(output)),
                                           {tools.env()});
  EXPECT_EQ(run.answer(),
            json({{"error", "Couldn't create output directory " + output.parent_path().string() +
                                ": Not a directory (os error 20)"}}));
  EXPECT_TRUE(tools.calls().empty());
}

// Builds the first progress event of a run. The pane count includes panes that consist of gaps
// alone.
json starting(const fs::path& output, double duration, double expected, size_t panes) {
  return {{"step", "starting"},
          {"durationSec", duration},
          {"expectedOutputSec", expected},
          {"outputPath", output.string()},
          {"panes", panes}};
}

TEST(MulticamRenderCommand, OutcomesOfTheFfmpegRun) {
  std::string three_hundred;
  for (int i = 261; i <= 300; ++i)
    three_hundred += "\nline " + std::to_string(i);
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: success
    std::vector<std::string> messages;
  };
  // The exit status alone does not decide success: after a clean exit the file must also exist and
  // hold at least one byte. In the carriage return case \303\251 is valid UTF-8 for é, while the
  // lone \377 is not and must turn into U+FFFD, so that the message can travel as JSON.
  const Case cases[] = {
      {"writes the file", "printf abc > \"$out\"", "", {}},
      {"empty output", ": > \"$out\"", "ffmpeg produced an empty output file", {}},
      {"no output",
       "exit 0",
       "Output file not readable: No such file or directory (os error 2)",
       {}},
      {"carriage returns end lines, empty lines are skipped",
       "printf 'first\\r\\nframe=1\\rframe=2\\r\\n\\n\\r\\rlast \\303\\251 \\377' >&2; exit 3",
       "ffmpeg exited with status exit status: 3.\n\nLast lines of stderr:\nfirst\nframe=1\n"
       "frame=2\nlast \u00e9 \ufffd",
       {"first", "frame=1", "frame=2", "last \u00e9 \ufffd"}},
      {"killed",
       "kill -9 $$",
       "ffmpeg exited with status signal: 9 (SIGKILL).\n\nLast lines of stderr:\n",
       {}},
      {"the last 40 of 300 lines",
       "i=1; while [ $i -le 300 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 1",
       "ffmpeg exited with status exit status: 1.\n\nLast lines of stderr:" + three_hundred,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StandInTools tools(dir / "tools");
    add_stand_ins(tools, c.script);
    const fs::path output = dir / "out" / "grid.mov";
    const auto run = testing::invoke_harness("multicam_render",
                                             request_arg(one_clip_request(output)), {tools.env()});
    const std::vector<json> events = run.events("multicam-render-progress");
    // Stops the test here, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), starting(output, 2, 2, 1));
    if (c.error.empty()) {
      EXPECT_EQ(run.answer(), json({{"ok", output.string()}}));
      EXPECT_EQ(events.back(), json({{"step", "complete"}, {"bytes", 3}}));
    } else {
      EXPECT_EQ(run.answer(), json({{"error", c.error}}));
    }
    std::vector<std::string> messages;
    for (const json& e : events) {
      if (e["step"] == "encoding")
        messages.push_back(e["message"]);
    }
    // The 40-line limit applies to the error text, not to the events: all 300 lines must arrive as
    // encoding messages. They are checked by count and first entry instead of being listed in the
    // table.
    if (std::string(c.name) == "the last 40 of 300 lines") {
      ASSERT_EQ(messages.size(), 300u);
      EXPECT_EQ(messages.front(), "line 1");
    } else {
      EXPECT_EQ(messages, c.messages);
    }
  }
}

TEST(MulticamRenderCommand, ChannelProbesAndDiagnostics) {
  TempDir dir;
  StandInTools tools(dir / "tools");
  add_stand_ins(tools, "printf x > \"$out\"");
  const fs::path output = dir / "grid.mov";
  // Pane 0 starts with a gap, so the probe has to skip to its first real clip. Pane 1 has nothing
  // to probe, and pane 2 has a source whose probe fails. The unknown key must be ignored, not
  // refused.
  const json request = {
      {"panes", json::array({pane({segment("", 1), segment("/m/a.mov", 1)}), pane({segment("", 2)}),
                             pane({segment("/m/noaudio.mov", 1), segment("", 1)})})},
      {"outputPath", output.string()},
      {"durationSec", 2},
      {"burnInLutFilter", "contrast(1.2)"},
      {"burnInLutName", "Warm"},
      {"someFutureKey", true}};
  const auto run = testing::invoke_harness("multicam_render", request_arg(request), {tools.env()});
  ASSERT_EQ(run.answer(), json({{"ok", output.string()}}));

  const auto probes = tools.calls("ffprobe");
  ASSERT_EQ(probes.size(), 2u);  // the gap-only pane is not probed
  EXPECT_EQ(probes[0].args.back(), "/m/a.mov");
  EXPECT_THAT(probes[0].args, ::testing::Contains("a:0"));
  EXPECT_EQ(probes[1].args.back(), "/m/noaudio.mov");

  const auto ffmpeg = tools.calls("ffmpeg");
  ASSERT_EQ(ffmpeg.size(), 2u);  // the encoder listing and the render
  Strings fillers;
  for (const std::string& a : ffmpeg[1].args) {
    if (a.starts_with("anullsrc="))
      fillers.push_back(a);
  }
  // Pane 0 follows its probed single channel and becomes mono. Both the gap-only pane and the pane
  // whose probe failed fall back to stereo, so a failed probe does not fail the render.
  EXPECT_EQ(fillers, (Strings{"anullsrc=channel_layout=mono:sample_rate=48000",
                              "anullsrc=channel_layout=stereo:sample_rate=48000",
                              "anullsrc=channel_layout=stereo:sample_rate=48000"}));

  Strings diagnostics;
  for (const std::string& line : run.stderr_lines()) {
    if (line.starts_with("[multicam_render] "))
      diagnostics.push_back(line);
  }
  // The comparison is exact and includes the order. The empty encoder listing leads to libx264,
  // and the failed probe adds no line of its own under this prefix.
  EXPECT_EQ(diagnostics, (Strings{"[multicam_render] LUT burn-in active: Warm",
                                  "[multicam_render] using video encoder: libx264"}));
  EXPECT_EQ(run.events("multicam-render-progress").front(), starting(output, 2, 2, 3));
}

TEST(MulticamRenderCommand, NeutralLookWritesNoLookLine) {
  TempDir dir;
  StandInTools tools(dir / "tools");
  add_stand_ins(tools, "printf x > \"$out\"");
  json request = one_clip_request(dir / "grid.mov");
  // The name is still given, so this shows that the filter text decides whether the look counts as
  // active.
  request["burnInLutFilter"] = "none";
  request["burnInLutName"] = "Warm";
  const auto run = testing::invoke_harness("multicam_render", request_arg(request), {tools.env()});
  ASSERT_EQ(run.answer(), json({{"ok", (dir / "grid.mov").string()}}));
  for (const std::string& line : run.stderr_lines())
    EXPECT_THAT(line, Not(HasSubstr("LUT")));
}

// --- Real renders of clips served over HTTP ------------------------------------------------

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The titles of the audio tracks, in track order, read from the tracks' user data.
Strings audio_track_titles(const fs::path& file) {
  const std::string buf = read_file(file);
  const auto moov = find_atom(buf, 0, buf.size(), "moov");
  Strings titles;
  if (!moov)
    return titles;
  // Visits the trak atoms one after another by restarting each search at the end of the last
  // track. An atom header takes 8 bytes, so the loop stops once fewer remain.
  for (size_t at = moov->payload; at + 8 <= moov->end;) {
    const auto trak = find_atom(buf, at, moov->end, "trak");
    if (!trak)
      break;
    const auto hdlr = find_atom(buf, trak->payload, trak->end, "hdlr");
    // The handler type follows 4 bytes of version and flags and 4 reserved bytes, hence the offset
    // of 8. "soun" marks an audio track; video and timecode tracks are passed over.
    if (hdlr && buf.substr(hdlr->payload + 8, 4) == "soun") {
      const auto udta = find_atom(buf, trak->payload, trak->end, "udta");
      const auto name = udta ? find_atom(buf, udta->payload, udta->end, "name") : std::nullopt;
      // A track without a name still adds an entry, so the titles stay aligned with the track
      // order and a missing one shows up in the comparison.
      titles.push_back(name ? buf.substr(name->payload, name->end - name->payload) : "<none>");
    }
    at = trak->end;
  }
  return titles;
}

struct RenderedFile {
  json video;
  std::vector<json> audio;
  std::string timecode;
  double duration = 0;
  std::string format;
};

// Asks the installed ffprobe for the streams and container as JSON. The timecode is read from the
// video stream's tags and stays empty when the tag is absent. The duration arrives as a string and
// has to be converted.
RenderedFile probe_output(const fs::path& file) {
  const CapturedOutput out =
      run_capture({"ffprobe",
                   {"-v", "error", "-show_entries",
                    "stream=codec_type,codec_name,width,height,channels,sample_rate:stream_tags="
                    "language,timecode:format=format_name,duration",
                    "-of", "json", file.string()}});
  EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
  const json info = json::parse(out.stdout_bytes);
  RenderedFile r;
  for (const json& s : info["streams"]) {
    if (s["codec_type"] == "video") {
      r.video = s;
      r.timecode = s["tags"].value("timecode", "");
    } else if (s["codec_type"] == "audio") {
      r.audio.push_back(s);
    }
  }
  r.format = info["format"]["format_name"];
  r.duration = std::stod(info["format"]["duration"].get<std::string>());
  return r;
}

class MulticamRenderReal : public ::testing::Test {
 protected:
  MulticamRenderReal()
      : server_([](httplib::Server& s) {
          s.set_mount_point("/media", testing::media_fixture_dir().string());
        }) {}

  // The server mounts the fixture folder itself, so the file name alone completes the path.
  std::string url(MediaFixture fixture) {
    return server_.url("/media/" + testing::media_fixture(fixture).filename().string());
  }

  // Renders and checks what every render must be: a MOV of H.264 `width`x720 and one titled
  // English AAC stream per pane at 48 kHz.
  RenderedFile render(json request, const Strings& titles, int width = 1280) {
    request["outputPath"] = output_.string();
    const auto run = testing::invoke_harness("multicam_render", request_arg(request));
    EXPECT_EQ(run.answer(), json({{"ok", output_.string()}})) << run.answer().dump();
    // Without a file the probe would add errors that hide the real one, which the check above has
    // already reported with the full answer.
    if (!fs::exists(output_))
      return {};
    const RenderedFile file = probe_output(output_);
    EXPECT_THAT(file.format, HasSubstr("mov"));
    EXPECT_EQ(file.video["codec_name"], "h264");
    EXPECT_EQ(file.video["width"], width);
    EXPECT_EQ(file.video["height"], 720);
    EXPECT_EQ(file.audio.size(), titles.size());
    for (const json& a : file.audio) {
      EXPECT_EQ(a["codec_name"], "aac");
      EXPECT_EQ(a["sample_rate"], "48000");
      EXPECT_EQ(a["tags"]["language"], "eng");
    }
    EXPECT_EQ(audio_track_titles(output_), titles);
    EXPECT_NEAR(file.duration, request["durationSec"].get<double>(), 0.1);
    EXPECT_EQ(run.events("multicam-render-progress").back(),
              json({{"step", "complete"}, {"bytes", fs::file_size(output_)}}));
    return file;
  }

  testing::TestHttpServer server_;
  TempDir dir_;
  // Must stay below dir_: members are initialised in order of declaration, and this path is built
  // from the folder. The renders subfolder does not exist yet, so the command has to create it.
  fs::path output_ = dir_ / "renders" / "grid.mov";
};

TEST_F(MulticamRenderReal, OnePaneJoiningAGapAndAFullHdClip) {
  // The gap of 0.4 and the clip of 0.6 seconds add up to the requested 1.0. The timecode start has
  // half a second, which at the default 25 frames rounds from 12.5 to 13.
  const json request = {
      {"panes", json::array({pane(
                    {segment("", 0.4), segment(url(MediaFixture::FullHdMp4), 0.6, 0.2)}, "Solo")})},
      {"durationSec", 1.0},
      {"containerTcStartSec", 3600.5}};
  const RenderedFile file = render(request, {"Solo"});
  EXPECT_EQ(file.timecode, "01:00:00:13");
  ASSERT_EQ(file.audio.size(), 1u);
  EXPECT_EQ(file.audio[0]["channels"], 2);  // the gap's silence in the clip's layout
}

TEST_F(MulticamRenderReal, TwoPanesWithBurnInsLookAndWatermark) {
  const std::string local = testing::media_fixture(MediaFixture::TimecodeDropFrameMov).string();
  // The label and owner contain the characters that filter graphs treat specially: quote, colon,
  // brackets, comma, semicolon, percent and backslash. The render must succeed with them drawn
  // into the picture, and the label must come back unchanged as the track title. One source is
  // remote and the other a local path.
  const json request = {
      {"panes",
       json::array({pane({segment(url(MediaFixture::LongGopMp4), 1)}, "O'Brien: [A], 100%; \\ cam"),
                    pane({segment(local, 0.5), segment("", 0.5)}, "B")})},
      {"durationSec", 1.0},
      {"outputFps", 29.97},
      {"burnInCameraNames", true},
      {"burnTcStartSec", 3600},
      {"cameraCorner", "bl"},
      {"tcCorner", "bl"},
      {"burnInLutFilter", "contrast(1.3) saturate(1.25) brightness(0.97) hue-rotate(-3deg)"},
      {"burnInLutName", "Warm"},
      {"watermarkText", "O'Brien: Films, 100%"}};
  const RenderedFile file = render(request, {"O'Brien: [A], 100%; \\ cam", "B"});
  // The burned-in timecode starts at one hour, but the container's stays at zero because it has
  // its own setting, which this request leaves out.
  EXPECT_EQ(file.timecode, "00:00:00:00");
  ASSERT_EQ(file.audio.size(), 2u);
  // The audio streams keep the channel counts of their own panes, here stereo and mono; they are
  // not brought to a common layout.
  EXPECT_EQ(file.audio[0]["channels"], 2);
  EXPECT_EQ(file.audio[1]["channels"], 1);
}

TEST_F(MulticamRenderReal, FivePaneGrid) {
  json panes = json::array();
  for (int i = 0; i < 5; ++i) {
    // Each pane starts 0.1 seconds later in the same clip, from 0 to 0.4. The third pane has no
    // label, so its title must fall back to its position, "Cam 3".
    panes.push_back(pane({segment(url(MediaFixture::LongGopMp4), 1, 0.1 * i)},
                         i == 2 ? std::nullopt : std::optional("P" + std::to_string(i + 1))));
  }
  const json request = {{"panes", panes}, {"durationSec", 1.0}, {"burnInCameraNames", true}};
  // The grid is as wide as its three columns of 426 pixels: xstack makes its frame just big
  // enough for the panes.
  render(request, {"P1", "P2", "Cam 3", "P4", "P5"}, 1278);
}

}  // namespace
}  // namespace velkora
