/*
 * Checks the media probing helpers at three levels: text and JSON reductions run over tables of
 * literal input, the byte scan for fragmented files runs on small files written on the spot, and
 * the stream probes run on real media. Literal ffprobe JSON lets the tables cover malformed shapes
 * that no media file would give easily. Unusable input mostly turns into an empty optional, a zero
 * or false; probe_track_channels is the helper tested here for throwing instead. The table rows
 * are independent of each other, and a failing row is reported by its name or input.
 */
#include "media/probe/media_probes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "common/command_error.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::MediaFixture;
using testing::TempDir;

TEST(ParseRational, PositiveQuotientsOnly) {
  // The quotient must be a positive finite number, so a zero, a sign or a NaN leaves no value.
  // Both sides are read as floating point: 1e1/4 is 10 / 4 = 2.5. Parts after the second are
  // ignored, so 1/2/3 is 0.5. A leading plus is accepted, a leading space is not.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"25/1", 25.0},         {"1/2/3", 0.5},          {"30000/1001", 30000.0 / 1001.0},
      {"0/0", std::nullopt},  {"25", std::nullopt},    {"-25/1", std::nullopt},
      {"25/0", std::nullopt}, {"0/1", std::nullopt},   {"a/1", std::nullopt},
      {"1/", std::nullopt},   {" 1/2", std::nullopt},  {"+1/+2", 0.5},
      {"1e1/4", 2.5},         {"nan/1", std::nullopt},
  };
  // The comparison is exact, which is why the table writes 30000.0 / 1001.0 and not a rounded
  // 29.97.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_rational(text), expected) << text;
}

TEST(TimecodeToMs, DropFrameAndNominalRates) {
  const double ntsc = 30000.0 / 1001.0;
  struct Case {
    const char* text;
    std::optional<double> fps;
    std::optional<uint64_t> ms;
  };
  // Drop-frame text skips frame numbers, not frames. 00:01:00;02 is number 60 * 30 + 2 = 1802,
  // less the 2 skipped, so 1800 real frames; at 30000/1001 per second that is 60060 ms. An hour
  // skips 2 numbers in 54 of its 60 minutes: 108000 - 108 = 107892 frames, or 3599996 ms. Non-drop
  // text divides by the rounded rate: 12 frames at 24 are 500 ms.
  const Case cases[] = {
      {"01:00:00;00", ntsc, 3599996},
      {"00:01:00;02", ntsc, 60060},
      {"01:00:00;00", 60000.0 / 1001.0, 3599996},  // 4 frames dropped per minute above 47
      {"01:00:00.00", ntsc, 3599996},              // '.' marks drop frame too
      {"00:00:01:12", 24000.0 / 1001.0, 1500},     // non-drop counts at the nominal rate
      {"10:00:00:00", std::nullopt, 36000000},     // no frame rate: 25
      {"00:00:00:30", 25.0, 1200},                 // frames above the rate are taken as they are
      {"00:99:00:00", 25.0, 5940000},
      {"+1:00:00:00", 25.0, 3600000},
      {"00:00:00;01", ntsc, 33},
      {"00:00:01:00", 0.2, 1000},  // nominal rate at least 1
      {"01:00:00", 25.0, std::nullopt},
      {"01::00:00", 25.0, std::nullopt},
      {"01:00:00:0a", 25.0, std::nullopt},
      {"01:00:00:00:00", 25.0, std::nullopt},
      {"-1:00:00:00", 25.0, std::nullopt},
      {"", 25.0, std::nullopt},
      {"99999999999999999:00:00:00", 25.0, std::nullopt},  // would overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timecode_to_ms(c.text, c.fps), c.ms) << c.text;
  }
}

