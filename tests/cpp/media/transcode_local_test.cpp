/*
 * Checks the local transcode from its parts up to the whole command. The first tests call the pure
 * helpers for the argument list, encoder choice, duration parsing and error tail. The rest send a
 * JSON request through the harness with logging or scripted versions of ffmpeg and ffprobe, then
 * compare the answer, the progress events and the recorded calls. A successful command goes
 * through a fixed order: encoder listing, duration probe, transcode, stream probe, packet probe,
 * then the "complete" line. The failure tests stop it at different steps and check that nothing
 * later ran and that "complete" was not sent.
 */
#include "media/render/transcode_local.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/process.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::HarnessRun;
using testing::MediaFixture;
using testing::StandInTools;
using testing::TempDir;
using testing::ToolCall;
using Strings = std::vector<std::string>;

// Fills in the four required keys and leaves the optional ones at their defaults. The tests that
// use it just build argument lists, so the paths need not exist.
TranscodeLocalRequest minimal_request() {
  TranscodeLocalRequest r;
  r.id = "job";
  r.input_path = "/in.mov";
  r.output_path = "/out.mp4";
  r.video_encoder = "libx264";
  return r;
}

TEST(TranscodeFfmpegArgs, FollowTheRequest) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*adjust)(TranscodeLocalRequest&);
    Strings expected;
  };
  const Case cases[] = {
      {"only the required keys",
       [](TranscodeLocalRequest&) {},
       {"-y", "-i", "/in.mov", "-c:v", "libx264", "-c:a", "aac", "-b:a", "192k", "-progress",
        "pipe:1", "-nostats", "/out.mp4"}},
      {"every option, bit rate winning over quality",
       [](TranscodeLocalRequest& r) {
         // A height of 720 becomes scale=-2:720, where -2 lets ffmpeg work out a width that keeps
         // the aspect ratio and is even.
         r.scale_height = 720;
         // The bit rate gives -b:v 8000k, and the quality set on the next line then leaves no -q:v
         // in the list.
         r.bitrate_kbps = 8000;
         r.quality_vt = 65;
         // A negative value is passed through as it is, not treated as unset.
         r.gop = -1;
         r.profile = "high";
         r.pix_fmt = "yuv420p";
         // This one switch expands to four pairs: colour space, primaries and transfer as bt709,
         // and the range as tv.
         r.force_rec709 = true;
         r.tag = "avc1";
         r.audio_mode = "copy";
         // Copied audio is not encoded, so this rate must leave no -b:a behind.
         r.audio_bitrate_kbps = 320;
         // Extra arguments go after the audio options and before -progress; the output path stays
         // last.
         r.extra_args = Strings{"-movflags", "+faststart"};
       },
       {"-y",      "-i",         "/in.mov", "-vf",          "scale=-2:720", "-c:v",
        "libx264", "-b:v",       "8000k",   "-g",           "-1",           "-profile:v",
        "high",    "-pix_fmt",   "yuv420p", "-colorspace",  "bt709",        "-color_primaries",
        "bt709",   "-color_trc", "bt709",   "-color_range", "tv",           "-tag:v",
        "avc1",    "-c:a",       "copy",    "-movflags",    "+faststart",   "-progress",
        "pipe:1",  "-nostats",   "/out.mp4"}},
      {"whole quality without a fraction, audio dropped",
       [](TranscodeLocalRequest& r) {
         // The field also holds fractions, so a whole value must be written as 65 and not as
         // 65.000000.
         r.quality_vt = 65;
         r.audio_mode = "none";
         r.audio_bitrate_kbps = 320;
       },
       {"-y", "-i", "/in.mov", "-c:v", "libx264", "-q:v", "65", "-an", "-progress", "pipe:1",
        "-nostats", "/out.mp4"}},
      {"fractional quality; audio modes compare exactly",
       [](TranscodeLocalRequest& r) {
         r.quality_vt = 62.5;
         // The capital letter keeps this from matching "none", so the audio is not dropped but
         // gets the default of AAC at 192k.
         r.audio_mode = "None";
       },
       {"-y", "-i", "/in.mov", "-c:v", "libx264", "-q:v", "62.5", "-c:a", "aac", "-b:a", "192k",
        "-progress", "pipe:1", "-nostats", "/out.mp4"}},
      {"large quality without exponent, AAC rate",
       [](TranscodeLocalRequest& r) {
         // The value is written out as a 1 with 21 zeros, where common number formatting would
         // switch to 1e+21.
         r.quality_vt = 1e21;
         r.audio_mode = "aac";
         r.audio_bitrate_kbps = 256;
       },
       {"-y", "-i", "/in.mov", "-c:v", "libx264", "-q:v", "1000000000000000000000", "-c:a", "aac",
        "-b:a", "256k", "-progress", "pipe:1", "-nostats", "/out.mp4"}},
  };
  for (const auto& c : cases) {
    TranscodeLocalRequest r = minimal_request();
    c.adjust(r);
    EXPECT_EQ(transcode_ffmpeg_args(r, media_input(r.input_path), r.video_encoder), c.expected)
        << c.name;
  }
}

