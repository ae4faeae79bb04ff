/*
 * Checks the render_edit command at two levels. Pure argument tests compare the ffmpeg input,
 * filter and output arguments built from a request, and harness tests run the whole command and
 * compare its answer, its render-progress events and the processes it started. Most harness tests
 * put a shell script in place of ffmpeg, so exit codes, error output and file contents can be
 * chosen per case. The last test uses the real ffmpeg and ffprobe with a small HTTP server, then
 * inspects the finished MP4 itself.
 */
#include "media/render/render_edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "media/tools/media_input.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::StandInTools;
using ::testing::StartsWith;
using testing::TempDir;

using Strings = std::vector<std::string>;

// Sets only the segments and the output path, so the other request fields keep their defaults and
// the argument tests can pin those defaults.
RenderEditRequest request_of(std::vector<RenderEditSegment> segments,
                             std::string output = "/out/edit.mp4") {
  RenderEditRequest r;
  r.segments = std::move(segments);
  r.output_path = std::move(output);
  return r;
}

TEST(RenderEditArgs, DefaultsInputsAndGraph) {
  // One segment for each form of source: an absolute path goes through unchanged, an https URL
  // gets -tls_verify, and a relative name that starts with a dash gets a file: prefix so ffmpeg
  // cannot take it for an option.
  const RenderEditRequest r = request_of({{"/media/a.mov", 10, 10},
                                          {"https://cdn.example/b.mp4?sig=1", 2.5, 3.75},
                                          {"-odd name.mov", 0, 1}});
  // The order matters: ffmpeg applies -ss, -t and -tls_verify to the next -i, so each group must
  // stand directly before its own source. The first segment has no length (10 to 10) and still
  // asks for 0.001 seconds.
  EXPECT_EQ(render_edit_input_args(r),
            (Strings{"-y",
                     "-hide_banner",
                     "-ss",
                     "10.000",
                     "-t",
                     "0.001",
                     "-i",
                     "/media/a.mov",
                     "-ss",
                     "2.500",
                     "-t",
                     "1.250",
                     "-tls_verify",
                     "1",
                     "-i",
                     "https://cdn.example/b.mp4?sig=1",
                     "-ss",
                     "0.000",
                     "-t",
                     "1.000",
                     "-i",
                     "file:-odd name.mov",
                     "-filter_complex",
                     "[0:v:0][0:a:0][1:v:0][1:a:0][2:v:0][2:a:0]concat=n=3:v=1:a=1[v][a]",
                     "-map",
                     "[v]",
                     "-map",
                     "[a]"}));
  // The bitrates, timecode and sample rate here come from the defaults of the request. With false
  // as the encoder's second value, no -allow_sw appears; the test with h264_videotoolbox below
  // shows the other case.
  EXPECT_EQ(render_edit_output_args(r, {"libx264", false}),
            (Strings{"-c:v", "libx264", "-b:v", "2800k", "-pix_fmt", "yuv420p", "-c:a", "aac",
                     "-b:a", "192k", "-ar", "48000", "-timecode", "01:00:00:00", "-movflags",
                     "+faststart", "/out/edit.mp4"}));
}

TEST(RenderEditArgs, SegmentTiming) {
  struct Case {
    double in, out;
    const char* seek;
    const char* duration;
  };
  // The duration is out minus in, raised to at least 0.001, and both numbers are printed with
  // three decimals. So 10 to 9 gives 0.001 rather than -1, 0.0004 to 0.0006 also gives 0.001, and
  // 3723.125 - 3600.25 gives 122.875. A negative in point is passed on as it is: -1 to 1 seeks to
  // -1.000 and lasts 2.000.
  const Case cases[] = {
      {10, 10, "10.000", "0.001"},
      {10, 9, "10.000", "0.001"},
      {12.5, 13, "12.500", "0.500"},
      {-1, 1, "-1.000", "2.000"},
      {0.0004, 0.0006, "0.000", "0.001"},
      {1.0 / 3, 1, "0.333", "0.667"},
      {3600.25, 3723.125, "3600.250", "122.875"},
  };
  for (const Case& c : cases) {
    const Strings args = render_edit_input_args(request_of({{"/a.mov", c.in, c.out}}));
    // Arguments 0 and 1 are -y and -hide_banner, so the four timing arguments of the first input
    // sit at 2 to 5.
    EXPECT_EQ(Strings(args.begin() + 2, args.begin() + 6),
              (Strings{"-ss", c.seek, "-t", c.duration}))
        << c.in << " " << c.out;
  }
  // A single segment still goes through concat, so the [v] and [a] labels that -map refers to
  // exist for every count.
  EXPECT_EQ(render_edit_filter_graph(1), "[0:v:0][0:a:0]concat=n=1:v=1:a=1[v][a]");
}