TEST(AudioProbeReduction, FallbacksAndCounting) {
  struct Case {
    const char* name;
    const char* output;
    const char* expected;  // the answer's JSON
  };
  // A time reference counts samples: 172800000 / 48000 is 3600 s, or 3600000 ms, while tcString
  // still shows the tag. Once a time reference is present, a missing sample rate or an overflow
  // gives no start at all, even with a timecode tag at hand. Unusable channel values become 0 but
  // keep their track, so trackIndex counts audio streams and not all streams.
  const Case cases[] = {
      {"time reference wins over a timecode tag",
       R"({"format":{"duration":"1.5","tags":{"time_reference":"172800000","timecode":"00:00:10:00"}},
           "streams":[{"codec_type":"audio","channels":2,"sample_rate":"48000"}]})",
       R"({"durationMs":1500,"sampleRate":48000,"startTcMs":3600000,"tcString":"00:00:10:00","fps":null,"tracks":[{"trackIndex":0,"channels":2}]})"},
      {"time reference without a sample rate gives no start",
       R"({"format":{"tags":{"time_reference":"48000","timecode":"01:00:00:00"}},"streams":[]})",
       R"({"durationMs":0,"sampleRate":0,"startTcMs":null,"tcString":"01:00:00:00","fps":null,"tracks":[]})"},
      {"a later audio stream supplies the sample rate; only audio streams are counted",
       R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"25/1","tags":{"timecode":"10:00:00:00"}},
                      {"codec_type":"audio","channels":-1,"sample_rate":"n/a"},
                      {"codec_type":"data","tags":{"timecode":"11:00:00:00"}},
                      {"codec_type":"audio","channels":6,"sample_rate":"+44100"},
                      {"codec_type":"audio","channels":1.0,"sample_rate":"96000"}]})",
       R"({"durationMs":0,"sampleRate":44100,"startTcMs":36000000,"tcString":"10:00:00:00","fps":25.0,"tracks":[{"trackIndex":0,"channels":0},{"trackIndex":1,"channels":6},{"trackIndex":2,"channels":0}]})"},
      {"the first stream timecode, even empty, from any stream; a failing conversion",
       R"({"streams":[{"tags":{"timecode":""}},{"codec_type":"video","avg_frame_rate":"30000/1001","tags":{"timecode":"01:00:00;00"}}]})",
       R"({"durationMs":0,"sampleRate":0,"startTcMs":null,"tcString":"","fps":29.97002997002997,"tracks":[]})"},
      {"format timecode wins over a stream timecode",
       R"({"format":{"duration":"N/A","tags":{"timecode":"00:00:01:00"}},"streams":[{"codec_type":"video","r_frame_rate":"24/1","tags":{"timecode":"05:00:00:00"}}]})",
       R"({"durationMs":0,"sampleRate":0,"startTcMs":1000,"tcString":"00:00:01:00","fps":24.0,"tracks":[]})"},
      {"odd shapes fall back",
       R"({"format":{"duration":"-3","tags":{"time_reference":"-1","timecode":7}},"streams":{"codec_type":"audio"}})",
       R"({"durationMs":0,"sampleRate":0,"startTcMs":null,"tcString":null,"fps":null,"tracks":[]})"},
      {"a time reference too large for milliseconds gives no start",
       R"({"format":{"tags":{"time_reference":"18446744073709551615"}},"streams":[{"codec_type":"audio","channels":1,"sample_rate":"1"}]})",
       R"({"durationMs":0,"sampleRate":1,"startTcMs":null,"tcString":null,"fps":null,"tracks":[{"trackIndex":0,"channels":1}]})"},
  };
  // Comparing the serialised text also pins the order of the keys and the form of numbers, such as
  // 25.0 instead of 25, which a comparison of JSON values would let pass.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(to_json(audio_probe_from_ffprobe(json::parse(c.output)))), c.expected)
        << c.name;
  }
}

TEST(SamplePackets, EveryPacketMustBeAKeyFrame) {
  struct Case {
    const char* output;
    size_t count;
    bool all_intra;
  };
  // Every entry counts as a packet, but one with missing or non-text flags is not a key frame. An
  // empty or misshapen list must give false: "all packets are key frames" would otherwise hold for
  // a file about which nothing is known.
  const Case cases[] = {
      {R"({"packets":[{"flags":"K__"},{"flags":"K_"}]})", 2, true},
      {R"({"packets":[{"flags":"K__"},{"flags":"___"}]})", 2, false},
      {R"({"packets":[{"flags":"K__"},{}]})", 2, false},
      {R"({"packets":[{"flags":"K__"},{"flags":1}]})", 2, false},
      {R"({"packets":[]})", 0, false},
      {R"({"packets":{}})", 0, false},
      {R"({})", 0, false},
  };
  for (const auto& c : cases) {
    const PacketSample s = sample_packets(json::parse(c.output));
    EXPECT_EQ(s.count, c.count) << c.output;
    EXPECT_EQ(s.all_intra, c.all_intra) << c.output;
  }
}

