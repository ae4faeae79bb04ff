/*
 * Turns a run of source files into the filter graphs and argument lists with which ffmpeg mixes
 * them, and into the hash that names the cached result. layout_run reduces the optional per-source
 * lists to one slot per source, and the overlap test, the cache texts and both graph builders work
 * from those slots. A graph builder writes one clause per input with audio, each ending at a label
 * such as [a0], and mix_graph joins the labels in one amix. The graph and its output arguments
 * must be paired, because each list maps a fixed label: [aout] for the whole mix, [w] for a
 * window.
 */
#include "media/audio/run_audio.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "common/number_text.h"
#include "common/siphash.h"

namespace velkora {
namespace {

int64_t entry_or_zero(const std::vector<int64_t>& list, size_t i) {
  return i < list.size() ? list[i] : 0;
}

// An absent list, a missing entry and a negative value all become 0, which the slot reads as no
// in-point or no length.
int64_t clamped_entry(const std::optional<std::vector<int64_t>>& list, size_t i) {
  if (!list.has_value())
    return 0;
  return std::max<int64_t>(entry_or_zero(*list, i), 0);
}

std::string u128_decimal(unsigned __int128 value) {
  std::string digits;
  // The body runs before the test so that 0 gives "0" and not an empty text. Digits come out
  // lowest first, hence the insertion at the front.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::string join_channels(const std::vector<uint32_t>& channels) {
  std::string out;
  for (size_t n = 0; n < channels.size(); ++n) {
    if (n > 0)
      out += ',';
    out += std::to_string(channels[n]);
  }
  return out;
}

std::string label(char prefix, size_t n) {
  return "[" + std::string(1, prefix) + std::to_string(n) + "]";
}

// Ends a clause: delay 1500 for input 2 gives "adelay=1500:all=1[a2];". Without all=1 the single
// value would delay just the first channel. The semicolon lets mix_graph append clauses without a
// separator.
std::string delay_tail(int64_t delay_ms, size_t n) {
  return "adelay=" + std::to_string(delay_ms) + ":all=1" + label('a', n) + ";";
}

// The source trim without its final comma, for a chain that ends at a label.
std::string without_final_comma(std::string text) {
  if (!text.empty() && text.back() == ',')
    text.pop_back();
  return text;
}

std::string mix_graph(const std::vector<std::string>& clauses,
                      const std::vector<std::string>& labels, const std::string& tail) {
  std::string graph;
  for (const auto& c : clauses)
    graph += c;
  for (const auto& l : labels)
    graph += l;
  // The input count must equal the number of labels written before it. normalize=0 keeps every
  // source at its own level instead of scaling it down by the number of inputs.
  graph +=
      "amix=inputs=" + std::to_string(labels.size()) + ":normalize=0:dropout_transition=0" + tail;
  return graph;
}

}  // namespace

// Starts of 5000, 0 and 8000 without an override give anchor 5000 and rel 0, 0 and 3000. With an
// override of 6000 they give 0, 0 and 2000, the first being held at 0.
RunLayout layout_run(const RunSources& run, std::optional<int64_t> anchor_override) {
  RunLayout layout;
  const size_t count = run.srcs.size();
  if (anchor_override.has_value() && *anchor_override > 0) {
    layout.anchor = *anchor_override;
  } else {
    // Starts of 0 or less are passed over, so a source without a usable start does not pull the
    // anchor down to 0.
    std::optional<int64_t> smallest;
    for (size_t i = 0; i < count; ++i) {
      const int64_t start = entry_or_zero(run.start_tc_ms, i);
      if (start > 0 && (!smallest.has_value() || start < *smallest))
        smallest = start;
    }
    layout.anchor = smallest.value_or(0);
  }
  layout.slots.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const int64_t start = entry_or_zero(run.start_tc_ms, i);
    RunSlot slot;
    // Both are positive here, so the difference cannot overflow.
    slot.rel = start >= 1 ? std::max<int64_t>(start - layout.anchor, 0) : 0;
    slot.in = clamped_entry(run.source_start_ms, i);
    slot.len = clamped_entry(run.source_duration_ms, i);
    // The flag covers the whole run: one trimmed source makes run_cache_texts write an entry for
    // every slot.
    if (slot.in > 0 || slot.len > 0)
      layout.trimmed = true;
    layout.slots.push_back(slot);
  }
  if (run.audio_channels.has_value())
    layout.channels = *run.audio_channels;
  return layout;
}

RunWindowSpan run_window_span(int64_t window_start_ms, int64_t window_dur_ms) {
  RunWindowSpan span;
  span.start = std::max<int64_t>(window_start_ms, 0);
  span.dur_ms = window_dur_ms;
  // Computed from the raised start, so a window at -500 with length 2000 covers 0 to 2000 and
  // keeps its full length.
  span.end = saturating_add(span.start, window_dur_ms);
  return span;
}