TEST(RenderEditArgs, RequestOptionsAndEncoder) {
  RenderEditRequest r = request_of({{"/a.mov", 0, 1}}, "/o.mp4");
  r.timecode = "00:59:50:00";
  // Zero is not replaced by the default: it comes out as 0k.
  r.video_bitrate_kbps = 0;
  r.audio_bitrate_kbps = 320;
  EXPECT_EQ(render_edit_output_args(r, {"h264_videotoolbox", true}),
            (Strings{"-c:v", "h264_videotoolbox", "-allow_sw", "1", "-b:v", "0k", "-pix_fmt",
                     "yuv420p", "-c:a", "aac", "-b:a", "320k", "-ar", "48000", "-timecode",
                     "00:59:50:00", "-movflags", "+faststart", "/o.mp4"}));
}

TEST(RenderEditArgs, OnlyHttpUrlsAreOpenedRemotely) {
  // The refused source stands second, after an acceptable one, so the check has to cover later
  // segments too. The list includes ffmpeg's own concat: and file: protocols, which a caller may
  // not use even though the command adds file: itself for local names.
  for (const char* url : {"ftp://host/a.mp4", "concat:/a.mp4|/b.mp4", "file:/etc/passwd"}) {
    EXPECT_THROW(render_edit_input_args(request_of({{"/ok.mov", 0, 1}, {url, 0, 1}})),
                 UnsafeMediaSource)
        << url;
  }
  // Plain http has no certificate to verify, so the option must be absent there.
  const Strings http = render_edit_input_args(request_of({{"http://127.0.0.1:9/a.mp4", 0, 1}}));
  EXPECT_EQ(std::count(http.begin(), http.end(), "-tls_verify"), 0);
}

// --- The command, through the headless harness -------------------------------------------

std::string request_arg(const json& request) {
  // The request is encoded twice: the command takes a string argument whose content is itself JSON
  // text. That is why the refusal test can send text that is not JSON at all.
  return to_json_text(json{{"request", to_json_text(request)}});
}

// Builds identical one-second segments, since the tests that use it care about the number of
// segments and not their content.
json segments_json(size_t count, const std::string& url) {
  json out = json::array();
  for (size_t i = 0; i < count; ++i)
    out.push_back({{"url", url}, {"inSec", 0}, {"outSec", 1}});
  return out;
}

// A stand-in ffmpeg: answers the encoder listing with nothing, and otherwise runs `body` with
// $out set to the last argument (the output path).
void add_stand_in_ffmpeg(StandInTools& tools, const std::string& body) {
  // The listing is recognised by its second argument, so the body runs for the render alone. The
  // empty loop over the positional arguments leaves $out holding the last one.
  tools.add_script("ffmpeg",
                   "if [ \"$2\" = -encoders ]; then exit 0; fi\nfor out; do :; done\n" + body);
}

