/*
 * Runs ffprobe on media sources and turns its output into a full JSON description, audio track and
 * timecode data, or bare channel counts. The two full probes ask the probe cache first and store
 * an answer only once no step has thrown; the smaller ones run ffprobe on each call. Missing or
 * odd fields in the full probes' output are mostly tolerated, while a tool that cannot start is an
 * error except when streams are only counted. Apart from ffprobe, a byte scan tells whether a
 * local MP4 is fragmented, and plain arithmetic turns frame rates and timecodes into milliseconds.
 */
#include "media/probe/media_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "common/command_error.h"
#include "common/fd_io.h"
#include "common/json_record.h"
#include "common/number_text.h"
#include "common/process.h"
#include "common/utf8.h"
#include "media/tools/media_input.h"
#include "media/tools/tool_paths.h"

namespace velkora {
namespace {

// These bound what detect_mfra reads: at most 256 KiB from the head and 1 MiB from the tail,
// however large the file is.
constexpr size_t kHeadBytes = 256 * 1024;
constexpr uint64_t kTailBytes = 1024 * 1024;

// An unsigned decimal with an optional leading '+'; throws ParseIntError.
template <class T>
T parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // A lone '+' is reported as an invalid digit here; the empty rest is not handed to
    // parse_integer.
    if (text.empty())
      throw ParseIntError("invalid digit found in string");
  }
  return parse_integer<T>(text);
}

// For optional fields, where unreadable text must not fail the whole probe.
template <class T>
std::optional<T> unsigned_or_none(std::string_view text) {
  try {
    return parse_unsigned<T>(text);
  } catch (const ParseIntError&) {
    return std::nullopt;
  }
}

// A floating-point number as written by ffprobe or a person: an optional sign, decimals with an
// optional exponent, "inf", "infinity" or "nan".
std::optional<double> parse_float(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this, "+-5" would reach parse_double as "-5" and pass for a number.
    if (text.starts_with('+') || text.starts_with('-'))
      return std::nullopt;
  }
  return parse_double(text);
}