TEST(TranscodeFfmpegArgs, InputGoesThroughTheSourceCheck) {
  TranscodeLocalRequest r = minimal_request();
  // ffmpeg applies input options to the next -i, so -tls_verify has to come before it. The first
  // five arguments are enough to show that order.
  const Strings https = transcode_ffmpeg_args(r, media_input("https://h/a.mov"), "libx264");
  EXPECT_EQ(Strings(https.begin(), https.begin() + 5),
            (Strings{"-y", "-tls_verify", "1", "-i", "https://h/a.mov"}));
  const Strings dashed = transcode_ffmpeg_args(r, media_input("-a.mov"), "libx264");
  EXPECT_EQ(Strings(dashed.begin(), dashed.begin() + 3), (Strings{"-y", "-i", "file:-a.mov"}));
}

TEST(ChooseVideoEncoder, ListedNamesAndSoftwareStandIns) {
  // Laid out like the output of ffmpeg -encoders, with three software encoders and no VideoToolbox
  // name, so hardware requests have to fall back.
  const std::string listing =
      " V....D libx264              libx264 H.264 / AVC\n"
      " V....D libx265              libx265 H.265 / HEVC\n"
      " V..... prores_ks            Apple ProRes (iCodec Pro)\n";
  struct Case {
    const char* requested;
    std::string listing;
    std::optional<std::string> chosen;
  };
  // The requested name wins if the listing contains it, compared with case. Otherwise its software
  // equivalent is taken, if that is listed. h264_nvenc is refused although libx264 is there,
  // because it has no equivalent defined.
  const Case cases[] = {
      {"libx264", listing, "libx264"},
      {"x26", listing, "x26"},  // a plain substring of the listing passes
      {"", "", ""},
      {"h264_videotoolbox", listing, "libx264"},
      {"hevc_videotoolbox", listing, "libx265"},
      {"prores_videotoolbox", listing, "prores_ks"},
      {"h264_videotoolbox", " V..... h264_videotoolbox VideoToolbox\n", "h264_videotoolbox"},
      {"h264_videotoolbox", " V..... mpeg4 MPEG-4\n", std::nullopt},  // no stand-in either
      {"h264_nvenc", listing, std::nullopt},
      {"LIBX264", listing, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_video_encoder(c.requested, c.listing), c.chosen) << c.requested;
  }
}

