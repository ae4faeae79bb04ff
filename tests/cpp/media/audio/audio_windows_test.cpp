// The audio window commands end to end: through the headless harness with logging stand-ins
// for ffmpeg and ffprobe (so every tool run is counted), and in-process where several requests
// must meet inside one process.
#include "media/audio/audio_windows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "build_settings.h"
#include "common/process.h"
#include "media/probe/cache_keys.h"
#include "support/dir_app.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using testing::HarnessRun;
using testing::MediaFixture;
using testing::StandInTools;
using testing::TempDir;
using testing::ToolCall;
using Strings = std::vector<std::string>;

constexpr size_t kRate = 48000;
// 48 frames make one millisecond, so whole milliseconds convert without rounding: 1500 ms is 72000
// frames.
constexpr size_t kPerMs = kRate / 1000;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint32_t le32(const std::string& b, size_t at) {
  // Each byte passes through uint8_t first; where char is signed, 0x80 would otherwise widen to
  // 0xFFFFFF80 and spoil the higher bytes.
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

// The format and 16-bit samples of a WAV file.
struct Wav {
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  std::vector<int16_t> samples;  // interleaved

  // Without a format chunk `channels` is still 0, and the check avoids dividing by it.
  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
  int16_t at(size_t frame, size_t channel) const { return samples[frame * channels + channel]; }
  // The largest magnitude over frames [from, to) of every channel.
  int peak(size_t from, size_t to) const {
    int out = 0;
    // The second bound lets `to` lie past the end of the file; the range is then simply cut short.
    for (size_t i = from * channels; i < to * channels && i < samples.size(); ++i) {
      // Widening to int comes first because the magnitude of -32768 does not fit in 16 bits.
      out = std::max(out, std::abs(int(samples[i])));
    }
    return out;
  }
};

Wav read_wav(const fs::path& path) {
  const std::string b = read_file(path);
  Wav wav;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    // Records a failure but lets the caller go on with an empty Wav, so later checks on rate and
    // frames fail too.
    ADD_FAILURE() << path << " is not a WAV file";
    return wav;
  }
  // Walks the chunks that follow the 12-byte RIFF header, each with a 4-byte id and a 4-byte size.
  // Unknown chunks are stepped over, so the samples need not sit at a fixed offset.
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const uint32_t size = le32(b, at + 4);
    if (id == "fmt ") {
      // Offsets count from the chunk's id: 8 bytes of header and 2 of format tag come before the
      // channel count.
      wav.channels = le16(b, at + 10);
      wav.rate = le32(b, at + 12);
      wav.bits = le16(b, at + 22);
    } else if (id == "data") {
      // The declared size is limited to the bytes really present, so a size field that is too
      // large cannot make the copy read past the buffer. Halving turns bytes into samples.
      const size_t n = std::min<size_t>(size, b.size() - at - 8) / 2;
      wav.samples.resize(n);
      std::memcpy(wav.samples.data(), b.data() + at + 8, n * 2);
    }
    // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return wav;
}

// Interleaved 16-bit samples of one ffmpeg decode, as a reference.
std::vector<int16_t> decode_s16(const Strings& args) {
  // Runs the ffmpeg found on the test's own PATH, not an AudioEnv's logging one, so reference
  // decodes do not show in the counted calls.
  ProcessSpec spec{"ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error"}};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // Raw samples on standard output have no header, so the whole output is sample data.
  spec.args.insert(spec.args.end(), {"-f", "s16le", "-"});
  const CapturedOutput out = run_capture(spec);
  EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
  std::vector<int16_t> samples(out.stdout_bytes.size() / 2);
  std::memcpy(samples.data(), out.stdout_bytes.data(), samples.size() * 2);
  return samples;
}