// Lines without their "\n" or "\r\n" ending; no empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The '\r' goes only when a '\n' followed it; one at the end of an unterminated last line
    // stays.
    if (end != std::string_view::npos && line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string trimmed(const std::string& bytes) {
  return std::string(trim_unicode_whitespace(utf8_lossy(bytes)));
}

// Runs ffprobe with `args` and then the checked source; SpawnError when it cannot start.
CapturedOutput run_ffprobe(std::vector<std::string> args, const MediaInput& input) {
  // A nonzero exit does not throw here; it is left in the returned status for the caller.
  args.insert(args.end(), input.options.begin(), input.options.end());
  args.push_back(input.source);
  return run_capture(ProcessSpec{bundled_bin("ffprobe"), std::move(args)});
}

// Turns a refused source into a CommandError with the same text, the error type that the probes
// report.
MediaInput checked_input(const std::string& source) {
  try {
    return media_input(source);
  } catch (const UnsafeMediaSource& e) {
    throw CommandError(e.what());
  }
}

// Answers nullptr for a missing key and also when `object` is not an object, so callers can walk
// unexpected output without type checks. The pointer refers into `object` and must not outlive it.
const json* member(const json& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text at a path of object keys, or nullptr.
const json* text_at(const json& value, std::initializer_list<const char*> keys) {
  const json* at = &value;
  for (const char* key : keys) {
    at = member(*at, key);
    if (at == nullptr)
      return nullptr;
  }
  return at->is_string() ? at : nullptr;
}

// The parenthesis opened here is closed by run_audio_ffprobe after the spawn error's text.
const std::string kAudioProbeFailedToSpawn = "ffprobe failed to spawn \u2014 is ffprobe on PATH? (";

// Both a failed start and a nonzero exit become a CommandError, so an output that is returned
// comes from a successful run.
CapturedOutput run_audio_ffprobe(std::vector<std::string> args, const std::string& url) {
  const MediaInput input = checked_input(url);
  CapturedOutput out;
  try {
    out = run_ffprobe(std::move(args), input);
  } catch (const SpawnError& e) {
    throw CommandError(kAudioProbeFailedToSpawn + e.what() + ")");
  }
  if (!out.status.success()) {
    throw CommandError("ffprobe exited with status " + out.status.text() + ": " +
                       trimmed(out.stderr_bytes));
  }
  return out;
}

// Reads from `offset` to the end of the file, at most `limit` bytes; nullopt on a read error.
std::optional<std::string> read_to_end_at(int fd, uint64_t offset, uint64_t limit) {
  std::string out;
  char buffer[64 * 1024];
  // A short read continues at offset + out.size(). End of file before the limit is no error, so a
  // file that has shrunk gives a shorter result.
  while (out.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - out.size()));
    const ssize_t n = read_some_at(fd, buffer, want, offset + out.size());
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// MP4 box sizes are big-endian. Going through unsigned char keeps bytes above 0x7F from being
// sign-extended; 00 00 01 10 gives 272.
uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

}  // namespace

PacketSample sample_packets(const json& packet_output) {
  PacketSample sample;
  const json* packets = member(packet_output, "packets");
  if (packets == nullptr || !packets->is_array())
    return sample;
  sample.count = packets->size();
  // An empty sample proves nothing and counts as not all-intra. After that, one packet without
  // 'K', ffprobe's key-frame mark, or without readable flags clears the result: "K__", "K__",
  // "___" give a count of 3 and false.
  sample.all_intra = !packets->empty();
  for (const json& packet : *packets) {
    const json* flags = member(packet, "flags");
    if (flags == nullptr || !flags->is_string() ||
        flags->get_ref<const std::string&>().find('K') == std::string::npos) {
      sample.all_intra = false;
    }
  }
  return sample;
}

// Merges two ffprobe runs and the scan of detect_mfra into one answer. The first run supplies
// streams and format, and any failure of it fails the call; the second only samples packets and
// fails the call only when it cannot start.
json ffprobe_file(const AppHandle& app, const std::string& path) {
  if (auto cached = probe_cache_get<json>(app, path, kFfprobeCacheKind))
    return std::move(*cached);
  const MediaInput input = checked_input(path);

  CapturedOutput streams_run;
  try {
    streams_run =
        run_ffprobe({"-v", "error", "-show_streams", "-show_format", "-of", "json"}, input);
  } catch (const SpawnError& e) {
    throw CommandError(std::string("ffprobe streams: ") + e.what());
  }
  if (!streams_run.status.success())
    throw CommandError(trimmed(streams_run.stderr_bytes));
  json description;
  try {
    description = parse_json_document(streams_run.stdout_bytes).value;
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("parse streams json: ") + e.what());
  }

  CapturedOutput packets_run;
  try {
    // The interval "%+0.5" reads just the first half second, so long files need not be scanned,
    // and all_intra_sampled speaks for that stretch alone.
    packets_run =
        run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_packets", "-show_entries",
                     "packet=flags", "-read_intervals", "%+0.5", "-of", "json"},
                    input);
  } catch (const SpawnError& e) {
    throw CommandError(std::string("ffprobe packets: ") + e.what());
  }
  // With exceptions turned off, unreadable text parses to a discarded value, in which
  // sample_packets finds no packets; the probe still answers.
  const PacketSample sample = sample_packets(json::parse(packets_run.stdout_bytes, nullptr, false));

  json answer = json::object();
  const json* format = member(description, "format");
  const json* streams = member(description, "streams");
  answer["all_intra_sampled"] = sample.all_intra;
  answer["format"] = format != nullptr ? *format : json::object();
  // The scan opens the text as a local path, so a source it cannot open, such as a URL, is
  // reported as not fragmented.
  answer["fragmented"] = detect_mfra(path);
  answer["sampled_packet_count"] = sample.count;
  answer["streams"] = streams != nullptr ? *streams : json::array();
  probe_cache_put(app, path, kFfprobeCacheKind, answer);
  return answer;
}

// Looks for "mvex" in the head, the box that announces fragments in the movie header, then for an
// mfra box, the fragment index, near the end. A failed head read only moves on to the tail; other
// failures answer false. So false does not prove that the file is readable: fragment_mp4 goes on
// to its own stat and reports the error there.
bool detect_mfra(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return false;
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    return false;
  const int fd = file.get();
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return false;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // Also keeps `length - 16` in the final test from wrapping around.
  if (length < 16)
    return false;

  std::string head(static_cast<size_t>(std::min<uint64_t>(length, kHeadBytes)), '\0');
  if (read_exact_at(fd, 0, head.data(), head.size()) && head.find("mvex") != std::string::npos) {
    return true;
  }

  // A 3 MiB file is scanned from 2 MiB on. Positions in `tail` are relative to this start, which
  // is added back to get file offsets.
  const uint64_t start = length > kTailBytes ? length - kTailBytes : 0;
  const std::optional<std::string> tail = read_to_end_at(fd, start, kTailBytes);
  if (!tail.has_value() || tail->size() < 8)
    return false;
  // Every offset is tried because the window may begin in the middle of a box. A box starts with
  // its four-byte size, so the type is compared at i + 4.
  for (size_t i = 0; i + 8 <= tail->size(); ++i) {
    if (tail->compare(i + 4, 4, "mfra") != 0)
      continue;
    const uint64_t size = be32(tail->data() + i);
    const uint64_t end = start + i + size;
    // The four letters can also occur by chance in media data, so the box must end at the end of
    // the file or 16 bytes before it. In a 1000-byte file, a size of 100 found at offset 900 ends
    // at 1000 and matches. A size below 8 could not even hold the box header.
    if (size >= 8 && (end == length || end == length - 16))
      return true;
  }
  return false;
}

