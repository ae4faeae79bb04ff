// The pure part of the audio windows: run timing, cache name texts, filter graphs and argument
// lists.
#include "media/audio/run_audio.h"

#include <gtest/gtest.h>

#include <limits>

#include "build_paths.h"
#include "media/audio/clip_audio.h"

namespace velkora {
namespace {

using Strings = std::vector<std::string>;
// Used to push starts and lengths to the top of the range, where a plain start + length would
// overflow a signed 64-bit sum.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The source count and the start list are separate arguments, so a test can pass fewer starts than
// sources. Trims, durations and channels stay unset here.
RunSources run_of(size_t count, std::vector<int64_t> starts) {
  RunSources run;
  for (size_t i = 0; i < count; ++i)
    run.srcs.push_back("/media/" + std::to_string(i) + ".mov");
  run.start_tc_ms = std::move(starts);
  return run;
}

// Collects the offsets in slot order, so one comparison covers the whole layout and a failure
// prints every offset.
std::vector<int64_t> rels(const RunLayout& layout) {
  std::vector<int64_t> out;
  for (const auto& slot : layout.slots)
    out.push_back(slot.rel);
  return out;
}

// The anchor is a positive override, or else the smallest positive start, or 0 if there is none.
// Each offset is start minus anchor, floored at 0: with anchor 10000, a start of 12500 gives 2500,
// while an override of 11000 turns 10000 into 0 rather than -1000. A missing or non-positive start
// also gives 0.
TEST(RunLayout, AnchorsAndPlacesEverySource) {
  struct Case {
    const char* name;
    size_t count;
    std::vector<int64_t> starts;
    std::optional<int64_t> anchor_override;
    int64_t anchor;
    std::vector<int64_t> rels;
  };
  const Case cases[] = {
      {"smallest positive start", 3, {10000, 12500, 0}, std::nullopt, 10000, {0, 2500, 0}},
      {"starts shorter than sources", 3, {5000}, std::nullopt, 5000, {0, 0, 0}},
      {"no positive start", 3, {0, -40, 0}, std::nullopt, 0, {0, 0, 0}},
      {"anchor override", 2, {10000, 12500}, 9000, 9000, {1000, 3500}},
      {"override of 0 is absent", 2, {10000, 12500}, 0, 10000, {0, 2500}},
      {"negative override is absent", 2, {10000, 12500}, -5, 10000, {0, 2500}},
      {"override after a start", 2, {10000, 12500}, 11000, 11000, {0, 1500}},
      {"start of 1 counts", 2, {1, 1001}, std::nullopt, 1, {0, 1000}},
  };
  for (const auto& c : cases) {
    const RunLayout layout = layout_run(run_of(c.count, c.starts), c.anchor_override);
    EXPECT_EQ(layout.anchor, c.anchor) << c.name;
    EXPECT_EQ(rels(layout), c.rels) << c.name;
    EXPECT_FALSE(layout.trimmed) << c.name;
    EXPECT_TRUE(layout.channels.empty()) << c.name;
  }
}

// The trim lists have three entries for four sources, so slot 3 checks that a missing entry reads
// as 0, just like the clamped -3 and -7 in slots 1 and 2.
TEST(RunLayout, TrimsAreClampedAndMarkTheRun) {
  RunSources run = run_of(4, {0, 0, 0, 0});
  run.source_start_ms = std::vector<int64_t>{1500, -3, 0};
  run.source_duration_ms = std::vector<int64_t>{3000, 0, -7};
  run.audio_channels = std::vector<uint32_t>{2, 0};
  const RunLayout layout = layout_run(run, std::nullopt);
  ASSERT_EQ(layout.slots.size(), 4u);
  EXPECT_EQ(layout.slots[0].in, 1500);
  EXPECT_EQ(layout.slots[0].len, 3000);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(layout.slots[i].in, 0) << i;
    EXPECT_EQ(layout.slots[i].len, 0) << i;
  }
  EXPECT_TRUE(layout.trimmed);
  EXPECT_EQ(layout.channels, (std::vector<uint32_t>{2, 0}));