void set_times(const fs::path& path, time_t atime, time_t mtime) {
  const timespec times[2] = {{atime, 0}, {mtime, 0}};
  // A fatal assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The argument after `option` in a logged call, or "".
std::string value_after(const ToolCall& call, const std::string& option) {
  // Stops one short of the end, so an option in last place, with no value after it, gives "".
  for (size_t i = 0; i + 1 < call.args.size(); ++i) {
    if (call.args[i] == option)
      return call.args[i + 1];
  }
  return "";
}

// `base` is taken by value, so the shared request that a case starts from stays as it was.
json with(json base, const std::string& key, const json& value) {
  base[key] = value;
  return base;
}

// Keeps the order of the command line, which decides the input numbers that a filter graph refers
// to.
Strings inputs_of(const ToolCall& call) {
  Strings out;
  for (size_t i = 0; i + 1 < call.args.size(); ++i) {
    if (call.args[i] == "-i")
      out.push_back(call.args[i + 1]);
  }
  return out;
}

enum class Tools { Real, Quick };

// A data folder and a tools folder whose ffmpeg and ffprobe log every run. With quick tools
// ffmpeg only writes a few bytes to its output and ffprobe counts one audio stream, for tests
// about names and the cache rather than about sound.
struct AudioEnv {
  // Declared before `tools`, which is built from it: members are initialised in order of
  // declaration and destroyed in reverse.
  TempDir dir{"velkora-audio"};
  StandInTools tools{dir / "tools"};

  explicit AudioEnv(Tools kind = Tools::Real) {
    if (kind == Tools::Real) {
      tools.add_logging("ffmpeg");
      tools.add_logging("ffprobe");
    } else {
      // The loop leaves the last argument in `out`, which is where ffmpeg is told to write. Four
      // bytes are enough, because the cache checks only need a file that is not empty.
      tools.add_script("ffmpeg", "for a in \"$@\"; do out=$a; done; printf RIFF > \"$out\"");
      tools.add_script("ffprobe", "echo 1");
    }
  }

  // Each call starts a process of its own, so a repeat can be answered only from files on disk.
  // The data folder lies inside `dir`, so one test's cache is not seen by another.
  HarnessRun invoke(const std::string& command, const json& args) const {
    return testing::invoke_harness(command, to_json_text(args),
                                   {tools.env(), {"XDG_DATA_HOME", (dir / "xdg").string()}});
  }
  fs::path frag_cache() const { return dir / "xdg" / settings::kIdentifier / kFragCacheFolder; }
  Strings cache_files() const {
    Strings names;
    // With an error code, a cache folder that does not exist yet gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(frag_cache(), ec))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified, so names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  // A private copy lets a test change file times without disturbing the shared fixture.
  std::string copy_of(MediaFixture which, const std::string& name) const {
    const fs::path target = dir / name;
    fs::copy_file(testing::media_fixture(which), target);
    return target.string();
  }
  std::vector<ToolCall> ffmpeg_calls() const { return tools.calls("ffmpeg"); }
  std::vector<ToolCall> ffprobe_calls() const { return tools.calls("ffprobe"); }
};

// Returns "" when there is no path, so the test continues and its later checks fail instead of an
// exception ending it.
std::string ok_path(const HarnessRun& run) {
  EXPECT_EQ(run.exit_code, 0) << run.answer().dump() << run.stderr_text;
  const json& value = run.answer().value("ok", json());
  return value.is_string() ? value.get<std::string>() : "";
}

std::string error_text(const HarnessRun& run) {
  EXPECT_EQ(run.exit_code, 1) << run.answer().dump();
  // The marker keeps a missing error field distinct from an empty error text.
  return run.answer().value("error", std::string("<no error>"));
}

// The run of the acceptance scenario: a mono WAV at 10000, a camera file with video and two
// audio streams at 12500, and a file with three audio streams at 0; each is 1 s long.
struct ThreeSourceRun {
  std::string mono = testing::media_fixture(MediaFixture::SineMonoWav).string();
  std::string pair = testing::media_fixture(MediaFixture::MultiAudioMov).string();
  std::string three = testing::media_fixture(MediaFixture::ThreeAudioStreamsMov).string();

  // No anchor is passed, so it comes from the start times: 10000, not the smaller 0. The pair then
  // lies at 12500 - 10000 = 2500 ms, while the source starting at 0 plays from the head of the
  // run.
  json window(int64_t start_ms, int64_t dur_ms) const {
    return {{"srcs", {mono, pair, three}},
            {"startTcMs", {10000, 12500, 0}},
            {"durMs", {1000, 1000, 1000}},
            {"windowStartMs", start_ms},
            {"windowDurMs", dur_ms}};
  }
};

TEST(RunAudioWindow, PlacesEverySourceSampleExactly) {
  const ThreeSourceRun run;
  struct Case {
    const char* name;
    int64_t start_ms, dur_ms;
    Strings inputs;  // what ffmpeg opens (and ffprobe counts)
    // Frame ranges (in ms) with sound; everything else must be exact silence.
    std::vector<std::pair<size_t, size_t>> sounding;
  };
  // Expected ranges are relative to the window. The pair sounds from 2500 to 3500 in the run, so a
  // window starting at 1500 has it at 1000 to 2000, and one starting at 3000 keeps only its last
  // 500 ms.
  const Case cases[] = {
      // Anchor 10000: the mono file and the three-stream file at 0, the pair at 2500.
      {"all three", 0, 4000, {run.mono, run.pair, run.three}, {{0, 1000}, {2500, 3500}}},
      {"only the delayed pair", 1500, 3000, {run.pair}, {{1000, 2000}}},
      {"head cut of the pair", 3000, 1000, {run.pair}, {{0, 500}}},
      {"after the run", 100000, 1500, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case starts with an empty cache and empty logs, which the exact
    // call counts below rely on.
    AudioEnv env;
    const std::string path =
        ok_path(env.invoke("extract_run_audio_window", run.window(c.start_ms, c.dur_ms)));
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex("runwin1s_[0-9a-f]{16}\\.wav")));
    EXPECT_EQ(fs::path(path).parent_path(), env.frag_cache());
    const Wav wav = read_wav(path);
    EXPECT_EQ(wav.rate, kRate);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.bits, 16);
    // The file has the full window length even where sources cover only part of it, or none.
    ASSERT_EQ(wav.frames(), size_t(c.dur_ms) * kPerMs);
    // Tracks the end of the last sounding range, so each gap is checked for exact zeros before the
    // next range begins.
    size_t from = 0;
    for (const auto& [on, off] : c.sounding) {
      EXPECT_EQ(wav.peak(from, on * kPerMs), 0) << "silence before " << on << " ms";
      // Looks at the first 48 frames only. Together with the silence check before it, this pins
      // the start to within a millisecond in both directions.
      EXPECT_GT(wav.peak(on * kPerMs, on * kPerMs + kPerMs), 0) << "sound right at " << on;
      EXPECT_GT(wav.peak(on * kPerMs, off * kPerMs), 1000) << "sound from " << on;
      from = off * kPerMs;
    }
    EXPECT_EQ(wav.peak(from, wav.frames()), 0) << "silence at the end";

    const auto ffmpeg = env.ffmpeg_calls();
    ASSERT_EQ(ffmpeg.size(), 1u);
    Strings probed;
    // The source file is the last argument of a probe.
    for (const auto& call : env.ffprobe_calls())
      probed.push_back(call.args.back());
    if (c.inputs.empty()) {
      // With nothing to play, generated silence in the output's own layout and rate is the single
      // input, and no source is probed.
      EXPECT_EQ(inputs_of(ffmpeg[0]), Strings{"anullsrc=channel_layout=stereo:sample_rate=48000"});
      EXPECT_TRUE(probed.empty());
    } else {
      // Sources that lie wholly outside the window are neither opened nor probed.
      EXPECT_EQ(inputs_of(ffmpeg[0]), c.inputs);
      EXPECT_EQ(probed, c.inputs);
    }
    // ffmpeg wrote beside the result under another name, and only the result remains.
    const fs::path written = ffmpeg[0].args.back();
    EXPECT_EQ(written.parent_path(), env.frag_cache());
    EXPECT_NE(written.filename(), fs::path(path).filename());
    EXPECT_EQ(env.cache_files(), Strings{fs::path(path).filename().string()});
  }
}

