#pragma once

// Run audio: the source files of a run placed on one timeline by their start times and mixed,
// either whole into an M4A (the run mix) or one window at a time into WAVs (the run window).
//
// This header holds the pure part: the timing every source gets, the cache names, the filter
// graphs and the ffmpeg argument lists. The commands are in audio_windows.h, the making of
// cache files in cache_file_job.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/tools/media_input.h"

namespace velkora {

inline constexpr const char* kRunMixPrefix = "runaud2s_";
inline constexpr const char* kRunWindowPrefix = "runwin1s_";

// A run as the page describes it. Entry i of every list belongs to srcs[i]; a list that is
// shorter than srcs (or absent) gives 0 for the missing entries.
struct RunSources {
  std::vector<std::string> srcs;
  std::vector<int64_t> start_tc_ms;                        // start on the timecode scale
  std::optional<std::vector<int64_t>> source_start_ms;     // in-points; negative counts as 0
  std::optional<std::vector<int64_t>> source_duration_ms;  // lengths used; 0: to the end
  std::optional<std::vector<uint32_t>> audio_channels;     // channels of the first stream
};

struct RunWindowRequest {
  RunSources run;
  std::vector<int64_t> dur_ms;           // full length of each source; missing or <= 0: unknown
  int64_t window_start_ms = 0;           // from the run anchor; negative counts as 0
  int64_t window_dur_ms = 0;             // at least 1
  std::optional<int64_t> run_anchor_ms;  // used only when above 0
};

// Where one source plays, in milliseconds.
struct RunSlot {
  int64_t rel = 0;  // start on the run timeline, from the anchor; never negative
  int64_t in = 0;   // in-point inside the file; never negative
  int64_t len = 0;  // length used from the in-point; 0: to the end of the file
};

struct RunLayout {
  int64_t anchor = 0;
  std::vector<RunSlot> slots;      // one per source, in source order
  bool trimmed = false;            // some source has an in-point or a length
  std::vector<uint32_t> channels;  // the channel selection; empty: none in force
};

// Places every source of the run. The anchor is `anchor_override` when it is above 0, else the
// smallest start above 0 (0 when there is none). A source with a start above 0 sits at its
// start minus the anchor (never below 0); one with a start of 0 or less sits at 0.
RunLayout layout_run(const RunSources& run, std::optional<int64_t> anchor_override);

// The window of the run timeline that a run window covers. The end saturates instead of
// overflowing, which keeps every comparison with it meaningful.
struct RunWindowSpan {
  int64_t start = 0;  // the window start, raised to 0
  int64_t end = 0;    // start + length
  int64_t dur_ms = 0;
};
RunWindowSpan run_window_span(int64_t window_start_ms, int64_t window_dur_ms);

// The indices of the sources that play inside the window, in source order. A source ends at
// rel + len when it has a length, else at rel + dur_ms[i] when that is known, else never; it
// overlaps when it starts before the window's end and ends after its start (both strict).
std::vector<size_t> overlapping_sources(const RunLayout& layout, const std::vector<int64_t>& dur_ms,
                                        const RunWindowSpan& window);

// A source's file status as the cache name counts it: size and modification time in
// nanoseconds since the epoch, both 0 when the status cannot be read, the time 0 when it lies
// before the epoch.
struct SourceStamp {
  uint64_t size = 0;
  unsigned __int128 mtime_ns = 0;
};
SourceStamp source_stamp(const std::string& path);

// The texts that name a run's cache file, in order: "{src}|{size}|{mtime}|{rel}" per source,
// then "{ws}|{windowDurMs}" for a window, then "|s{i}={in},{len}" per source for a trimmed run,
// then "|ch=" and the selected channels joined by "," when a selection is in force.
std::vector<std::string> run_cache_texts(const RunSources& run, const RunLayout& layout,
                                         const std::vector<SourceStamp>& stamps,
                                         const RunWindowSpan* window);

// SipHash-1-3 (zero key) over the texts, each followed by one 0xFF byte, as 16 hex digits.
std::string run_cache_hash(const std::vector<std::string>& texts);

// "pan=stereo|c0={terms}|c1={terms}": the selected channels averaged, with the gain 1/n written
// with four decimals ("0.5000*c0+0.5000*c1"), the same on both sides.
std::string pan_stereo_clause(const std::vector<uint32_t>& channels);

// A millisecond value in seconds with three decimals ("1.500").
std::string seconds_text(int64_t ms);

// The head of a source's filter chain that keeps only its used part ("atrim=start=…:end=…,
// asetpts=PTS-STARTPTS," or "atrim=start=…,asetpts=PTS-STARTPTS,"), or empty.
std::string source_trim(const RunSlot& slot);

// One ffmpeg input of a run graph: its input number, the source's slot and its number of audio
// streams.
struct RunInput {
  size_t input = 0;
  RunSlot slot;
  size_t streams = 0;
};

// The run mix graph: each input with audio delayed to its place and all of them summed into
// [aout]. `pan` is the selection's clause, empty when no selection is in force. nullopt when no
// input has an audio stream.
std::optional<std::string> run_mix_graph(const std::vector<RunInput>& inputs,
                                         const std::string& pan);

// The run window graph: each input with audio cut to the window and delayed to its place in it,
// summed, padded with silence and cut to exactly the window's length, into [w]. nullopt when
// no input has an audio stream.
std::optional<std::string> run_window_graph(const std::vector<RunInput>& inputs,
                                            const RunWindowSpan& window, const std::string& pan);

// The first arguments of every ffmpeg run: "-y" "-nostdin" "-hide_banner" "-loglevel" "error".
std::vector<std::string> ffmpeg_head_args();

// The input arguments of one source: its input options, "-i" and the source text.
void append_input_args(std::vector<std::string>& args, const MediaInput& input);

// The rest of a run mix's arguments after the inputs, without the output path.
std::vector<std::string> run_mix_output_args(const std::string& graph);
// The rest of a run window's arguments after the inputs, without the output path.
std::vector<std::string> run_window_output_args(const std::string& graph);
// A silent window: the whole argument list without the output path.
std::vector<std::string> silence_window_args(const RunWindowSpan& window);

}  // namespace velkora