std::vector<size_t> overlapping_sources(const RunLayout& layout, const std::vector<int64_t>& dur_ms,
                                        const RunWindowSpan& window) {
  std::vector<size_t> out;
  for (size_t i = 0; i < layout.slots.size(); ++i) {
    const RunSlot& slot = layout.slots[i];
    if (slot.rel >= window.end)
      continue;
    // Stays unset when the length is unknown; such a source cannot be ruled out and is kept for
    // every window that ends after its start.
    std::optional<int64_t> end;
    if (slot.len > 0) {
      end = saturating_add(slot.rel, slot.len);
    } else if (i < dur_ms.size() && dur_ms[i] > 0) {
      end = saturating_add(slot.rel, dur_ms[i]);
    }
    if (end.has_value() && *end <= window.start)
      continue;
    out.push_back(i);
  }
  return out;
}

SourceStamp source_stamp(const std::string& path) {
  SourceStamp stamp;
  struct stat status;
  // c_str() would end at an embedded NUL and the stamp would describe a different path.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0)
    return stamp;
  stamp.size = static_cast<uint64_t>(status.st_size);
  // A negative second count converted to the unsigned type would become a huge number, so the time
  // stays 0.
  if (status.st_mtim.tv_sec >= 0) {
    stamp.mtime_ns = static_cast<unsigned __int128>(status.st_mtim.tv_sec) * 1'000'000'000u +
                     static_cast<unsigned __int128>(status.st_mtim.tv_nsec);
  }
  return stamp;
}

// The layout must hold a slot for each source, since slots are indexed unchecked, whereas missing
// stamps count as zero.
std::vector<std::string> run_cache_texts(const RunSources& run, const RunLayout& layout,
                                         const std::vector<SourceStamp>& stamps,
                                         const RunWindowSpan* window) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < run.srcs.size(); ++i) {
    const SourceStamp stamp = i < stamps.size() ? stamps[i] : SourceStamp{};
    texts.push_back(run.srcs[i] + "|" + std::to_string(stamp.size) + "|" +
                    u128_decimal(stamp.mtime_ns) + "|" + std::to_string(layout.slots[i].rel));
  }
  // The start is the raised one, so requests at -500 and at 0 with equal length share a cache
  // name.
  if (window != nullptr)
    texts.push_back(std::to_string(window->start) + "|" + std::to_string(window->dur_ms));
  if (layout.trimmed) {
    for (size_t i = 0; i < layout.slots.size(); ++i) {
      texts.push_back("|s" + std::to_string(i) + "=" + std::to_string(layout.slots[i].in) + "," +
                      std::to_string(layout.slots[i].len));
    }
  }
  if (!layout.channels.empty())
    texts.push_back("|ch=" + join_channels(layout.channels));
  return texts;
}

std::string run_cache_hash(const std::vector<std::string>& texts) {
  std::string stream;
  for (const auto& t : texts) {
    stream += t;
    // The separator keeps text boundaries in the hash: "ab","c" and "a","bc" would otherwise feed
    // it the same bytes. 0xFF does not occur in valid UTF-8.
    stream += '\xff';
  }
  return hex16(siphash13(stream));
}

std::string pan_stereo_clause(const std::vector<uint32_t>& channels) {
  const double gain = channels.empty() ? 1.0 : 1.0 / static_cast<double>(channels.size());
  const std::string g = fixed_text(gain, 4);
  std::string terms;
  for (size_t n = 0; n < channels.size(); ++n) {
    if (n > 0)
      terms += '+';
    terms += g + "*c" + std::to_string(channels[n]);
  }
  return "pan=stereo|c0=" + terms + "|c1=" + terms;
}

std::string seconds_text(int64_t ms) {
  return fixed_text(static_cast<double>(ms) / 1000.0, 3);
}

// The end is a position in the file, not a length: in 1500 and len 2000 give
// start=1.500:end=3.500. Resetting the timestamps makes later filters count from the in-point, and
// the final comma lets the next filter follow directly.
std::string source_trim(const RunSlot& slot) {
  if (slot.len > 0) {
    return "atrim=start=" + seconds_text(slot.in) +
           ":end=" + seconds_text(saturating_add(slot.in, slot.len)) + ",asetpts=PTS-STARTPTS,";
  }
  if (slot.in > 0)
    return "atrim=start=" + seconds_text(slot.in) + ",asetpts=PTS-STARTPTS,";
  return "";
}