TEST(ExpectedOutputUs, SecondsToWholeMicroseconds) {
  // The whole text must be a number once surrounding white space is removed, so "10.5 s" gives no
  // value. Fractions of a microsecond are cut off: 0.0000004 s is 0.4 and becomes 0. Negative
  // numbers and nan also give 0, and a number too large for the type gives its maximum.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"10.5\n", 10500000},
      {" 2.000000 \r\n", 2000000},
      {"1e1", 10000000},
      {"0.0000004", 0},
      {"-3.5", 0},
      {"nan", 0},
      {"1e300", std::numeric_limits<uint64_t>::max()},
      {"N/A", std::nullopt},
      {"", std::nullopt},
      {"10.5 s", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(expected_output_us(text), expected) << text;
}

TEST(ErrorTail, KeepsTheMostRecentFortyLines) {
  ErrorTail tail;
  EXPECT_TRUE(tail.last(8).empty());
  for (int i = 1; i <= 100; ++i)
    tail.push("line " + std::to_string(i));
  // Asking for more than is kept returns what there is. After 100 pushes with room for 40, the
  // oldest line left is 100 - 40 + 1 = 61.
  const Strings kept = tail.last(100);
  ASSERT_EQ(kept.size(), 40u);
  EXPECT_EQ(kept.front(), "line 61");
  EXPECT_EQ(kept.back(), "line 100");
  // The newest lines are returned with the oldest of them first, the order in which an error
  // message quotes them.
  EXPECT_EQ(tail.last(2), (Strings{"line 99", "line 100"}));
}

// ---- The command through the headless harness ----

// ffmpeg's answer to "-hide_banner -encoders" in the stand-ins below, then the output path.
const char* kStandInPrologue =
    "if [ \"$2\" = -encoders ]; then\n"
    "  printf ' V....D libx264 H.264\\n V....D mpeg4 MPEG-4 part 2\\n'; exit 0\n"
    "fi\n"
    "for a in \"$@\"; do out=$a; done\n";

// A stand-in ffprobe that answers the duration probe with one second and runs the given shell
// commands for the stream and packet probes.
std::string canned_ffprobe(const std::string& streams, const std::string& packets) {
  // The shell tries the patterns in order against all arguments joined by spaces, so the stream
  // probe is whatever matches neither of the first two. Both parameters are inserted as shell
  // code, which lets a case print to standard error or exit with a failure.
  return "case \"$*\" in\n"
         "  *format=duration*) echo 1.0;;\n"
         "  *-show_packets*) " +
         packets + ";;\n  *) " + streams + ";;\nesac";
}

// A test's private folder with the tools inside it. The folder is declared before the tools
// because members are initialised in that order and the tools' path is built from it; they are
// destroyed in reverse.
struct TranscodeEnv {
  TempDir dir{"velkora-transcode"};
  StandInTools tools{dir / "tools"};

  HarnessRun run(const json& request) const { return run_text(to_json_text(request)); }
  // Takes the request as raw text, so that duplicate keys, a chosen key order or broken JSON reach
  // the command unchanged. The text is wrapped as a JSON string under "request", not as a nested
  // object.
  HarnessRun run_text(const std::string& request) const {
    return testing::invoke_harness("transcode_local_file", to_json_text(json{{"request", request}}),
                                   {tools.env(), {"XDG_DATA_HOME", (dir / "xdg").string()}});
  }
  // Only builds the path. Tests also use it for inputs that are never created.
  std::string out(const std::string& name) const { return (dir / name).string(); }
};

// Returns the lines in the order of the events. Each payload must hold exactly two keys, and at()
// throws if "line" is not one of them.
Strings progress_lines(const HarnessRun& run) {
  Strings lines;
  for (const json& payload : run.events(kTranscodeProgressEvent)) {
    EXPECT_EQ(payload.size(), 2u) << payload.dump();
    lines.push_back(payload.at("line").get<std::string>());
  }
  return lines;
}

// The fallback text makes an unexpected success show up as a readable mismatch in the caller's
// comparison.
std::string error_text(const HarnessRun& run) {
  EXPECT_EQ(run.exit_code, 1) << run.answer().dump();
  return run.answer().value("error", std::string("<no error>"));
}

// Returns a reference and not a copy, so the run has to outlive every use of the result.
const json& ok(const HarnessRun& run) {
  EXPECT_EQ(run.exit_code, 0) << run.answer().dump() << run.stderr_text;
  return run.answer()["ok"];
}

// The first video stream of a file, from ffprobe run directly.
json first_video_stream(const std::string& path) {
  // The call does not go through the harness, so it adds nothing to the calls that the tests
  // count.
  const CapturedOutput out = run_capture(ProcessSpec{
      "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_streams", "-of", "json", path}});
  return json::parse(out.stdout_bytes).at("streams").at(0);
}

