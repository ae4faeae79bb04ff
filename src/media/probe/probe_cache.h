#pragma once

// The on-disk cache of probe answers: probe_cache/<key>.<kind>.json in the application data
// directory, <key> being the source's file_identity_key. Kind "ffprobe" holds the answer of
// ffprobe_file (compact JSON, keys sorted at every depth), kind "audio" one AudioFileProbe
// (compact JSON, keys in field order). Every cache problem is silent: a read problem is a miss,
// a write problem leaves no entry. Entries are written under a temporary name and renamed, so
// a reader never meets a half-written one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"
#include "shell/app_handle.h"

namespace velkora {

inline constexpr const char* kFfprobeCacheKind = "ffprobe";
inline constexpr const char* kAudioCacheKind = "audio";

// One audio stream: its position among the file's audio streams and its channel count.
struct AudioTrackProbe {
  uint32_t track_index = 0;
  uint32_t channels = 0;

  static constexpr const char* kRecordName = "AudioTrackProbe";
  static constexpr auto fields() {
    return std::tuple{field("trackIndex", &AudioTrackProbe::track_index),
                      field("channels", &AudioTrackProbe::channels)};
  }
  bool operator==(const AudioTrackProbe&) const = default;
};

// What the audio probe learns about a file.
struct AudioFileProbe {
  uint64_t duration_ms = 0;              // 0 when unknown
  uint32_t sample_rate = 0;              // first audio stream that states one; 0 when none
  std::optional<uint64_t> start_tc_ms;   // start timecode in ms since 00:00:00:00
  std::optional<std::string> tc_string;  // the timecode tag as found
  std::optional<double> fps;             // first video stream with a positive rate
  std::vector<AudioTrackProbe> tracks;   // one per audio stream, in stream order

  static constexpr const char* kRecordName = "AudioFileProbe";
  static constexpr auto fields() {
    return std::tuple{field("durationMs", &AudioFileProbe::duration_ms),
                      field("sampleRate", &AudioFileProbe::sample_rate),
                      field("startTcMs", &AudioFileProbe::start_tc_ms),
                      field("tcString", &AudioFileProbe::tc_string),
                      field("fps", &AudioFileProbe::fps),
                      field("tracks", &AudioFileProbe::tracks)};
  }
  bool operator==(const AudioFileProbe&) const = default;
};

// The JSON form: every key written, absent values as null, an fps that is not finite as null.
ordered_json to_json(const AudioTrackProbe& track);
ordered_json to_json(const AudioFileProbe& probe);
ordered_json to_json(const std::vector<AudioTrackProbe>& tracks);

// The cached value for the current key of `source_path` and `kind`, or nullopt (a miss).
// T is json (any well-formed JSON value is a hit) or AudioFileProbe (read strictly: missing
// required keys, wrong types and duplicate keys are misses).
template <class T>
std::optional<T> probe_cache_get(const AppHandle& app, std::string_view source_path,
                                 std::string_view kind);

// Stores `value` for the current key of `source_path` and `kind`; does nothing when the source
// has no key. Never fails.
void probe_cache_put(const AppHandle& app, std::string_view source_path, std::string_view kind,
                     const json& value);
void probe_cache_put(const AppHandle& app, std::string_view source_path, std::string_view kind,
                     const AudioFileProbe& value);

}  // namespace velkora