// Reads rates as ffprobe writes them: "30000/1001" gives about 29.97, while "0/0" has a zero
// denominator and gives nullopt, as does text without a slash.
std::optional<double> parse_rational(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  std::string_view second = text.substr(slash + 1);
  // Only the part up to a second slash counts: "30/1/9" is read as 30/1.
  second = second.substr(0, second.find('/'));
  const std::optional<double> num = parse_float(text.substr(0, slash));
  const std::optional<double> den = parse_float(second);
  if (!num.has_value() || !den.has_value())
    return std::nullopt;
  if (*den == 0.0)
    return std::nullopt;
  const double quotient = *num / *den;
  // NaN fails this comparison too, so it ends as nullopt together with zero and negative rates.
  if (quotient > 0.0)
    return quotient;
  return std::nullopt;
}

// Turns four numbers, hours to frames, into milliseconds by way of a frame count. A ';' or '.'
// anywhere selects drop-frame counting. Other field counts, unreadable numbers and overflow in the
// integer steps give nullopt.
std::optional<uint64_t> timecode_to_ms(std::string_view text, std::optional<double> fps) {
  const bool drop_frame = text.find_first_of(";.") != std::string_view::npos;
  uint64_t parts[4];
  size_t count = 0;
  while (true) {
    const size_t end = text.find_first_of(":;.");
    // Tested before the store below, so a fifth field is refused and cannot overrun `parts`.
    if (count == 4)
      return std::nullopt;
    const std::optional<uint64_t> value = unsigned_or_none<uint64_t>(text.substr(0, end));
    if (!value.has_value())
      return std::nullopt;
    parts[count++] = *value;
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  if (count != 4)
    return std::nullopt;
  const auto [h, m, s, f] = parts;

  // Without a positive rate, 25 is assumed. Timecode counts whole frames, so 29.97 becomes 30; the
  // lower bound of 1 matters for a rate such as 0.4, which rounds to 0 and would be a zero
  // divisor.
  uint64_t nominal = 25;
  if (fps.has_value() && *fps > 0.0) {
    nominal = std::max<uint64_t>(saturating_cast<uint64_t>(std::round(*fps)), 1);
  }

  // frames = (h * 3600 + m * 60 + s) * nominal + f, refusing to wrap.
  std::optional<uint64_t> frames = checked_mul<uint64_t>(h, 3600);
  // Carries an overflow along: once `frames` is empty it stays empty, and the single check after
  // the last step is enough.
  const auto then_add = [&](std::optional<uint64_t> v) {
    frames = (frames && v) ? checked_add<uint64_t>(*frames, *v) : std::nullopt;
  };
  then_add(checked_mul<uint64_t>(m, 60));
  then_add(s);
  if (frames)
    frames = checked_mul<uint64_t>(*frames, nominal);
  then_add(f);
  if (!frames.has_value())
    return std::nullopt;

  double ms = 0;
  if (!drop_frame) {
    // 00:00:10:12 at 25 is 262 frames, or 10480 ms.
    ms = static_cast<double>(*frames) / static_cast<double>(nominal) * 1000.0;
  } else {
    std::optional<uint64_t> minutes = checked_mul<uint64_t>(h, 60);
    if (minutes)
      minutes = checked_add<uint64_t>(*minutes, m);
    if (!minutes.has_value())
      return std::nullopt;
    // Drop-frame skips 2 frame numbers a minute (4 at the higher rates) except in every tenth
    // minute. For 01:00:00;00 at 29.97 the count is 108000 and 60 - 6 = 54 minutes drop 108,
    // leaving 107892 real frames. At 30000/1001 frames per second that is 3599996 ms, not 3600000.
    const std::optional<uint64_t> dropped =
        checked_mul<uint64_t>(*minutes - *minutes / 10, nominal > 47 ? 4 : 2);
    if (!dropped.has_value())
      return std::nullopt;
    const uint64_t kept = *frames > *dropped ? *frames - *dropped : 0;
    const std::optional<uint64_t> scaled = checked_mul<uint64_t>(nominal, 1000);
    if (!scaled.has_value())
      return std::nullopt;
    const double real_rate = static_cast<double>(*scaled) / 1001.0;
    ms = static_cast<double>(kept) / real_rate * 1000.0;
  }
  return saturating_cast<uint64_t>(std::round(ms));
}

// Interprets one ffprobe document without running anything; a missing or malformed field keeps its
// default. The streams are read before the start time because that calculation needs their sample
// rate and frame rate.
AudioFileProbe audio_probe_from_ffprobe(const json& output) {
  AudioFileProbe probe;
  if (const json* duration = text_at(output, {"format", "duration"})) {
    if (const auto seconds = parse_float(duration->get_ref<const std::string&>())) {
      // The duration arrives as text in seconds: "1.5" becomes 1500.
      probe.duration_ms = saturating_cast<uint64_t>(*seconds * 1000.0);
    }
  }

  std::optional<std::string> stream_timecode;
  const json* streams = member(output, "streams");
  if (streams != nullptr && streams->is_array()) {
    uint32_t audio_index = 0;
    for (const json& stream : *streams) {
      // Placed ahead of the codec_type check so that a stream of any kind, even one without a
      // type, can supply the timecode. The first one found is kept.
      if (!stream_timecode.has_value()) {
        if (const json* tc = text_at(stream, {"tags", "timecode"})) {
          stream_timecode = tc->get<std::string>();
        }
      }
      const json* type = member(stream, "codec_type");
      if (type == nullptr || !type->is_string())
        continue;
      if (*type == "video" && !probe.fps.has_value()) {
        const json* avg = member(stream, "avg_frame_rate");
        const json* real = member(stream, "r_frame_rate");
        if (avg != nullptr && avg->is_string()) {
          // The average rate is preferred; r_frame_rate steps in when it is absent or unusable,
          // such as "0/0". If neither works, the next video stream gets a try.
          probe.fps = parse_rational(avg->get_ref<const std::string&>());
        }
        if (!probe.fps.has_value() && real != nullptr && real->is_string()) {
          probe.fps = parse_rational(real->get_ref<const std::string&>());
        }
      } else if (*type == "audio") {
        // A missing, negative or non-integer count stays 0, and the track is still listed so that
        // later tracks keep their index.
        uint32_t channels = 0;
        if (const json* c = member(stream, "channels");
            c != nullptr &&
            (c->is_number_unsigned() || (c->is_number_integer() && c->get<int64_t>() >= 0))) {
          channels = static_cast<uint32_t>(c->get<uint64_t>());
        }
        // A rate that cannot be parsed leaves 0, so the next audio stream is tried; the first
        // nonzero rate holds for the whole file.
        if (probe.sample_rate == 0) {
          if (const json* rate = member(stream, "sample_rate");
              rate != nullptr && rate->is_string()) {
            probe.sample_rate =
                unsigned_or_none<uint32_t>(rate->get_ref<const std::string&>()).value_or(0);
          }
        }
        probe.tracks.push_back(AudioTrackProbe{audio_index, channels});
        // Counts audio streams only: with video first and two audio streams after it, the tracks
        // are 0 and 1. This matches the "a:N" selector in probe_track_channels.
        ++audio_index;
      }
    }
  }

  std::optional<uint64_t> time_reference;
  if (const json* tr = text_at(output, {"format", "tags", "time_reference"})) {
    time_reference = unsigned_or_none<uint64_t>(tr->get_ref<const std::string&>());
  }
  // A timecode on the container wins over one found on a stream.
  if (const json* tc = text_at(output, {"format", "tags", "timecode"})) {
    probe.tc_string = tc->get<std::string>();
  } else {
    probe.tc_string = stream_timecode;
  }

  // time_reference counts samples, so it needs the sample rate: 172800000 at 48000 Hz is 3600000
  // ms. The product is taken in 128 bits because times 1000 may not fit in 64. When the value is
  // present, the timecode is not used for the start, even if the sample rate is unknown.
  if (time_reference.has_value()) {
    if (probe.sample_rate > 0) {
      const unsigned __int128 ms =
          static_cast<unsigned __int128>(*time_reference) * 1000u / probe.sample_rate;
      if (ms <= UINT64_MAX)
        probe.start_tc_ms = static_cast<uint64_t>(ms);
    }
  } else if (probe.tc_string.has_value()) {
    probe.start_tc_ms = timecode_to_ms(*probe.tc_string, probe.fps);
  }
  return probe;
}

AudioFileProbe probe_audio_file(const AppHandle& app, const std::string& url) {
  if (auto cached = probe_cache_get<AudioFileProbe>(app, url, kAudioCacheKind)) {
    return std::move(*cached);
  }
  // The entry list covers the fields that audio_probe_from_ffprobe reads; keep the two in step.
  const CapturedOutput out = run_audio_ffprobe(
      {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-show_entries",
       "format=duration:format_tags=time_reference,timecode:stream=index,codec_type,channels,"
       "sample_rate,r_frame_rate,avg_frame_rate:stream_tags=timecode"},
      url);
  // Tags may hold bytes that are not UTF-8, so they are replaced before parsing; the error below
  // quotes this same text.
  const std::string text = utf8_lossy(out.stdout_bytes);
  json output;
  try {
    output = parse_json_document(text).value;
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("Couldn't parse ffprobe JSON: ") + e.what() +
                       " \u2014 raw: " + text);
  }
  AudioFileProbe probe = audio_probe_from_ffprobe(output);
  probe_cache_put(app, url, kAudioCacheKind, probe);
  return probe;
}