// The csv=p=0 format prints the bare number without a section name, which std::stod can read; it
// throws if the file has no known duration.
double format_duration(const std::string& path) {
  const CapturedOutput out = run_capture(ProcessSpec{
      "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}});
  return std::stod(out.stdout_bytes);
}

TEST(TranscodeLocalCommand, RejectsBadRequestsBeforeRunningAnything) {
  // An expected text that ends in a space is compared as a prefix. Types are checked strictly:
  // 720.0 is refused for an integer field although it is whole, and null does not count as leaving
  // out a boolean.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","inputPath":"/i","outputPath":"/o"})",
       "bad transcode request: missing field `videoEncoder`"},
      {R"({"id":"a","inputPath":"/i","outputPath":"/o","videoEncoder":"x","scaleHeight":720.0})",
       "bad transcode request: invalid type: floating point `720`, expected u32"},
      {R"({"id":"a","inputPath":"/i","outputPath":"/o","videoEncoder":"x","bitrateKbps":-1})",
       "bad transcode request: invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","inputPath":"/i","outputPath":"/o","videoEncoder":"x","forceRec709":null})",
       "bad transcode request: invalid type: null, expected a boolean"},
      {R"({"id":"a","inputPath":"/i","outputPath":"/o","videoEncoder":"x","gop":1,"gop":2})",
       "bad transcode request: duplicate field `gop`"},
      {R"({"id":"a","inputPath":"/i","outputPath":"/o","videoEncoder":"x","extraArgs":"-an"})",
       "bad transcode request: invalid type: string \"-an\", expected a sequence"},
      {R"({"id":"a")", "bad transcode request: "},
      {R"({"id":"a","inputPath":"concat:/a|/b","outputPath":"/o","videoEncoder":"x"})",
       "unsupported URL scheme 'concat': only http and https sources are accepted"},
  };
  // One environment serves all requests, so the check after the loop covers every case: not even
  // the encoder listing or the duration probe may have run.
  TranscodeEnv env;
  env.tools.add_logging("ffmpeg");
  env.tools.add_logging("ffprobe");
  for (const auto& [request, text] : cases) {
    const HarnessRun run = env.run_text(request);
    const std::string error = error_text(run);
    if (std::string_view(text).ends_with(' ')) {
      EXPECT_TRUE(error.starts_with(text)) << error;  // the JSON reader's own wording follows
    } else {
      EXPECT_EQ(error, text);
    }
    EXPECT_TRUE(run.events(kTranscodeProgressEvent).empty());
  }
  EXPECT_TRUE(env.tools.calls().empty());
}

