#pragma once

// Media probes: facts about media files from the ffprobe sidecar (bundled_bin("ffprobe")).
// Every ffprobe run gets its arguments as a list, standard input from /dev/null and both
// outputs captured whole; the source text is its last argument, checked first by media_input()
// (only http and https URLs; https peers verified), so an unacceptable URL fails before any run.
// The functions block until ffprobe exits; call them from a task, not the main thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "media/probe/probe_cache.h"
#include "shell/dispatcher.h"

namespace velkora {

// ffprobe_file: ffprobe's "streams" and "format" of the file plus "all_intra_sampled",
// "fragmented" and "sampled_packet_count" (keys sorted at every depth). Cached under kind
// "ffprobe". Throws CommandError with the failure text ("ffprobe streams: {e}", ffprobe's own
// trimmed error output, "parse streams json: {e}", "ffprobe packets: {e}").
json ffprobe_file(const AppHandle& app, const std::string& path);

// The key-frame sample of ffprobe_file, from the JSON output of the packet probe.
struct PacketSample {
  size_t count = 0;
  bool all_intra = false;  // at least one packet, and every one has "flags" text holding 'K'
};
PacketSample sample_packets(const json& packet_output);

// probe_audio_file: duration, sample rate, start timecode, frame rate and audio tracks of a
// file. Cached under kind "audio". Throws CommandError ("ffprobe failed to spawn — is ffprobe
// on PATH? ({e})", "ffprobe exited with status {status}: {stderr}", "Couldn't parse ffprobe
// JSON: {e} — raw: {output}").
AudioFileProbe probe_audio_file(const AppHandle& app, const std::string& url);

// The reduction of probe_audio_file applied to ffprobe's parsed output. Never fails: missing
// or malformed members fall back to 0, absent or an empty list.
AudioFileProbe audio_probe_from_ffprobe(const json& output);

// probe_audio_channels: the channel count of every audio stream (not cached). Throws
// CommandError with the texts of probe_audio_file, or "Couldn't parse ffprobe channel count
// '{line}': {e}".
std::vector<AudioTrackProbe> probe_audio_channels(const std::string& url);

// True when the file looks like a fragmented MP4: "mvex" anywhere in its first 256 KiB, or an
// "mfra" box in its last 1 MiB that ends at the end of the file or 16 bytes before it. Reads
// at most those two ranges; never fails (any error gives false).
bool detect_mfra(const std::string& path);

// The number of audio streams of a path or URL; 0 on any failure.
size_t count_audio_streams(const std::string& path);

// The channel count of audio stream `index` (counted among audio streams only) of a path or
// URL. Throws CommandError ("ffprobe spawn failed: {e}", "ffprobe failed: {stderr}",
// "Couldn't parse channel count '{text}': {e}").
uint32_t probe_track_channels(const std::string& path, uint32_t index);

// "num/den" as a positive number: both parts must read as floating-point numbers (further
// "/" parts are ignored); a zero denominator, or a quotient that is not above 0, gives nullopt.
std::optional<double> parse_rational(std::string_view text);

// A timecode text "hh:mm:ss:ff" ("hh:mm:ss;ff" or with '.' for drop frame) in milliseconds
// since 00:00:00:00, at the nominal rate round(fps) (at least 1; 25 without a frame rate).
// Drop frame removes 2 frame numbers per minute except every tenth (4 above 47 fps) and counts
// at the real rate nominal*1000/1001. nullopt unless the text has exactly four unsigned decimal
// parts (an optional leading '+'; no range limits), or when the arithmetic overflows.
std::optional<uint64_t> timecode_to_ms(std::string_view text, std::optional<double> fps);

void register_media_probe_commands(CommandTable& table);

}  // namespace velkora