// The output format prints one bare channel count per line: "2" and "1" give track 0 with 2
// channels and track 1 with 1. A line that is not a number fails the whole call, and no audio
// streams give an empty list.
std::vector<AudioTrackProbe> probe_audio_channels(const std::string& url) {
  const CapturedOutput out =
      run_audio_ffprobe({"-v", "error", "-select_streams", "a", "-show_entries", "stream=channels",
                         "-of", "default=nokey=1:noprint_wrappers=1"},
                        url);
  const std::string text = utf8_lossy(out.stdout_bytes);
  std::vector<AudioTrackProbe> tracks;
  for (const std::string_view line : split_lines(text)) {
    const std::string_view value = trim_unicode_whitespace(line);
    if (value.empty())
      continue;
    try {
      tracks.push_back(
          AudioTrackProbe{static_cast<uint32_t>(tracks.size()), parse_unsigned<uint32_t>(value)});
    } catch (const ParseIntError& e) {
      throw CommandError("Couldn't parse ffprobe channel count '" + std::string(line) +
                         "': " + e.what());
    }
  }
  return tracks;
}

// A refused source, a failed start and a nonzero exit all answer 0, so 0 does not prove that the
// file has no audio. Successful output has one line with an index per stream.
size_t count_audio_streams(const std::string& path) {
  CapturedOutput out;
  try {
    out = run_ffprobe(
        {"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"},
        media_input(path));
  } catch (const std::exception&) {
    return 0;
  }
  if (!out.status.success())
    return 0;
  // The lines are views into this text: it must outlive the loop.
  const std::string text = utf8_lossy(out.stdout_bytes);
  size_t count = 0;
  for (const std::string_view line : split_lines(text)) {
    if (!trim_unicode_whitespace(line).empty())
      ++count;
  }
  return count;
}