TEST(TranscodeLocalCommand, LocalProxyRequestOfThePage) {
  TranscodeEnv env;
  env.tools.add_logging("ffmpeg");
  env.tools.add_logging("ffprobe");
  const std::string input = testing::media_fixture(MediaFixture::LongGopMp4).string();
  const std::string output = env.out("clip__local-proxy.mp4");
  // As the page writes it: keys in its own order.
  const std::string request =
      R"({"id":"local-proxy","inputPath":)" + json(input).dump() + R"(,"outputPath":)" +
      json(output).dump() +
      R"(,"videoEncoder":"h264_videotoolbox","scaleHeight":720,"bitrateKbps":4000,)"
      R"("pixFmt":"yuv420p","forceRec709":true,"audioMode":"aac","audioBitrateKbps":192})";
  // Sent as text, because building it from a json object would not keep the page's key order.
  const HarnessRun run = env.run_text(request);
  const json& result = ok(run);

  const Strings lines = progress_lines(run);
  // Three is the least a good run can send: the expected size, progress=end and complete. ASSERT
  // also guards the index from the end used below.
  ASSERT_GE(lines.size(), 3u);
  // The duration is turned into microseconds and cut to a whole number, just as the command does
  // it.
  EXPECT_EQ(lines.front(), "expected_output_us=" + std::to_string(static_cast<uint64_t>(
                                                       format_duration(input) * 1000000.0)));
  EXPECT_EQ(lines.back(), "complete");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "progress=end"), 1);
  EXPECT_EQ(lines[lines.size() - 2], "progress=end");  // nothing of ffmpeg's after "complete"
  for (const json& payload : run.events(kTranscodeProgressEvent))
    EXPECT_EQ(payload["id"], "local-proxy");

  // The recorded order is part of the check: listing, duration probe, transcode, stream probe,
  // packet probe.
  const std::vector<ToolCall> calls = env.tools.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].tool, "ffmpeg");
  EXPECT_EQ(calls[0].args, (Strings{"-hide_banner", "-encoders"}));
  EXPECT_EQ(calls[1].tool, "ffprobe");
  EXPECT_EQ(calls[1].args, (Strings{"-v", "error", "-show_entries", "format=duration", "-of",
                                    "default=nw=1:nk=1", input}));
  EXPECT_EQ(calls[2].tool, "ffmpeg");
  // The request named h264_videotoolbox, but libx264 appears here because the listing of the
  // ffmpeg in use lacks the hardware encoder.
  EXPECT_EQ(calls[2].args, (Strings{"-y",           "-i",
                                    input,          "-vf",
                                    "scale=-2:720", "-c:v",
                                    "libx264",      "-b:v",
                                    "4000k",        "-pix_fmt",
                                    "yuv420p",      "-colorspace",
                                    "bt709",        "-color_primaries",
                                    "bt709",        "-color_trc",
                                    "bt709",        "-color_range",
                                    "tv",           "-c:a",
                                    "aac",          "-b:a",
                                    "192k",         "-progress",
                                    "pipe:1",       "-nostats",
                                    output}));
  EXPECT_EQ(calls[3].args, (Strings{"-v", "error", "-select_streams", "v:0", "-show_streams", "-of",
                                    "json", output}));
  // The interval %+0.5 stops reading after the first half second, so this probe does not walk
  // through a long file.
  EXPECT_EQ(calls[4].args,
            (Strings{"-v", "error", "-select_streams", "v:0", "-show_packets", "-show_entries",
                     "packet=flags", "-read_intervals", "%+0.5", "-of", "json", output}));

  // The answer describes the file that ffmpeg wrote, keys in their declared order.
  const json stream = first_video_stream(output);
  // Comparing whole objects also catches added or missing fields. Profile and level are taken from
  // a separate probe of the same file, since they depend on the encoder, while the fixed values
  // follow from the request.
  EXPECT_EQ(result, (json{{"outputPath", output},
                          {"sizeBytes", fs::file_size(output)},
                          {"codecName", "h264"},
                          {"profile", stream["profile"]},
                          {"level", stream["level"]},
                          {"codecTagString", "avc1"},
                          {"pixFmt", "yuv420p"},
                          {"width", 1280},
                          {"height", 720},
                          {"allIntra", false},
                          {"contentType", "video/mp4"}}));
  EXPECT_EQ(stream["color_space"], "bt709");
  EXPECT_EQ(stream["color_range"], "tv");
  Strings keys;
  // The raw line is parsed again with a type that keeps the order of insertion, because json sorts
  // its keys and would hide the order that was sent.
  const ordered_json answer_in_order = ordered_json::parse(run.raw_lines.back());
  for (const auto& [key, value] : answer_in_order["ok"].items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (Strings{"outputPath", "sizeBytes", "codecName", "profile", "level", "codecTagString",
                     "pixFmt", "width", "height", "allIntra", "contentType"}));
}

TEST(TranscodeLocalCommand, HevcAndProresVariants) {
  struct Case {
    const char* requested;
    const char* used;
    const char* tag;
    const char* output;
    bool all_intra;
  };
  const Case cases[] = {
      {"hevc_videotoolbox", "libx265", "hvc1", "hevc.mp4", false},
      {"prores_videotoolbox", "prores_ks", nullptr, "prores.mov", true},
  };
  const std::string input = testing::media_fixture(MediaFixture::IntraOnlyMov).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    TranscodeEnv env;
    env.tools.add_logging("ffmpeg");
    json request{{"id", "v"},
                 {"inputPath", input},
                 {"outputPath", env.out(c.output)},
                 {"videoEncoder", c.requested},
                 {"audioMode", "none"},
                 {"container", "mp4"}};  // a key the record does not define is ignored
    if (c.tag != nullptr) {
      request["tag"] = c.tag;
      request["pixFmt"] = "yuv420p";  // Main profile
    }
    // A copy is needed here: the run is a temporary that is gone after this statement, and ok()
    // returns a reference into it.
    const json result = ok(env.run(request));
    const json stream = first_video_stream(env.out(c.output));
    // Call 0 is the encoder listing and call 1 is the transcode itself.
    const Strings transcode_args = env.tools.calls("ffmpeg").at(1).args;
    EXPECT_EQ(std::count(transcode_args.begin(), transcode_args.end(), c.used), 1);
    EXPECT_EQ(result["codecName"], stream["codec_name"]);
    EXPECT_EQ(result["allIntra"], c.all_intra);
    if (c.tag != nullptr) {
      EXPECT_EQ(result["codecTagString"], "hvc1");
      // The constraint suffix follows the encoder that wrote the file, not the requested one.
      EXPECT_EQ(result["contentType"], "video/mp4; codecs=\"hvc1.1.6.L" +
                                           std::to_string(stream["level"].get<int>()) + ".90\"");
    } else {
      EXPECT_EQ(result["contentType"], "video/quicktime");
    }
  }
}