TEST(RunAudioWindow, SelectionAveragesTheFirstStreamsChannels) {
  // Only channel 0 of the first stream sounds: selecting 0, 1 and 2 gives a third of it.
  AudioEnv env;
  const std::string three = testing::media_fixture(MediaFixture::ThreeAudioStreamsMov).string();
  // The anchor is passed as an explicit null, which the command has to accept.
  auto request = [&](std::vector<uint32_t> channels) {
    return json{{"srcs", {three}},          {"startTcMs", {0}},    {"durMs", {1000}},
                {"windowStartMs", 0},       {"windowDurMs", 1000}, {"runAnchorMs", nullptr},
                {"audioChannels", channels}};
  };
  const std::string all = ok_path(env.invoke("extract_run_audio_window", request({0, 1, 2})));
  const std::string first = ok_path(env.invoke("extract_run_audio_window", request({0})));
  // The selection is part of the cached name; otherwise the second request would be served the
  // first one's sound.
  EXPECT_NE(all, first);
  const auto calls = env.ffmpeg_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The weight is 1/3 written with four decimals, repeated for the left and right output.
  const std::string pan =
      "pan=stereo|c0=0.3333*c0+0.3333*c1+0.3333*c2|c1=0.3333*c0+0.3333*c1+"
      "0.3333*c2";
  // [0:a:0] is the first audio stream of the first input: the selected numbers are channels inside
  // that stream, not stream numbers.
  EXPECT_NE(value_after(calls[0], "-filter_complex").find("[0:a:0]" + pan + ","), std::string::npos)
      << value_after(calls[0], "-filter_complex");

  const Wav averaged = read_wav(all);
  const Wav single = read_wav(first);
  ASSERT_EQ(averaged.frames(), single.frames());
  // Selecting channel 0 alone gives it full weight, so the ratio of the peaks is the weight
  // itself. The tolerance leaves room for rounding to 16 bits.
  const double ratio =
      double(averaged.peak(0, averaged.frames())) / single.peak(0, single.frames());
  EXPECT_NEAR(ratio, 0.3333, 0.002);
  // A stride that is no multiple of the 48 frames in a millisecond spreads the checks: 48000
  // frames give 49 of them.
  for (size_t f = 0; f < averaged.frames(); f += 997) {
    EXPECT_EQ(averaged.at(f, 0), averaged.at(f, 1)) << "left and right alike at " << f;
  }
}