TEST(RenderEditCommand, RefusalsComeBeforeAnyFolderEventOrProcess) {
  struct Case {
    std::string request;  // the JSON text of the request
    std::string error;    // exact, or a prefix when it ends with "…"
    bool folder_created;
  };
  const std::string out = "\"outputPath\":\"OUT\"";
  // The cases follow the order of the checks: parsing first, then the segment count (0 and 201 are
  // both refused), then the source URLs. The URL check comes after the output folder has been
  // made, which is why the last case alone expects the folder to exist.
  const Case cases[] = {
      {"{}", "Failed to parse render request: missing field `segments`", false},
      {"{\"segments\":[]}", "Failed to parse render request: missing field `outputPath`", false},
      {"{\"segments\":[{\"url\":\"/a\",\"inSec\":0}]," + out + "}",
       "Failed to parse render request: missing field `outSec`", false},
      {"{\"segments\":[]," + out + ",\"videoBitrateKbps\":-1}",
       "Failed to parse render request: invalid value: integer `-1`, expected u32", false},
      {"{\"segments\":[]," + out + ",\"audioBitrateKbps\":1.5}",
       "Failed to parse render request: invalid type: floating point `1.5`, expected u32", false},
      {"{\"segments\":[]," + out + "," + out + "}",
       "Failed to parse render request: duplicate field `outputPath`", false},
      {"not json", "Failed to parse render request: …", false},
      {"{\"segments\":[]," + out + "}", "No segments to render", false},
      {"{\"segments\":" + to_json_text(segments_json(201, "/a.mov")) + "," + out + "}",
       "This sequence has 201 segments \u2014 too many to render as one MP4 (limit 200). Trim "
       "it down, or export AAF instead.",
       false},
      {"{\"segments\":[{\"url\":\"ftp://h/a.mp4\",\"inSec\":0,\"outSec\":1}]," + out + "}",
       "unsupported URL scheme 'ftp': only http and https sources are accepted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    TempDir dir;
    StandInTools tools(dir / "tools");
    add_stand_in_ffmpeg(tools, "exit 0");
    const fs::path output = dir / "renders" / "edit.mp4";
    std::string request = c.request;
    // Puts the real path in place of the first OUT. The duplicate-field case keeps a second OUT,
    // which does no harm because parsing refuses that request anyway.
    if (const size_t at = request.find("OUT"); at != std::string::npos) {
      request.replace(at, 3, output.string());
    }
    const auto run = testing::invoke_harness(
        "render_edit", to_json_text(json{{"request", request}}), {tools.env()});
    EXPECT_EQ(run.exit_code, 1);
    const std::string error = run.answer().value("error", "");
    // The ellipsis takes three bytes in UTF-8, so dropping three bytes leaves the bare prefix. It
    // is used where the rest of the message is the JSON parser's own wording.
    if (c.error.ends_with("…")) {
      EXPECT_THAT(error, StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(run.events("render-progress").empty());
    // No call at all means that even the encoder listing was not started.
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_EQ(fs::exists(output.parent_path()), c.folder_created);
  }
}

// The expected first event; the count is the number of segments in the request, not a progress
// figure.
json starting(size_t segments) {
  return {{"step", "starting"}, {"segments", segments}};
}
json encoding(const std::string& message) {
  return {{"step", "encoding"}, {"message", message}};
}

TEST(RenderEditCommand, OutcomesOfTheFfmpegRun) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: success
    std::vector<json> events;
  };
  // The case with error lines pins how stderr becomes events. Text is split at \n and a \r just
  // before it is dropped, so "first line\r\n" gives "first line", while the \r inside
  // "frame=1\rframe=2" stays. An empty line still gives an event, and so does the last line, which
  // has no newline. The error answer keeps the stderr text as it came, \r\n included. A killed
  // process that wrote nothing leaves the message ending after the colon.
  const Case cases[] = {
      {"writes the file",
       "printf abc > \"$out\"",
       "",
       {starting(1), json{{"step", "complete"}, {"bytes", 3}}}},
      {"empty output", ": > \"$out\"", "ffmpeg produced an empty output file", {starting(1)}},
      {"no output",
       "exit 0",
       "Output file not readable: No such file or directory (os error 2)",
       {starting(1)}},
      {"fails with error lines",
       "printf 'first line\\r\\nframe=1\\rframe=2\\n\\nlast \\303\\251' >&2; exit 3",
       "ffmpeg exited with status exit status: 3: first line\r\nframe=1\rframe=2\n\nlast \u00e9",
       {starting(1), encoding("first line"), encoding("frame=1\rframe=2"), encoding(""),
        encoding("last \u00e9")}},
      {"killed", "kill -9 $$", "ffmpeg exited with status signal: 9 (SIGKILL): ", {starting(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StandInTools tools(dir / "tools");
    add_stand_in_ffmpeg(tools, c.script);
    // The "out" folder does not exist yet, so the script's redirection into $out works only if the
    // command has created it first.
    const fs::path output = dir / "out" / "edit.mp4";
    const auto run = testing::invoke_harness(
        "render_edit",
        request_arg({{"segments", segments_json(1, "/a.mov")}, {"outputPath", output.string()}}),
        {tools.env()});
    if (c.error.empty()) {
      EXPECT_EQ(run.answer(), json({{"ok", output.string()}}));
    } else {
      EXPECT_EQ(run.answer(), json({{"error", c.error}}));
    }
    EXPECT_EQ(run.events("render-progress"), c.events);
    // Two calls in the failing cases as well show that a failed render is not tried again.
    EXPECT_EQ(tools.calls("ffmpeg").size(), 2u);  // the encoder listing and the render
  }
}

// Exactly 200 segments are accepted, the other side of the limit that refuses 201 above.
TEST(RenderEditCommand, TwoHundredSegmentsAreOneRun) {
  TempDir dir;
  StandInTools tools(dir / "tools");
  add_stand_in_ffmpeg(tools, "printf x > \"$out\"");
  const fs::path output = dir / "edit.mp4";
  const auto run = testing::invoke_harness(
      "render_edit",
      request_arg({{"segments", segments_json(200, "/a.mov")}, {"outputPath", output.string()}}),
      {tools.env()});
  EXPECT_EQ(run.answer(), json({{"ok", output.string()}}));
  const auto calls = tools.calls("ffmpeg");
  ASSERT_EQ(calls.size(), 2u);
  // Call 0 is the encoder listing and call 1 the render; all 200 inputs must be in that one
  // command line.
  EXPECT_EQ(std::count(calls[1].args.begin(), calls[1].args.end(), "-i"), 200);
  EXPECT_EQ(run.events("render-progress").front(), starting(200));
}

TEST(RenderEditCommand, FfmpegThatCannotStartFailsAfterStarting) {
  TempDir dir;
  fs::create_directories(dir / "tools" / "ffmpeg");  // present, but a folder cannot be run
  const auto run = testing::invoke_harness("render_edit",
                                           request_arg({{"segments", segments_json(2, "/a.mov")},
                                                        {"outputPath", (dir / "e.mp4").string()}}),
                                           {{"VELKORA_TOOLS_DIR", (dir / "tools").string()}});
  EXPECT_EQ(run.answer(),
            json({{"error",
                   "Failed to run ffmpeg: Permission denied (os error 13). Is ffmpeg installed "
                   "and on PATH?"}}));
  // The starting event has already gone out when the launch fails, so a listener sees a start with
  // no complete event and must rely on the error answer.
  EXPECT_EQ(run.events("render-progress"), std::vector<json>{starting(2)});
}

// The top-level box types of an MP4 file, in file order.
Strings top_level_boxes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  Strings types;
  const auto size = fs::file_size(file);
  uint64_t at = 0;
  while (at + 8 <= size) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(head), 8);
    // Box sizes are big-endian 32-bit numbers that include the 8-byte header.
    uint64_t box = (uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    types.emplace_back(reinterpret_cast<char*>(head + 4), 4);
    // A size of 1 means the real size follows the type as a 64-bit number, so the header is 16
    // bytes long.
    if (box == 1) {
      in.read(reinterpret_cast<char*>(head + 8), 8);
      box = 0;
      for (int i = 8; i < 16; ++i)
        box = (box << 8) | head[i];
    }
    // A smaller size could not move past its own header, and 0 would loop here for ever. Size 0
    // marks a box that runs to the end of the file; its type is already recorded, so stopping
    // loses nothing.
    if (box < 8)
      break;
    at += box;
  }
  return types;
}

// Serves the fixture folder on 127.0.0.1 (with byte ranges) for as long as it lives.
class FixtureServer {
 public:
  FixtureServer() {
    server_.set_mount_point("/", testing::media_fixture_dir().string());
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
    // The system picks a free port, so parallel test runs do not collide; url() needs the number
    // kept here.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens from bind on; early connections wait in its backlog.
  }
  // The thread works on server_, so it must have ended before the members are destroyed.
  // Destroying a std::thread that is still joinable would end the program.
  ~FixtureServer() {
    server_.stop();
    thread_.join();
  }
  // Keeps only the file name, because the fixture folder is the root of the server.
  std::string url(const fs::path& file) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file.filename().string();
  }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Raised on the server's threads and read by the test thread, hence atomic.
  std::atomic<int> requests_{0};
};

TEST(RenderEditCommand, RendersLocalAndRemoteSegmentsIntoOneMp4) {
  const fs::path source = testing::media_fixture(testing::MediaFixture::LongGopMp4);
  FixtureServer server;
  TempDir dir;
  // The folder does not exist and has a space in its name, so the command must create it and pass
  // the path as one argument.
  const std::string output = (dir / "new folder" / "edit.mp4").string();
  const json request = {{"segments",
                         {{{"url", source.string()}, {"inSec", 0}, {"outSec", 0.6}},
                          {{"url", server.url(source)}, {"inSec", 0.5}, {"outSec", 1.0}},
                          {{"url", source.string()}, {"inSec", 1.2}, {"outSec", 1.6}}}},
                        {"outputPath", output}};
  const auto run = testing::invoke_harness("render_edit", request_arg(request));

  ASSERT_EQ(run.answer(), json({{"ok", output}})) << run.stderr_text;
  // Shows that ffmpeg really fetched the middle segment over HTTP.
  EXPECT_GT(server.requests(), 0);
  const std::vector<json> events = run.events("render-progress");
  // At least starting, one line of ffmpeg output and complete; the loop below would check nothing
  // with fewer.
  ASSERT_GE(events.size(), 3u);
  // Compares the raw text, which also fixes the key order that the parsed comparisons cannot see.
  EXPECT_EQ(run.raw_lines.front(),
            R"({"event":"render-progress","payload":{"segments":3,"step":"starting"}})");
  EXPECT_EQ(events.back(), json({{"step", "complete"}, {"bytes", fs::file_size(output)}}));
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["step"], "encoding");
    EXPECT_TRUE(events[i]["message"].is_string());
  }

  const CapturedOutput probe =
      run_capture({"ffprobe",
                   {"-v", "error", "-show_entries",
                    "stream=codec_type,codec_name,sample_rate:stream_tags=timecode:format=duration",
                    "-of", "json", output}});
  ASSERT_TRUE(probe.status.success()) << probe.stderr_bytes;
  const json info = json::parse(probe.stdout_bytes);
  // Keyed by stream type so the checks do not depend on the stream order in the file.
  std::map<std::string, json> streams;
  for (const json& s : info["streams"])
    streams[s.value("codec_type", "")] = s;
  EXPECT_EQ(streams["video"]["codec_name"], "h264");
  EXPECT_EQ(streams["video"]["tags"]["timecode"], "01:00:00:00");
  EXPECT_EQ(streams["audio"]["codec_name"], "aac");
  EXPECT_EQ(streams["audio"]["sample_rate"], "48000");
  const double duration = std::stod(info["format"]["duration"].get<std::string>());
  // The tolerance allows for cuts that do not fall on frame borders, yet it is smaller than the
  // shortest segment (0.4), so a missing segment would fail.
  EXPECT_NEAR(duration, 1.5, 0.1);  // 0.6 + 0.5 + 0.4 seconds

  const Strings boxes = top_level_boxes(output);
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  // The index before the media data is the effect of -movflags +faststart. Both boxes must be
  // found first: with mdat missing, its iterator would be end() and this comparison would pass.
  EXPECT_LT(moov, mdat);
}

}  // namespace
}  // namespace velkora