TEST(TranscodeLocalCommand, FailingFfmpegQuotesTheLastErrorLines) {
  struct Case {
    const char* name;
    const char* script;
    std::string expected;
    // A failed transcode does not delete what ffmpeg has already written, so the file remains when
    // the script created one.
    bool leaves_partial_output;
  };
  // The message quotes eight lines at most, so of fifty the first one quoted is 50 - 8 + 1 = 43.
  std::string last_eight;
  for (int i = 43; i <= 50; ++i)
    last_eight += (i > 43 ? "\n" : "") + ("error line " + std::to_string(i));
  // Exit codes and signals are worded differently, and a silent failure still ends in the blank
  // line. In the late case a background shell holds standard error open after the exit, so the
  // command has to read to the end of the pipe before it builds the message.
  const Case cases[] = {
      {"fifty lines of errors, a partial file left behind",
       "printf partial > \"$out\"\n"
       "i=1; while [ $i -le 50 ]; do echo \"error line $i\" >&2; i=$((i+1)); done\n"
       "echo out_time_us=1\n"
       "exit 1",
       "ffmpeg exited with status exit status: 1\n\n" + last_eight, true},
      {"silent failure", "exit 3", "ffmpeg exited with status exit status: 3\n\n", false},
      {"error lines that reach the pipe after the exit",
       "(sleep 0.3; echo 'late error' >&2) &\nexit 1",
       "ffmpeg exited with status exit status: 1\n\nlate error", false},
      {"killed", "echo dying >&2; kill -9 $$",
       "ffmpeg exited with status signal: 9 (SIGKILL)\n\ndying", false},
  };
  const std::string input = testing::media_fixture(MediaFixture::IntraOnlyMov).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscodeEnv env;
    // The prologue answers the encoder listing and puts the last argument, the output path, in
    // $out. The case's own commands then run for the transcode alone.
    env.tools.add_script("ffmpeg", std::string(kStandInPrologue) + c.script);
    env.tools.add_logging("ffprobe");
    const HarnessRun run = env.run(json{{"id", "f"},
                                        {"inputPath", input},
                                        {"outputPath", env.out("out.mp4")},
                                        {"videoEncoder", "libx264"}});
    EXPECT_EQ(error_text(run), c.expected);
    const Strings lines = progress_lines(run);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "complete"), 0);
    EXPECT_EQ(env.tools.calls("ffprobe").size(), 1u);  // the duration probe only
    EXPECT_EQ(fs::exists(env.out("out.mp4")), c.leaves_partial_output);
  }
}