TEST(RunAudioMix, MixesTheWholeRunIntoAacWithTheIndexFirst) {
  const ThreeSourceRun run;
  AudioEnv env;
  const std::string video_only = testing::media_fixture(MediaFixture::IntraOnlyMov).string();
  const std::string path =
      ok_path(env.invoke("concat_run_audio", {{"srcs", {run.mono, run.pair, run.three, video_only}},
                                              {"startTcMs", {10000, 12500, 0, 11000}},
                                              {"sourceStartMs", nullptr}}));
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                               std::regex("runaud2s_[0-9a-f]{16}\\.m4a")));

  // This probe does not go through the logging tools, so the count of four at the end covers the
  // command's own probes only.
  const CapturedOutput probe = run_capture(
      {"ffprobe",
       {"-v", "error", "-show_entries",
        "stream=codec_type,codec_name,sample_rate,channels:format=duration", "-of", "json", path}});
  const json info = json::parse(probe.stdout_bytes);
  ASSERT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "aac");
  EXPECT_EQ(info["streams"][0]["sample_rate"], "48000");
  EXPECT_EQ(info["streams"][0]["channels"], 2);
  // The pair ends last, at 12500 - 10000 + 1000 = 3500 ms. AAC works in blocks of 1024 samples,
  // about 21 ms, so the length is not exact.
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 3.5, 0.05);

  // Top-level boxes: the index (moov) precedes the media data.
  const std::string bytes = read_file(path);
  std::vector<std::string> boxes;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    // A box starts with its size, big-endian and including the header, followed by a 4-byte type.
    uint64_t size = uint64_t(uint8_t(bytes[at])) << 24 | uint64_t(uint8_t(bytes[at + 1])) << 16 |
                    uint64_t(uint8_t(bytes[at + 2])) << 8 | uint64_t(uint8_t(bytes[at + 3]));
    boxes.push_back(bytes.substr(at + 4, 4));
    // A size of 1 means that the real size follows the type as a 64-bit number.
    if (size == 1) {
      size = 0;
      for (int i = 0; i < 8; ++i)
        size = size << 8 | uint8_t(bytes[at + 8 + i]);
    }
    // A size below 8 cannot even cover the header. A size of 0 stands for a box reaching to the
    // end of the file, so stopping is right there, and without the stop the walk would not
    // advance.
    if (size < 8)
      break;
    at += size;
  }
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  // Comparing positions makes sense only once both boxes are known to be present, hence the two
  // assertions above.
  EXPECT_LT(moov, mdat);

  // Every source is an input, also the one without audio, which gets no clause.
  const auto calls = env.ffmpeg_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(inputs_of(calls[0]), (Strings{run.mono, run.pair, run.three, video_only}));
  const std::string graph = value_after(calls[0], "-filter_complex");
  // The file without audio is the fourth input, number 3, so any use of it in the graph would
  // begin with "[3:".
  EXPECT_EQ(graph.find("[3:"), std::string::npos) << graph;
  // The mixer is told the number of clauses, three, and not the number of inputs, four.
  EXPECT_NE(graph.find("[a0][a1][a2]amix=inputs=3:"), std::string::npos) << graph;
  // Each source is probed once, including the one that turns out to have no audio.
  EXPECT_EQ(env.ffprobe_calls().size(), 4u);
}