// `index` counts audio streams only, like the index in AudioTrackProbe, not ffprobe's overall
// stream index.
uint32_t probe_track_channels(const std::string& path, uint32_t index) {
  const MediaInput input = checked_input(path);
  CapturedOutput out;
  try {
    out = run_ffprobe(
        {"-v", "error", "-select_streams", "a:" + std::to_string(index), "-show_entries",
         "stream=channels", "-of", "default=nokey=1:noprint_wrappers=1"},
        input);
  } catch (const SpawnError& e) {
    throw CommandError(std::string("ffprobe spawn failed: ") + e.what());
  }
  if (!out.status.success())
    throw CommandError("ffprobe failed: " + trimmed(out.stderr_bytes));
  const std::string text = trimmed(out.stdout_bytes);
  try {
    return parse_unsigned<uint32_t>(text);
  } catch (const ParseIntError& e) {
    throw CommandError("Couldn't parse channel count '" + text + "': " + e.what());
  }
}

// Each of these commands may wait for an ffprobe process, which fits the Async kind. Errors thrown
// by the probes pass through the handlers uncaught.
void register_media_probe_commands(CommandTable& table) {
  table.add("ffprobe_file", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto path = args.get<std::string>("path");
    return Answer::of(ffprobe_file(ctx.app, path));
  });
  table.add("probe_audio_file", CommandKind::Async, [](const Args& args, CommandContext& ctx) {
    const auto url = args.get<std::string>("url");
    return Answer::of(to_json(probe_audio_file(ctx.app, url)));
  });
  table.add("probe_audio_channels", CommandKind::Async, [](const Args& args, CommandContext&) {
    const auto url = args.get<std::string>("url");
    return Answer::of(to_json(probe_audio_channels(url)));
  });
}

}  // namespace velkora