  // With the durations dropped, -1 is the sole non-zero trim value left, so a false result shows
  // that the flag is judged after clamping, not on the raw input.
  run.source_start_ms = std::vector<int64_t>{-1, 0, 0, 0};
  run.source_duration_ms = std::nullopt;
  EXPECT_FALSE(layout_run(run, std::nullopt).trimmed);  // only clamped values: no trim
}

// A slot ends at offset + length if the length is positive, else at offset + full duration if that
// is positive, else never. Touching does not count: 3000 + 1000 = 4000 misses the window, 3000 +
// 1001 = 4001 is in. In the "length wins" case 3000 + 800 = 3800 misses, although the 9000 ms
// duration would reach far into the window.
TEST(RunWindow, OverlapIsStrictAndUsesTheBestKnownEnd) {
  // Window [4000, 6000) on the run timeline.
  struct Case {
    const char* name;
    // The values are the offset on the run timeline, the trim start inside the source and the
    // trimmed length, in that order; a length of 0 means none was given.
    RunSlot slot;
    // Durations are matched to slots by index; an empty list means the duration is unknown.
    std::vector<int64_t> dur_ms;
    bool overlaps;
  };
  const Case cases[] = {
      {"ends exactly at the window start", {3000, 0, 0}, {1000}, false},
      {"ends just inside", {3000, 0, 0}, {1001}, true},
      {"starts exactly at the window end", {6000, 0, 0}, {5000}, false},
      {"starts just inside", {5999, 0, 0}, {1}, true},
      {"length wins over the full duration", {3000, 500, 800}, {9000}, false},
      {"length reaches in", {3000, 0, 1200}, {}, true},
      {"no length: unbounded", {0, 0, 0}, {}, true},
      {"duration not positive: unbounded", {0, 0, 0}, {-1}, true},
      {"unbounded but after the window", {7000, 0, 0}, {}, false},
  };
  const RunWindowSpan window = run_window_span(4000, 2000);
  EXPECT_EQ(window.start, 4000);
  EXPECT_EQ(window.end, 6000);
  for (const auto& c : cases) {
    RunLayout layout;
    layout.slots = {c.slot};
    // Each layout holds a single slot, so a non-empty result can only mean that this slot
    // overlaps.
    EXPECT_EQ(!overlapping_sources(layout, c.dur_ms, window).empty(), c.overlaps) << c.name;
  }
}

// The start is clamped before the end is worked out: -2500 with a length of 1000 gives [0, 1000),
// not an end of -1500. A sum beyond the range stops at the maximum instead of wrapping.
TEST(RunWindow, SpanClampsTheStartAndNeverOverflows) {
  const RunWindowSpan negative = run_window_span(-2500, 1000);
  EXPECT_EQ(negative.start, 0);
  EXPECT_EQ(negative.end, 1000);
  const RunWindowSpan huge = run_window_span(kMax - 10, kMax);
  EXPECT_EQ(huge.end, kMax);
  // A source far out with a huge length still compares sanely.
  RunLayout layout;
  // In the huge window slot 0 overlaps, while slot 1 ends at 5 + 10 = 15, long before it. In the
  // window [0, 10) slot 0 starts far too late, and slot 1 has an end of 5 + kMax, which must
  // saturate: a wrapped negative end would drop it.
  layout.slots = {{kMax - 100, 0, kMax}, {5, 0, 0}};
  EXPECT_EQ(overlapping_sources(layout, {0, 10}, huge), (std::vector<size_t>{0}));
  EXPECT_EQ(overlapping_sources(layout, {kMax, kMax}, run_window_span(0, 10)),
            (std::vector<size_t>{1}));
}

// The order of the texts is fixed: one per source, then the window, the trims and the channel
// selection. A source text joins path, size, modification time and offset, so the second one ends
// in 12500 - 10000 = 2500.
TEST(RunCacheName, TextsFollowSourcesWindowTrimAndSelection) {
  RunSources run;
  run.srcs = {"/media/a.mov", "/media/b.mov"};
  run.start_tc_ms = {10000, 12500};
  run.source_start_ms = std::vector<int64_t>{0, 1500};
  run.source_duration_ms = std::vector<int64_t>{0, 3000};
  // The channels are one selection for the whole run, not a value per source, so three entries for
  // two sources are valid.
  run.audio_channels = std::vector<uint32_t>{0, 1, 2};
  const RunLayout layout = layout_run(run, std::nullopt);
  const std::vector<SourceStamp> stamps = {{1024, 1'700'000'000'123'456'789ull}, {}};
  // The window text carries the clamped start, so a request at -20 is written as 0.
  const RunWindowSpan window = run_window_span(-20, 30000);
  const Strings texts = run_cache_texts(run, layout, stamps, &window);
  EXPECT_EQ(texts, (Strings{"/media/a.mov|1024|1700000000123456789|0", "/media/b.mov|0|0|2500",
                            "0|30000", "|s0=0,0", "|s1=1500,3000", "|ch=0,1,2"}));
  // SipHash-1-3 over each text followed by 0xFF (value from an independent implementation).
  EXPECT_EQ(run_cache_hash(texts), "db1db9c3a081573b");
  // The expected hashes are fixed literals, so a change to the hashing fails here instead of
  // quietly giving every cached run a new name.
  EXPECT_EQ(run_cache_hash({"a|1|2"}), "3066bb184b63afdc");  // the identity key of a|1|2

  // The run mix has no window text; an untrimmed run without selection has only the sources.
  RunSources plain = run;
  // An absent list and an empty one must give the same texts, so both forms are used here.
  plain.source_start_ms = std::nullopt;
  plain.source_duration_ms = std::vector<int64_t>{};
  plain.audio_channels = std::vector<uint32_t>{};
  EXPECT_EQ(run_cache_texts(plain, layout_run(plain, std::nullopt), stamps, nullptr),
            (Strings{"/media/a.mov|1024|1700000000123456789|0", "/media/b.mov|0|0|2500"}));
}

// A file that can't be read gives a stamp of zeros rather than an error.
TEST(RunCacheName, StampReadsTheFileStatus) {
  const SourceStamp missing = source_stamp("/nonexistent/velkora/source.mov");
  EXPECT_EQ(missing.size, 0u);
  EXPECT_TRUE(missing.mtime_ns == 0);
  // The path is joined by literal concatenation, so the macro must expand to a string literal.
  const SourceStamp here = source_stamp(VELKORA_SOURCE_DIR "/CMakeLists.txt");
  EXPECT_GT(here.size, 0u);
  EXPECT_TRUE(here.mtime_ns > 0);
}

// Each selected channel weighs 1/n, written with four decimals, so three channels get 0.3333 and
// six get 0.1667. Terms keep the order of the selection. An empty selection still yields a clause,
// with empty sides; the graph tests below pass an empty string when there is no selection.
TEST(PanStereoClause, AveragesTheSelectionOnBothSides) {
  const std::pair<std::vector<uint32_t>, std::string> cases[] = {
      {{0, 1}, "pan=stereo|c0=0.5000*c0+0.5000*c1|c1=0.5000*c0+0.5000*c1"},
      {{2}, "pan=stereo|c0=1.0000*c2|c1=1.0000*c2"},
      {{0, 1, 2}, "pan=stereo|c0=0.3333*c0+0.3333*c1+0.3333*c2|c1=0.3333*c0+0.3333*c1+0.3333*c2"},
      {{5, 3, 1, 0, 7, 2},
       "pan=stereo|c0=0.1667*c5+0.1667*c3+0.1667*c1+0.1667*c0+0.1667*c7+"
       "0.1667*c2|c1=0.1667*c5+0.1667*c3+0.1667*c1+0.1667*c0+0.1667*c7+"
       "0.1667*c2"},
      {{}, "pan=stereo|c0=|c1="},
  };
  for (const auto& [channels, clause] : cases)
    EXPECT_EQ(pan_stereo_clause(channels), clause);
}

// The end is trim start + length, so 1500 + 3000 gives 4.500, and it is left out when the length
// is 0. The offset plays no part: 9000 alone gives no trim. The trailing comma lets the text be
// put straight in front of the next filter.
TEST(SourceTrim, KeepsTheUsedPart) {
  const std::pair<RunSlot, std::string> cases[] = {
      {{0, 1500, 3000}, "atrim=start=1.500:end=4.500,asetpts=PTS-STARTPTS,"},
      {{0, 1500, 0}, "atrim=start=1.500,asetpts=PTS-STARTPTS,"},
      {{0, 0, 2001}, "atrim=start=0.000:end=2.001,asetpts=PTS-STARTPTS,"},
      {{9000, 0, 0}, ""},
  };
  for (const auto& [slot, trim] : cases)
    EXPECT_EQ(source_trim(slot), trim);
  EXPECT_EQ(seconds_text(12345), "12.345");
  EXPECT_EQ(seconds_text(0), "0.000");
}

// One stream is used directly, two are merged, three or more give the first, and none skips the
// source. A trim on two streams is applied to each before the merge. A pan clause takes the place
// of both the merge and the stereo format step.
TEST(RunMixGraph, ClauseShapesByStreamsTrimAndSelection) {
  struct Case {
    const char* name;
    // Each input holds its ffmpeg input number, its slot and its count of audio streams. The
    // number also names the labels, so input 3 ends in [a3] even when it is alone.
    std::vector<RunInput> inputs;
    std::string pan;
    std::string graph;
  };
  const std::string pan01 = pan_stereo_clause({0, 1});
  const Case cases[] = {
      {"one stream each, delayed",
       {{0, {0, 0, 0}, 1}, {1, {2500, 0, 0}, 1}},
       "",
       "[0:a:0]aformat=channel_layouts=stereo,adelay=0:all=1[a0];"
       "[1:a:0]aformat=channel_layouts=stereo,adelay=2500:all=1[a1];"
       "[a0][a1]amix=inputs=2:normalize=0:dropout_transition=0[aout]"},
      {"two streams merged",
       {{0, {700, 0, 0}, 2}},
       "",
       "[0:a:0][0:a:1]amerge=inputs=2,aformat=channel_layouts=stereo,adelay=700:all=1[a0];"
       "[a0]amix=inputs=1:normalize=0:dropout_transition=0[aout]"},
      {"two streams trimmed apart before the merge",
       {{3, {0, 1500, 0}, 2}},
       "",
       "[3:a:0]atrim=start=1.500,asetpts=PTS-STARTPTS[i3_l];"
       "[3:a:1]atrim=start=1.500,asetpts=PTS-STARTPTS[i3_r];"
       "[i3_l][i3_r]amerge=inputs=2,aformat=channel_layouts=stereo,adelay=0:all=1[a3];"
       "[a3]amix=inputs=1:normalize=0:dropout_transition=0[aout]"},
      {"three streams give the first; silent sources are skipped",
       {{0, {0, 0, 0}, 0}, {1, {100, 1500, 3000}, 3}, {2, {0, 0, 0}, 0}},
       "",
       "[1:a:0]atrim=start=1.500:end=4.500,asetpts=PTS-STARTPTS,"
       "aformat=channel_layouts=stereo,adelay=100:all=1[a1];"
       "[a1]amix=inputs=1:normalize=0:dropout_transition=0[aout]"},
      {"selection uses the first stream after the trim",
       {{0, {0, 1000, 0}, 2}, {1, {40, 0, 0}, 1}},
       pan01,
       "[0:a:0]atrim=start=1.000,asetpts=PTS-STARTPTS," + pan01 + ",adelay=0:all=1[a0];[1:a:0]" +
           pan01 +
           ",adelay=40:all=1[a1];[a0][a1]amix=inputs=2:normalize=0:dropout_transition=0"
           "[aout]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_mix_graph(c.inputs, c.pan), c.graph) << c.name;
  // With nothing to mix there is no graph at all, even with a pan clause, so callers have to
  // handle the empty optional.
  EXPECT_EQ(run_mix_graph({{0, {}, 0}, {1, {}, 0}}, ""), std::nullopt);
  EXPECT_EQ(run_mix_graph({}, pan01), std::nullopt);
}

// A source that starts before the window loses its head, 4000 - 3000 = 1.000 s, and gets no delay;
// a later one is delayed by 5200 - 4000 = 1200 ms. Unlike the run mix, the trim here comes after
// the merge or pan.
TEST(RunWindowGraph, HeadCutsDelaysAndShapes) {
  // ws = 4000, 2000 ms long.
  const RunWindowSpan window = run_window_span(4000, 2000);
  // Padding with silence before the final cut makes the result exactly as long as the window, even
  // when the sources end early.
  const std::string tail =
      "amix=inputs=2:normalize=0:dropout_transition=0[mx];"
      "[mx]apad,atrim=end=2.000,asetpts=PTS-STARTPTS[w]";
  EXPECT_EQ(run_window_graph({{0, {3000, 0, 0}, 1}, {1, {5200, 0, 0}, 1}}, window, ""),
            "[0:a:0]aformat=channel_layouts=stereo,atrim=start=1.000,asetpts=PTS-STARTPTS,"
            "adelay=0:all=1[a0];"
            "[1:a:0]aformat=channel_layouts=stereo,adelay=1200:all=1[a1];[a0][a1]" +
                tail);

  // Three streams merge their first two; the head cut follows the source trim; a source that
  // starts exactly at the window start needs neither.
  EXPECT_EQ(run_window_graph({{0, {1000, 500, 9000}, 3}, {1, {4000, 0, 0}, 2}}, window, ""),
            "[0:a:0][0:a:1]amerge=inputs=2,aformat=channel_layouts=stereo,"
            "atrim=start=0.500:end=9.500,asetpts=PTS-STARTPTS,"
            "atrim=start=3.000,asetpts=PTS-STARTPTS,adelay=0:all=1[a0];"
            "[1:a:0][1:a:1]amerge=inputs=2,aformat=channel_layouts=stereo,adelay=0:all=1[a1];"
            "[a0][a1]" +
                tail);

  // With a selection the pan comes first, then the trims; labels follow the input numbers.
  const std::string pan = pan_stereo_clause({0, 1, 2});
  // The two cuts add up because the timestamps restart at zero after the first: 0.250 s of trim
  // and then 4.000 s of head start the sound 4.250 s into the source. Input 0 has no audio, so the
  // mix counts one input and its label stays [a1].
  EXPECT_EQ(run_window_graph({{0, {0, 0, 0}, 0}, {1, {0, 250, 0}, 4}}, window, pan),
            "[1:a:0]" + pan +
                ",atrim=start=0.250,asetpts=PTS-STARTPTS,atrim=start=4.000,"
                "asetpts=PTS-STARTPTS,adelay=0:all=1[a1];[a1]amix=inputs=1:normalize=0:"
                "dropout_transition=0[mx];[mx]apad,atrim=end=2.000,asetpts=PTS-STARTPTS[w]");
  EXPECT_EQ(run_window_graph({{0, {0, 0, 0}, 0}}, window, pan), std::nullopt);
}

// The mapped labels must match the ones the graphs end in: [aout] for the run mix and [w] for the
// window.
TEST(FfmpegArgs, RunOutputsSilenceAndInputs) {
  EXPECT_EQ(run_mix_output_args("G"),
            (Strings{"-filter_complex", "G", "-map", "[aout]", "-c:a", "aac", "-b:a", "256k", "-ar",
                     "48000", "-ac", "2", "-movflags", "+faststart"}));
  EXPECT_EQ(run_window_output_args("G"),
            (Strings{"-filter_complex", "G", "-map", "[w]", "-c:a", "pcm_s16le", "-ar", "48000",
                     "-ac", "2", "-f", "wav"}));
  // The duration is the end minus the start of the span, 1500 ms, written in seconds.
  EXPECT_EQ(silence_window_args(run_window_span(0, 1500)),
            (Strings{"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                     "anullsrc=channel_layout=stereo:sample_rate=48000", "-t", "1.500", "-c:a",
                     "pcm_s16le", "-ar", "48000", "-ac", "2", "-f", "wav"}));
  Strings args;
  // Options must come before the -i they belong to, so the TLS check is placed ahead of the https
  // address. A name with a leading dash gets the file: prefix, or ffmpeg would read it as an
  // option.
  append_input_args(args, media_input("https://cdn.example/a.mov"));
  append_input_args(args, media_input("-dash.wav"));
  EXPECT_EQ(args, (Strings{"-tls_verify", "1", "-i", "https://cdn.example/a.mov", "-i",
                           "file:-dash.wav"}));
}

// The file name keeps the numbers as requested, while the arguments clamp the start to at least 0
// and the length to at least 1 ms. So -5 and 0 stay in the name but run as 0.000 and 0.001. A
// length of -30 gives a double dash: the separator and then the minus sign.
TEST(ClipWindow, NamesKeepTheRequestAndArgumentsClampIt) {
  struct Case {
    // The values are the source, the audio stream, an optional second stream for a pair, the start
    // and the length, both in ms. With a pair, the two streams are merged in the order given, 3
    // before 1.
    ClipWindowRequest request;
    std::string name;
    Strings tail;  // the arguments after "-c:a" "pcm_s16le"
    std::string start, length;
  };
  const Case cases[] = {
      {{"/m/a.mov", 0, std::nullopt, 30000, 30000},
       "0123456789abcdef-mic0-w30000-30000.wav",
       {"-map", "0:a:0", "-ac", "2"},
       "30.000",
       "30.000"},
      {{"/m/a.mov", 3, 1, -5, 0},
       "0123456789abcdef-pair3_1-w-5-0.wav",
       {"-filter_complex", "[0:a:3][0:a:1]amerge=inputs=2,pan=stereo|c0=c0|c1=c1[a]", "-map",
        "[a]"},
       "0.000",
       "0.001"},
      {{"/m/a.mov", 12, std::nullopt, 1500, -30},
       "0123456789abcdef-mic12-w1500--30.wav",
       {"-map", "0:a:12", "-ac", "2"},
       "1.500",
       "0.001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_window_file_name("0123456789abcdef", c.request), c.name);
    // The order matters: -ss before -i seeks in the input, while -t after it limits the output
    // length.
    Strings expected = {"-y",    "-nostdin", "-hide_banner", "-loglevel", "error",  "-ss",
                        c.start, "-i",       "/m/a.mov",     "-t",        c.length, "-vn",
                        "-ar",   "48000",    "-c:a",         "pcm_s16le"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(clip_window_args(media_input(c.request.src), c.request), expected) << c.name;
  }
}

}  // namespace
}  // namespace velkora