TEST(ClipAudioWindow, OneStreamOnBothSidesOrAPairAsLeftAndRight) {
  AudioEnv env;
  const std::string src = testing::media_fixture(MediaFixture::ThreeAudioStreamsMov).string();
  // The key starts the expected file names below. It is dereferenced unchecked, so the fixture has
  // to exist.
  const std::string key = *file_identity_key(src);
  // Serves twice: as the cut for the reference decodes and, at the end, as the exact arguments the
  // command must have given ffmpeg. Milliseconds are written as seconds with three decimals.
  const Strings window = {"-ss", "0.250", "-i", src, "-t", "0.500"};
  auto reference = [&](const std::string& map) {
    Strings args = window;
    // One channel makes each reference sample one frame, so the same index fits the left or right
    // side of the result.
    args.insert(args.end(), {"-map", map, "-ac", "1"});
    return decode_s16(args);
  };
  const std::vector<int16_t> stream1 = reference("0:a:1");
  const std::vector<int16_t> stream2 = reference("0:a:2");
  // 500 ms at 48 frames each is 24000; a shorter reference would weaken the comparisons below.
  ASSERT_EQ(stream1.size(), 500 * kPerMs);

  const std::string pair = ok_path(env.invoke("extract_clip_audio_window", {{"src", src},
                                                                            {"audioStream", 1},
                                                                            {"audioStreamR", 2},
                                                                            {"windowStartMs", 250},
                                                                            {"windowDurMs", 500}}));
  // The name lists the left and right stream, then the window's start and length, so a different
  // choice of any of them gives a different file.
  EXPECT_EQ(fs::path(pair), env.frag_cache() / (key + "-pair1_2-w250-500.wav"));
  const std::string mic =
      ok_path(env.invoke("extract_clip_audio_window", {{"src", src},
                                                       {"audioStream", 1},
                                                       {"audioStreamR", nullptr},
                                                       {"windowStartMs", 250},
                                                       {"windowDurMs", 500}}));
  // A null right stream counts as none and selects the one-stream form of the name.
  EXPECT_EQ(fs::path(mic), env.frag_cache() / (key + "-mic1-w250-500.wav"));

  const Wav p = read_wav(pair);
  const Wav m = read_wav(mic);
  for (const Wav* wav : {&p, &m}) {
    EXPECT_EQ(wav->rate, kRate);
    EXPECT_EQ(wav->channels, 2);
    // Has to hold before the loop below, which reads both files up to the reference's length.
    ASSERT_EQ(wav->frames(), stream1.size());
  }
  // The pair is copied as it is; the one stream goes to both sides through ffmpeg's default
  // mono-to-stereo conversion, at -3 dB.
  size_t left_diff = 0, right_diff = 0, mic_diff = 0;
  for (size_t f = 0; f < stream1.size(); ++f) {
    // Differences are counted, so a shifted or swapped channel gives one failure instead of
    // thousands.
    left_diff += p.at(f, 0) != stream1[f];
    right_diff += p.at(f, 1) != stream2[f];
    // A reference sample of 10000 should come out near 7071 on both sides; one step of difference
    // is allowed for rounding.
    mic_diff += m.at(f, 0) != m.at(f, 1) || std::abs(m.at(f, 0) - stream1[f] * M_SQRT1_2) > 1;
  }
  EXPECT_EQ(left_diff, 0u);
  EXPECT_EQ(right_diff, 0u);
  EXPECT_EQ(mic_diff, 0u);
  EXPECT_GT(p.peak(0, p.frames()), 1000);
  // The caller names the streams, so nothing has to be probed.
  EXPECT_TRUE(env.ffprobe_calls().empty());
  const auto calls = env.ffmpeg_calls();
  ASSERT_EQ(calls.size(), 2u);
  // Skips five leading arguments and compares the next six, the length of `window`.
  EXPECT_EQ(Strings(calls[0].args.begin() + 5, calls[0].args.begin() + 11), window);
}

// The three commands, each over one source file.
struct CommandCase {
  const char* command;
  // A plain function pointer, which works because the lambdas in the table capture nothing.
  // `dur_ms` reaches only the run window; the other two ignore it.
  json (*args)(const std::string& src, int64_t dur_ms);
  bool refreshes_on_hit;
};
const CommandCase kCommands[] = {
    {"concat_run_audio",
     [](const std::string& src, int64_t) {
       return json{{"srcs", {src}}, {"startTcMs", {5000}}};
     },
     false},
    {"extract_run_audio_window",
     [](const std::string& src, int64_t dur_ms) {
       return json{{"srcs", {src}},
                   {"startTcMs", {5000}},
                   {"durMs", {dur_ms}},
                   {"windowStartMs", 0},
                   {"windowDurMs", 1000}};
     },
     false},
    {"extract_clip_audio_window",
     [](const std::string& src, int64_t) {
       return json{{"src", src}, {"audioStream", 0}, {"windowStartMs", 0}, {"windowDurMs", 600}};
     },
     true},
};

TEST(AudioWindowCache, RepeatsAnswerFromTheFileUntilTheSourceChanges) {
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.command);
    AudioEnv env(Tools::Quick);
    const std::string src = env.copy_of(MediaFixture::SineMonoWav, "source.wav");
    const std::string first = ok_path(env.invoke(c.command, c.args(src, 1000)));
    ASSERT_EQ(env.ffmpeg_calls().size(), 1u);
    // Remembered because the number of probes differs between commands; a hit must add none to it.
    const size_t probes = env.ffprobe_calls().size();

    // A hit runs nothing; a clip window's hit moves its modification time to now and keeps
    // its access time, the run files keep both.
    set_times(first, 1'000'000'000, 1'500'000'000);
    // Taken before the request, so a refreshed time can be equal or later but not earlier, even at
    // a resolution of whole seconds.
    const time_t before = ::time(nullptr);
    // For the run window this request differs from the first in durMs, 777 instead of 1000, and
    // must still find the same file.
    EXPECT_EQ(ok_path(env.invoke(c.command, c.args(src, 777))), first);  // durMs is not named
    EXPECT_EQ(env.ffmpeg_calls().size(), 1u);
    EXPECT_EQ(env.ffprobe_calls().size(), probes);
    const struct stat st = status_of(first);
    EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
    if (c.refreshes_on_hit) {
      EXPECT_GE(st.st_mtim.tv_sec, before);
    } else {
      EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    }

    // An empty file is no hit: it is made again under the same name.
    std::ofstream(first, std::ios::trunc).close();
    EXPECT_EQ(ok_path(env.invoke(c.command, c.args(src, 1000))), first);
    // The file's existence alone is not enough for a hit, so a truncated result repairs itself on
    // the next request.
    EXPECT_EQ(env.ffmpeg_calls().size(), 2u);
    EXPECT_GT(fs::file_size(first), 0u);

    // Touching the source names a new file.
    set_times(src, 1'600'000'000, 1'600'000'000);
    // Only the times were changed, not the contents, so the name depends on the modification time
    // and stale sound is not served.
    const std::string touched = ok_path(env.invoke(c.command, c.args(src, 1000)));
    EXPECT_NE(touched, first);
    EXPECT_EQ(env.ffmpeg_calls().size(), 3u);
  }
}