TEST(TranscodeLocalCommand, EncoderCheckFailsBeforeAnythingElseRuns) {
  struct Case {
    const char* name;
    const char* requested;
    bool executable;
    std::string expected;
  };
  // h264_nosuch is neither listed nor has a software equivalent, so the choice ends in an error
  // that names the encoder.
  const Case cases[] = {
      {"not listed", "h264_nosuch", true,
       "encoder 'h264_nosuch' is not available in this build (VideoToolbox-only LGPL ffmpeg)"},
      {"cannot run", "libx264", false, "ffmpeg -encoders failed: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscodeEnv env;
    env.tools.add_logging("ffmpeg");
    env.tools.add_logging("ffprobe");
    if (!c.executable)
      fs::permissions(env.tools.dir() / "ffmpeg",
                      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::remove);
    // The input file does not exist, yet the error is about the encoder, which shows that this
    // check comes first.
    const HarnessRun run = env.run(json{{"id", "u"},
                                        {"inputPath", env.out("in.mov")},
                                        {"outputPath", env.out("out.mp4")},
                                        {"videoEncoder", c.requested}});
    EXPECT_EQ(error_text(run), c.expected);
    EXPECT_TRUE(run.events(kTranscodeProgressEvent).empty());
    // The one recorded call is the listing; with no permission to execute there is none.
    EXPECT_EQ(env.tools.calls().size(), c.executable ? 1u : 0u);
  }
}

TEST(TranscodeLocalCommand, UnknownDurationSendsNoExpectedLine) {
  TranscodeEnv env;
  env.tools.add_logging("ffmpeg");
  // Answers N/A to the duration probe and hands every other probe to the real ffprobe. The path is
  // looked up beforehand, so the script does not have to find the program by a name it bears
  // itself.
  env.tools.add_script(
      "ffprobe", "case \"$*\" in *format=duration*) echo N/A; exit 0;; esac\nexec " +
                     testing::shell_quote(testing::find_on_path("ffprobe").string()) + " \"$@\"");
  const HarnessRun run =
      env.run(json{{"id", "n"},
                   {"inputPath", testing::media_fixture(MediaFixture::IntraOnlyMov).string()},
                   {"outputPath", env.out("out.m4v")},
                   {"videoEncoder", "mpeg4"},
                   {"audioMode", "none"}});
  const json& result = ok(run);
  EXPECT_EQ(result["codecName"], "mpeg4");
  EXPECT_EQ(result["contentType"], "video/mp4");  // by the extension
  const Strings lines = progress_lines(run);
  // ASSERT is needed because back() is called below, and the loop would pass without checking
  // anything on an empty list.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines)
    EXPECT_FALSE(line.starts_with("expected_output_us")) << line;
  EXPECT_EQ(lines.back(), "complete");
}

// CRLF endings are removed, a line that is not UTF-8 is passed on with replacement characters,
// and a last line that reaches the pipe after ffmpeg has exited (the pipe still held open by
// something it started) comes before "complete".
TEST(TranscodeLocalCommand, EveryProgressLineArrivesBeforeComplete) {
  TranscodeEnv env;
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The last command runs in the
  // background, so the script exits about 0.3 seconds before its final text arrives, and that text
  // has no line ending.
  env.tools.add_script("ffmpeg", std::string(kStandInPrologue) +
                                     "printf 'bad \\377 byte\\n'\n"
                                     "awk 'BEGIN { for (i = 1; i <= 3000; i++) "
                                     "printf \"out_time_us=%d\\r\\n\", i }'\n"
                                     "printf partial > \"$out\"\n"
                                     "(sleep 0.3; printf 'no line ending') &");
  env.tools.add_script("ffprobe",
                       canned_ffprobe("echo '{\"streams\":[{\"codec_name\":\"prores\"}]}'",
                                      "echo '{\"packets\":[{\"flags\":\"K_\"}]}'"));
  // The input file is never created; both programs are scripted, so nothing opens it.
  const HarnessRun run = env.run(json{{"id", "p"},
                                      {"inputPath", env.out("in.mov")},
                                      {"outputPath", env.out("out.mov")},
                                      {"videoEncoder", "mpeg4"}});
  EXPECT_EQ(ok(run)["contentType"], "video/quicktime");
  const Strings lines = progress_lines(run);
  // The total is one expected size, one bad line, 3000 numbered lines, one line without an ending
  // and "complete": 1 + 1 + 3000 + 1 + 1 = 3004.
  ASSERT_EQ(lines.size(), 3004u);
  // The canned duration of 1.0 seconds becomes 1000000 microseconds.
  EXPECT_EQ(lines[0], "expected_output_us=1000000");
  EXPECT_EQ(lines[1], "bad \uFFFD byte");  // replaced; reading goes on, so ffmpeg never stalls
  // Two lines come before the numbered ones, so number 1 is at index 2 and number 3000 at index
  // 3001.
  for (size_t i = 1; i <= 3000; ++i)
    ASSERT_EQ(lines[i + 1], "out_time_us=" + std::to_string(i));
  EXPECT_EQ(lines[3002], "no line ending");
  EXPECT_EQ(lines[3003], "complete");
}

TEST(TranscodeLocalCommand, OutputProbeDecidesTheAnswer) {
  struct Case {
    const char* name;
    const char* streams;  // the stand-in ffprobe's stream probe
    const char* packets;  // and its packet probe
    json answer;          // {"error": text} or the fields that must match
    // The packet probe runs only after the stream probe has found a video stream, so it is
    // expected in the last two cases alone.
    bool packets_probed;
  };
  const Case cases[] = {
      {"ffprobe fails: its error output alone",
       "printf '  Invalid data found when processing input \\n' >&2; exit 1",
       "exit 1",
       {{"error", "Invalid data found when processing input"}},
       false},
      {"output that is not JSON",
       "echo 'not json'",
       "exit 1",
       {{"error", "parse ffprobe json: "}},
       false},
      {"an empty stream list",
       "echo '{\"streams\":[]}'",
       "exit 1",
       {{"error", "no video stream in output"}},
       false},
      {"no stream list",
       "echo '{\"format\":{}}'",
       "exit 1",
       {{"error", "no video stream in output"}},
       false},
      {"a failing packet probe is not a failure",
       "echo '{\"streams\":[{\"codec_name\":\"hevc\",\"profile\":\"Main 10\",\"level\":150}]}'",
       "echo garbage; exit 1",
       {{"ok",
         {{"codecName", "hevc"},
          {"codecTagString", nullptr},
          {"width", nullptr},
          {"allIntra", false},
          {"sizeBytes", 7},
          {"contentType", "video/mp4; codecs=\"hvc1.2.6.L150.90\""}}}},
       true},
      {"key frames only",
       "echo '{\"streams\":[{\"codec_name\":\"prores\",\"width\":1920}]}'",
       "echo '{\"packets\":[{\"flags\":\"K__\"},{\"flags\":\"K_\"},{\"flags\":\"K\"}]}'",
       {{"ok", {{"width", 1920}, {"allIntra", true}, {"contentType", "video/quicktime"}}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscodeEnv env;
    env.tools.add_script("ffmpeg", std::string(kStandInPrologue) + "printf partial > \"$out\"");
    env.tools.add_script("ffprobe", canned_ffprobe(c.streams, c.packets));
    const HarnessRun run = env.run(json{{"id", "o"},
                                        {"inputPath", env.out("in.mov")},
                                        {"outputPath", env.out("out.mp4")},
                                        {"videoEncoder", "libx264"}});
    const Strings lines = progress_lines(run);
    if (c.answer.contains("error")) {
      // A prefix is compared because the JSON reader's own wording follows "parse ffprobe json: ".
      EXPECT_TRUE(error_text(run).starts_with(c.answer["error"].get<std::string>()))
          << error_text(run);
      // ffmpeg itself succeeded here, so the missing line shows that "complete" waits for the
      // output probe.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "complete"), 0);
    } else {
      const json& result = ok(run);
      // Only the fields named in the case are compared; the answer may hold others.
      for (const auto& [key, value] : c.answer["ok"].items())
        EXPECT_EQ(result[key], value) << key;
      EXPECT_EQ(lines.back(), "complete");
    }
    // The stream probe and the packet probe use the same program, so they are told apart by this
    // argument.
    size_t packet_runs = 0;
    for (const ToolCall& call : env.tools.calls("ffprobe")) {
      packet_runs += std::count(call.args.begin(), call.args.end(), "-show_packets");
    }
    EXPECT_EQ(packet_runs, c.packets_probed ? 1u : 0u);
  }
}

// The transcode succeeds, because audio alone makes a valid file. The error comes from the probe
// afterwards, and the finished output stays on disk.
TEST(TranscodeLocalCommand, AudioOnlyOutputHasNoVideoStream) {
  TranscodeEnv env;
  const HarnessRun run =
      env.run(json{{"id", "a"},
                   {"inputPath", testing::media_fixture(MediaFixture::AudioOnlyM4a).string()},
                   {"outputPath", env.out("out.m4a")},
                   {"videoEncoder", "mpeg4"},
                   {"audioMode", "copy"}});
  EXPECT_EQ(error_text(run), "no video stream in output");
  EXPECT_TRUE(fs::exists(env.out("out.m4a")));
}

}  // namespace
}  // namespace velkora
