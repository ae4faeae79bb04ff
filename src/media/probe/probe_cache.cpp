/*
 * Stores probe answers as JSON text files and reads them back. Both directions work out the
 * source's key afresh and then the entry's path, through cached_text for reading and put_text for
 * writing; the typed functions add just the conversion between text and value. Problems with the
 * key, path, file or stored text become a miss or a skipped write, so callers can treat the cache
 * as optional.
 */
#include "media/probe/probe_cache.h"

#include <cmath>

#include "common/fd_io.h"
#include "common/utf8.h"
#include "media/probe/cache_keys.h"

namespace velkora {
namespace {

// read_file reports success as 0. Bytes that are not valid UTF-8 count as unreadable, so the
// parsers above this level receive valid text.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::string text;
  if (read_file(path, text) != 0 || !utf8_valid(text))
    return std::nullopt;
  return text;
}

// A source without a key, a path that cannot be built and an unreadable entry all look the same to
// the caller: a miss.
std::optional<std::string> cached_text(const AppHandle& app, std::string_view source_path,
                                       std::string_view kind) {
  const std::optional<std::string> key = file_identity_key(source_path);
  if (!key.has_value())
    return std::nullopt;
  try {
    return read_utf8_file(probe_cache_path(app, *key, kind));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void put_text(const AppHandle& app, std::string_view source_path, std::string_view kind,
              const std::string& text) {
  const std::optional<std::string> key = file_identity_key(source_path);
  if (!key.has_value())
    return;
  std::filesystem::path target;
  try {
    // An exception here is swallowed because the probe answer already exists and must not be lost
    // over a cache problem.
    target = probe_cache_path(app, *key, kind);
  } catch (const std::exception&) {
    return;
  }
  (void)write_file_atomically(target, text);  // a failed write leaves no entry: the next probe runs
}

}  // namespace

ordered_json to_json(const AudioTrackProbe& track) {
  ordered_json out = ordered_json::object();
  out["trackIndex"] = track.track_index;
  out["channels"] = track.channels;
  return out;
}

ordered_json to_json(const std::vector<AudioTrackProbe>& tracks) {
  ordered_json out = ordered_json::array();
  for (const auto& t : tracks)
    out.push_back(to_json(t));
  return out;
}

// These keys must match the names in AudioFileProbe::fields(): the cache writes this form and
// reads it back through those names, so a key renamed on one side alone breaks reading the
// entries.
ordered_json to_json(const AudioFileProbe& probe) {
  ordered_json out = ordered_json::object();
  out["durationMs"] = probe.duration_ms;
  out["sampleRate"] = probe.sample_rate;
  // A default-constructed ordered_json is null, which keeps the key in the output when the value
  // is absent.
  out["startTcMs"] = probe.start_tc_ms ? ordered_json(*probe.start_tc_ms) : ordered_json();
  out["tcString"] = probe.tc_string ? ordered_json(*probe.tc_string) : ordered_json();
  out["fps"] = (probe.fps && std::isfinite(*probe.fps)) ? ordered_json(*probe.fps) : ordered_json();
  out["tracks"] = to_json(probe.tracks);
  return out;
}

template <>
std::optional<json> probe_cache_get<json>(const AppHandle& app, std::string_view source_path,
                                          std::string_view kind) {
  const std::optional<std::string> text = cached_text(app, source_path, kind);
  if (!text.has_value())
    return std::nullopt;
  // Malformed text gives a discarded value instead of an exception. A stored JSON null is well
  // formed and therefore a hit.
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

template <>
std::optional<AudioFileProbe> probe_cache_get<AudioFileProbe>(const AppHandle& app,
                                                              std::string_view source_path,
                                                              std::string_view kind) {
  const std::optional<std::string> text = cached_text(app, source_path, kind);
  if (!text.has_value())
    return std::nullopt;
  try {
    // The strict reader throws on text of the wrong shape; the catch turns that into a miss, so
    // the file is probed again.
    return read_json_text<AudioFileProbe>(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void probe_cache_put(const AppHandle& app, std::string_view source_path, std::string_view kind,
                     const json& value) {
  put_text(app, source_path, kind, to_json_text(value));
}

void probe_cache_put(const AppHandle& app, std::string_view source_path, std::string_view kind,
                     const AudioFileProbe& value) {
  // Going through to_json writes an fps that is not finite as null, since JSON has no number for
  // it.
  put_text(app, source_path, kind, to_json_text(to_json(value)));
}

}  // namespace velkora