TEST(AudioWindowCache, NameFollowsAnchorWindowTrimAndSelection) {
  AudioEnv env(Tools::Quick);
  const std::string src = testing::media_fixture(MediaFixture::SineMonoWav).string();
  // Two sources, so that the start times differ and the anchor and the per-source lists have
  // something to act on.
  const json base = {{"srcs", {src, src}},
                     {"startTcMs", {10000, 10400}},
                     {"durMs", {1000, 1000}},
                     {"windowStartMs", 0},
                     {"windowDurMs", 1000}};
  const std::string base_path = ok_path(env.invoke("extract_run_audio_window", base));
  // Each entry changes one argument of the base request and must change the name by itself.
  const std::pair<const char*, json> changes[] = {
      {"runAnchorMs", 9000},       {"windowStartMs", 10},       {"windowDurMs", 1001},
      {"sourceStartMs", {0, 100}}, {"sourceDurationMs", {500}}, {"audioChannels", {0}},
  };
  std::set<std::string> names = {base_path};
  for (const auto& [key, value] : changes) {
    json args = base;
    args[key] = value;
    names.insert(ok_path(env.invoke("extract_run_audio_window", args)));
  }
  // The set drops repeats, so seven names mean that no two of the base and its six variants share
  // a file.
  EXPECT_EQ(names.size(), std::size(changes) + 1);
  // Equivalent spellings name the same file: a negative start is 0, an anchor of 0 is absent.
  json same = base;
  same["windowStartMs"] = -400;
  same["runAnchorMs"] = 0;
  // One entry for two sources: the negative start counts as 0, and so does the missing one for the
  // second source.
  same["sourceStartMs"] = {-5};
  const size_t calls = env.ffmpeg_calls().size();
  EXPECT_EQ(ok_path(env.invoke("extract_run_audio_window", same)), base_path);
  // Equal names could still hide a new run; the unchanged count shows that the existing file was
  // served.
  EXPECT_EQ(env.ffmpeg_calls().size(), calls);
}