std::optional<std::string> run_mix_graph(const std::vector<RunInput>& inputs,
                                         const std::string& pan) {
  std::vector<std::string> clauses;
  std::vector<std::string> labels;
  for (const RunInput& in : inputs) {
    // Naming a stream the input lacks would make ffmpeg reject the graph. Labels keep the input
    // number, so they may have gaps.
    if (in.streams == 0)
      continue;
    const std::string i = std::to_string(in.input);
    const std::string trim = source_trim(in.slot);
    const int64_t delay = in.slot.rel;
    std::string clause;
    if (!pan.empty()) {
      clause = "[" + i + ":a:0]" + trim + pan + "," + delay_tail(delay, in.input);
    } else if (in.streams == 2 && trim.empty()) {
      clause = "[" + i + ":a:0][" + i + ":a:1]amerge=inputs=2,aformat=channel_layouts=stereo," +
               delay_tail(delay, in.input);
    } else if (in.streams == 2) {
      // Both streams are trimmed alike before the merge, which needs intermediate labels; the
      // input number in them, as in [i3_l], keeps them unique within the graph.
      const std::string t = without_final_comma(trim);
      clause = "[" + i + ":a:0]" + t + "[i" + i + "_l];[" + i + ":a:1]" + t + "[i" + i + "_r];[i" +
               i + "_l][i" + i + "_r]amerge=inputs=2,aformat=channel_layouts=stereo," +
               delay_tail(delay, in.input);
    } else {
      clause = "[" + i + ":a:0]" + trim + "aformat=channel_layouts=stereo," +
               delay_tail(delay, in.input);
    }
    clauses.push_back(std::move(clause));
    labels.push_back(label('a', in.input));
  }
  if (labels.empty())
    return std::nullopt;
  return mix_graph(clauses, labels, "[aout]");
}

std::optional<std::string> run_window_graph(const std::vector<RunInput>& inputs,
                                            const RunWindowSpan& window, const std::string& pan) {
  std::vector<std::string> clauses;
  std::vector<std::string> labels;
  for (const RunInput& in : inputs) {
    if (in.streams == 0)
      continue;
    const std::string k = std::to_string(in.input);
    // A source that began before the window loses its head (counted from its in-point);
    // one that begins inside it is delayed to its place. Both operands are non-negative.
    std::string head;
    int64_t delay = 0;
    // With the window at 5000, a source at 2000 loses its first 3.000 seconds and gets no delay,
    // while one at 6500 gets a delay of 1500.
    if (window.start - in.slot.rel > 0) {
      head = "atrim=start=" + seconds_text(window.start - in.slot.rel) + ",asetpts=PTS-STARTPTS,";
    } else {
      delay = in.slot.rel - window.start;
    }
    // The order matters: source_trim restarts time at the in-point, and the head is counted from
    // there. In-point 1500 and a head of 3.000 start playback 4.5 seconds into the file.
    const std::string cut = source_trim(in.slot) + head;
    std::string clause;
    if (!pan.empty()) {
      clause = "[" + k + ":a:0]" + pan + "," + cut + delay_tail(delay, in.input);
    } else if (in.streams >= 2) {
      // Merging comes before the cut here, so one cut serves both channels and no intermediate
      // labels are needed.
      clause = "[" + k + ":a:0][" + k + ":a:1]amerge=inputs=2,aformat=channel_layouts=stereo," +
               cut + delay_tail(delay, in.input);
    } else {
      clause = "[" + k + ":a:0]aformat=channel_layouts=stereo," + cut + delay_tail(delay, in.input);
    }
    clauses.push_back(std::move(clause));
    labels.push_back(label('a', in.input));
  }
  if (labels.empty())
    return std::nullopt;
  // apad alone never ends; the atrim after it bounds the output. Together they fill a window whose
  // sources stop early and cut off sources that run past its end.
  return mix_graph(
      clauses, labels,
      "[mx];[mx]apad,atrim=end=" + seconds_text(window.dur_ms) + ",asetpts=PTS-STARTPTS[w]");
}

// -nostdin keeps ffmpeg from reading the terminal, and -y lets it overwrite an existing output
// without asking.
std::vector<std::string> ffmpeg_head_args() {
  return {"-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
}

// ffmpeg applies input options to the next -i, so they must come before it. Append order also sets
// the input numbers that the graphs refer to.
void append_input_args(std::vector<std::string>& args, const MediaInput& input) {
  args.insert(args.end(), input.options.begin(), input.options.end());
  args.push_back("-i");
  args.push_back(input.source);
}

std::vector<std::string> run_mix_output_args(const std::string& graph) {
  return {"-filter_complex", graph, "-map", "[aout]",    "-c:a",      "aac", "-b:a", "256k", "-ar",
          "48000",           "-ac", "2",    "-movflags", "+faststart"};
}

std::vector<std::string> run_window_output_args(const std::string& graph) {
  return {"-filter_complex", graph, "-map", "[w]", "-c:a", "pcm_s16le", "-ar",
          "48000",           "-ac", "2",    "-f",  "wav"};
}

// anullsrc has no end of its own, so -t sets the length. The sample format, rate and channel count
// match those of run_window_output_args, so silent and mixed windows have the same format.
std::vector<std::string> silence_window_args(const RunWindowSpan& window) {
  std::vector<std::string> args = ffmpeg_head_args();
  const std::vector<std::string> rest = {"-f",   "lavfi",
                                         "-i",   "anullsrc=channel_layout=stereo:sample_rate=48000",
                                         "-t",   seconds_text(window.dur_ms),
                                         "-c:a", "pcm_s16le",
                                         "-ar",  "48000",
                                         "-ac",  "2",
                                         "-f",   "wav"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

}  // namespace velkora