// Big-endian bytes, as in box sizes: 16 becomes 00 00 00 10. Each conversion to char keeps the low
// eight bits of the shifted value.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

TEST(DetectMfra, HeadAndTailRules) {
  const std::string filler_1m(1024 * 1024, 'x');
  // The size field covers the whole box: 4 bytes of size, 4 of type and 8 of content make 16.
  const std::string mfra16 = be32(16) + "mfra" + std::string(8, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    bool fragmented;
  };
  // Two searches are pinned. "mvex" counts anywhere in the head, even inside other data, but not
  // 300 KiB in. "mfra" counts near the end of the file and needs a size of at least 8; one full
  // MiB of filler after it puts it out of reach. A file of 15 bytes is too short for either.
  const Case cases[] = {
      {"mfra at the end", std::string(100, 'x') + mfra16, true},
      {"mfra ending 16 bytes before the end", std::string(100, 'x') + mfra16 + std::string(16, 'y'),
       true},
      {"mfra ending 8 bytes before the end", std::string(100, 'x') + mfra16 + std::string(8, 'y'),
       false},
      {"mfra size below 8", std::string(100, 'x') + be32(4) + "mfra" + std::string(4, 'z'), false},
      {"mvex inside media data of the head", "abcmvexdefghijklmnop", true},
      {"15 bytes", "mvex" + std::string(11, 'x'), false},
      {"neither", std::string(4096, 'x'), false},
      {"mvex beyond the head", std::string(300 * 1024, 'x') + "mvex", false},
      {"mfra at the end of a large file", filler_1m + filler_1m + mfra16, true},
      {"mfra before the last MiB", filler_1m + mfra16 + filler_1m, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path file = dir / "f.bin";
    // Each row reuses the same file, so truncation keeps bytes of a longer row out of a shorter
    // one. The temporary stream is closed at the end of this statement, before detect_mfra opens
    // the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(detect_mfra(file.string()), c.fragmented) << c.name;
  }
  // A missing file and a folder are plain "not fragmented" answers, not errors.
  EXPECT_FALSE(detect_mfra((dir / "missing.mp4").string()));
  EXPECT_FALSE(detect_mfra(dir.path().string()));
  EXPECT_TRUE(detect_mfra(media_fixture(MediaFixture::FragmentedMp4).string()));
  EXPECT_FALSE(detect_mfra(media_fixture(MediaFixture::LongGopMp4).string()));
}

TEST(AudioStreamProbes, CountsAndChannelsPerStream) {
  const std::string multi = media_fixture(MediaFixture::MultiAudioMov).string();
  const std::string silent = media_fixture(MediaFixture::IntraOnlyMov).string();
  EXPECT_EQ(count_audio_streams(multi), 2u);
  EXPECT_EQ(count_audio_streams(silent), 0u);
  // A failed probe cannot be told from a file without audio: both count 0.
  EXPECT_EQ(count_audio_streams("/nonexistent/clip.mov"), 0u);
  // The file named twice here has two audio streams, so a count of 0 shows that the text was not
  // opened as an ffmpeg concat source.
  EXPECT_EQ(count_audio_streams("concat:" + multi + "|" + multi), 0u);
  EXPECT_EQ(probe_track_channels(multi, 0), 2u);
  EXPECT_EQ(probe_track_channels(multi, 1), 1u);

  // The file has audio streams 0 and 1. For index 2 the channel count comes back empty, so the
  // failure shows up in parsing the number. The other two rows fail on the source itself.
  const std::pair<std::pair<std::string, uint32_t>, std::string> failures[] = {
      {{multi, 2}, "Couldn't parse channel count '': cannot parse integer from empty string"},
      {{"/nonexistent/clip.mov", 0},
       "ffprobe failed: /nonexistent/clip.mov: No such file or directory"},
      {{"file:" + multi, 0},
       "unsupported URL scheme 'file': only http and https sources are accepted"},
  };
  for (const auto& [input, text] : failures) {
    try {
      probe_track_channels(input.first, input.second);
      // Reached only when the call returns without throwing.
      ADD_FAILURE() << input.first;
    } catch (const CommandError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

}  // namespace
}  // namespace velkora