TEST(AudioWindowCache, ConcurrentRequestsShareOneFfmpegRun) {
  const std::string src = testing::media_fixture(MediaFixture::SineMonoWav).string();
  RunWindowRequest request;
  request.run.srcs = {src};
  request.run.start_tc_ms = {0};
  request.dur_ms = {1000};
  // Longer than the 1000 ms source, so the shared result must also contain the silent tail: 1500 *
  // 48 = 72000 frames.
  request.window_dur_ms = 1500;
  struct Case {
    const char* name;
    std::string before;  // shell text the stand-in runs before ffmpeg
    std::string failure;
  };
  // The pause keeps the first run going while the second request arrives. In the failure case a
  // late request would find neither a file nor a run to join, and would start ffmpeg again.
  const Case cases[] = {
      {"success", "sleep 0.5", ""},
      {"failure", "sleep 0.5; exit 4", "ffmpeg audio-window extract failed (exit exit status: 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DirApp app(dir / "data");
    StandInTools tools(dir / "tools");
    tools.add_logging("ffmpeg", c.before);
    const std::string ffmpeg = (tools.dir() / "ffmpeg").string();
    std::string answers[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
      // `t` is captured by value because the loop goes on changing it. Each thread writes its own
      // answer, and both are read only after the joins.
      threads[t] = std::thread([&, t] {
        try {
          answers[t] = extract_run_audio_window(app, request, ffmpeg).string();
        } catch (const CommandError& e) {
          // An exception leaving a thread function would end the whole process, so a failure is
          // turned into text that can be compared.
          answers[t] = std::string("error: ") + e.what();
        }
      });
    }
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(tools.calls("ffmpeg").size(), 1u);
    // A request that waited gets the outcome of the shared run, the same path or the same error
    // text.
    EXPECT_EQ(answers[0], answers[1]);
    if (c.failure.empty()) {
      EXPECT_EQ(read_wav(answers[0]).frames(), 1500 * kPerMs);
    } else {
      EXPECT_EQ(answers[0], "error: " + c.failure);
    }
    // Nothing but the finished file stays in the cache folder.
    size_t files = 0;
    // Iterating without an error code throws if the folder is absent, so it must exist after a
    // failed run as well.
    for (const auto& e : fs::directory_iterator(dir / "data" / kFragCacheFolder)) {
      ++files;
      EXPECT_EQ(e.path().string(), answers[0]);
    }
    EXPECT_EQ(files, c.failure.empty() ? 1u : 0u);
  }
}

TEST(AudioWindowFailures, UnresolvedDataFolder) {
  const std::string src = testing::media_fixture(MediaFixture::SineMonoWav).string();
  // An empty path makes this app report its data folder as unresolved.
  DirApp app{fs::path()};
  RunWindowRequest window;
  window.run.srcs = {src};
  window.run.start_tc_ms = {0};
  window.window_dur_ms = 1000;
  auto failure = [](auto&& fn) {
    try {
      fn();
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
    // Returned when nothing was thrown, so an unexpected success shows up as a text mismatch.
    return std::string("<no failure>");
  };
  EXPECT_EQ(failure([&] { concat_run_audio(app, window.run, "ffmpeg"); }),
            "failed to resolve app data dir");
  EXPECT_EQ(failure([&] { extract_run_audio_window(app, window, "ffmpeg"); }),
            "failed to resolve app data dir");
  // The clip command puts its own prefix before the shared text. The request is stream 0 with no
  // right stream, from 0 for 1000 ms.
  EXPECT_EQ(failure([&] {
              extract_clip_audio_window(app, {src, 0, {}, 0, 1000}, "ffmpeg");
            }),
            "app data dir: failed to resolve app data dir");
}

TEST(AudioWindowFailures, EveryFailureText) {
  // The stand-in ffmpeg's last argument is where it should write.
  const std::string last = "for a in \"$@\"; do out=$a; done; ";
  // Leaves a partial output before failing, so the check for an empty cache folder has something
  // to catch.
  const std::string fails = last + "echo partial > \"$out\"; exit 3";
  const std::string killed = last + "echo partial > \"$out\"; kill -9 $$";
  // Success without any file and, in the next script, success with an empty one must both be
  // reported as an empty file.
  const std::string writes_nothing = "exit 0";
  const std::string writes_empty = last + ": > \"$out\"";
  // A marker that the loop compares against, not a script to run.
  const std::string not_executable = "<not executable>";
  const std::string sine = testing::media_fixture(MediaFixture::SineMonoWav).string();
  const std::string video = testing::media_fixture(MediaFixture::IntraOnlyMov).string();

  const json mix = {{"srcs", {sine}}, {"startTcMs", {0}}};
  auto window_over = [](const std::string& src, int64_t start_ms, int64_t dur_ms) {
    return json{{"srcs", {src}},
                {"startTcMs", {0}},
                {"durMs", {1000}},
                {"windowStartMs", start_ms},
                {"windowDurMs", dur_ms}};
  };
  const json window = window_over(sine, 0, 1000);
  // The source ends at 1000 ms and the window begins at 5000, so no source is in it. In the next
  // request a source is in the window but has no audio stream. The two report failures with
  // different texts.
  const json nothing_plays = window_over(sine, 5000, 1000);
  const json no_audio_plays = window_over(video, 0, 1000);
  const json clip = {{"src", sine}, {"audioStream", 0}, {"windowStartMs", 0}, {"windowDurMs", 500}};
  const std::string eacces = "Permission denied (os error 13)";

  struct Case {
    const char* command;
    json args;
    std::string ffmpeg;  // the stand-in's script; empty: the logging one
    std::string text;
    // Runs that really started: 0 where the request is refused beforehand or the tool cannot be
    // executed.
    size_t ffmpeg_runs;
  };
  // The second case has both an empty list and a zero length, which fixes the order of those
  // checks. Texts are compared in full, including the doubled "exit exit status" and the hint
  // about PATH that only some of the calls add.
  const Case cases[] = {
      {"concat_run_audio",
       {{"srcs", json::array()}, {"startTcMs", {1}}},
       "",
       "concat_run_audio: empty src list",
       0},
      {"extract_run_audio_window", with(window_over(sine, 0, 0), "srcs", json::array()), "",
       "extract_run_audio_window: empty src list", 0},
      {"extract_run_audio_window", window_over(sine, 0, 0), "",
       "extract_run_audio_window: window_dur_ms must be > 0", 0},
      {"extract_run_audio_window", window_over(sine, 0, -30000), "",
       "extract_run_audio_window: window_dur_ms must be > 0", 0},
      {"concat_run_audio",
       {{"srcs", {video}}, {"startTcMs", {0}}},
       "",
       "concat_run_audio: no input has an audio stream",
       0},
      {"extract_clip_audio_window", with(clip, "src", "/nonexistent/clip.mov"), "",
       "Cannot stat /nonexistent/clip.mov", 0},
      {"extract_clip_audio_window", with(clip, "src", "https://cdn.example/a.mov"), "",
       "Cannot stat https://cdn.example/a.mov", 0},
      {"extract_run_audio_window", window_over("concat:" + sine + "|" + sine, 0, 1000), "",
       "unsupported URL scheme 'concat': only http and https sources are accepted", 0},
      {"concat_run_audio", mix, fails, "ffmpeg run-audio mix failed (exit exit status: 3)", 1},
      {"extract_run_audio_window", window, fails,
       "ffmpeg audio-window extract failed (exit exit status: 3)", 1},
      {"extract_run_audio_window", nothing_plays, fails,
       "ffmpeg audio-window extract failed (exit exit status: 3)", 1},
      {"extract_run_audio_window", no_audio_plays, fails,
       "ffmpeg silence window failed (exit exit status: 3)", 1},
      {"extract_clip_audio_window", clip, fails, "mic-window extract failed (exit exit status: 3)",
       1},
      {"extract_clip_audio_window", clip, killed,
       "mic-window extract failed (exit signal: 9 (SIGKILL))", 1},
      {"concat_run_audio", mix, not_executable,
       "Failed to run ffmpeg: " + eacces + ". Is ffmpeg on PATH?", 0},
      {"extract_run_audio_window", nothing_plays, not_executable,
       "Failed to run ffmpeg: " + eacces + ". Is ffmpeg on PATH?", 0},
      {"extract_run_audio_window", no_audio_plays, not_executable,
       "Failed to run ffmpeg: " + eacces, 0},
      {"extract_clip_audio_window", clip, not_executable, "Failed to run ffmpeg: " + eacces, 0},
      {"concat_run_audio", mix, writes_nothing, "ffmpeg run-audio mix produced an empty file", 1},
      {"extract_run_audio_window", window, writes_empty,
       "ffmpeg audio-window extract produced an empty file", 1},
      {"extract_run_audio_window", no_audio_plays, writes_empty,
       "ffmpeg silence window produced an empty file", 1},
      {"extract_clip_audio_window", clip, writes_nothing,
       "mic-window extract produced an empty file", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " -> " + c.text);
    AudioEnv env;
    if (c.ffmpeg == not_executable) {
      // Removing the file first matters: writing over it would keep its execute permission. The
      // new file gets none, so starting it fails with "Permission denied".
      fs::remove(env.tools.dir() / "ffmpeg");
      std::ofstream(env.tools.dir() / "ffmpeg") << "#!/bin/sh\n";
    } else if (!c.ffmpeg.empty()) {
      env.tools.add_script("ffmpeg", c.ffmpeg);
    }
    EXPECT_EQ(error_text(env.invoke(c.command, c.args)), c.text);
    EXPECT_EQ(env.ffmpeg_calls().size(), c.ffmpeg_runs);
    EXPECT_EQ(env.cache_files(), Strings{});  // no partial file is left to be served
  }
}

TEST(AudioWindowFailures, ArgumentsAreReadInTheirOrder) {
  // Each case is wrong in more than one place, and the argument read first must be the one named.
  // The second shows that a missing argument counts as an error in its turn. The last has an empty
  // list and a zero window as well, yet audioChannels is named, so all arguments are read before
  // any values are checked.
  const std::pair<const char*, json> cases[] = {
      // srcs, startTcMs, durMs, windowStartMs, windowDurMs, runAnchorMs, sourceStartMs,
      // sourceDurationMs, audioChannels
      {"durMs", {{"srcs", {"a"}}, {"startTcMs", {0}}, {"durMs", "x"}, {"windowDurMs", 1.5}}},
      {"windowStartMs",
       {{"srcs", {"a"}}, {"startTcMs", {0}}, {"durMs", {1}}, {"windowDurMs", 1.5}}},
      {"runAnchorMs",
       {{"srcs", {"a"}},
        {"startTcMs", {0}},
        {"durMs", {1}},
        {"windowStartMs", 0},
        {"windowDurMs", 10},
        {"runAnchorMs", "x"},
        {"sourceStartMs", "x"}}},
      {"audioChannels",
       {{"srcs", json::array()},
        {"startTcMs", {0}},
        {"durMs", {1}},
        {"windowStartMs", 0},
        {"windowDurMs", 0},
        {"audioChannels", {-1}}}},
  };
  for (const auto& [key, args] : cases) {
    AudioEnv env;
    const std::string text = error_text(env.invoke("extract_run_audio_window", args));
    // Only the start is compared, up to the command's name; the reason that follows is left open.
    EXPECT_TRUE(text.starts_with(std::string("invalid args `") + key +
                                 "` for command `extract_run_audio_window`"))
        << text;
  }
  AudioEnv env;
  // The fraction in sourceDurationMs is refused before the wrong type of audioChannels is reached.
  EXPECT_TRUE(error_text(env.invoke("concat_run_audio", {{"srcs", {"a"}},
                                                         {"startTcMs", {0}},
                                                         {"sourceDurationMs", {0.5}},
                                                         {"audioChannels", "x"}}))
                  .starts_with("invalid args `sourceDurationMs`"));
  // A stream number cannot be negative, and this is reported ahead of the bad window length.
  EXPECT_TRUE(error_text(env.invoke("extract_clip_audio_window",
                                    {{"src", "a"}, {"audioStream", -1}, {"windowDurMs", "x"}}))
                  .starts_with("invalid args `audioStream`"));
}

}  // namespace
}  // namespace velkora
