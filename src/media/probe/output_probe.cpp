/*
 * Runs ffprobe on a finished file, reduces its JSON to a ProbedVideo, and separately picks the
 * MIME type for an output. ffprobe_video_stream makes two runs in turn: the first supplies the
 * stream fields through probed_video_from_stream, the second supplies just the key-frame flag.
 * Failures of the first run are thrown, while a second run that started but gave no usable output
 * just leaves the flag false. variant_content_type starts no process and works from the values
 * passed to it.
 */
#include "media/probe/output_probe.h"

#include <limits>
#include <vector>

#include "common/command_error.h"
#include "common/json_record.h"
#include "common/path_names.h"
#include "common/process.h"
#include "common/utf8.h"
#include "media/probe/media_probes.h"
#include "media/tools/tool_paths.h"

namespace velkora {
namespace {

// The result points into `object`, so it is valid only while that JSON value lives unchanged. A
// key holding JSON null still gives a non-null pointer; the type tests in the callers turn it into
// an absent value.
const json* member(const json& object, const char* key) {
  if (!object.is_object())
    return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The type is tested first because get<std::string>() throws on a value that is not a string.
std::optional<std::string> text_member(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

// The JSON library keeps parsed non-negative integers as unsigned and negative ones as signed, so
// both branches are needed: 120 takes the second, -99 the first. 120.0 matches neither and is
// absent.
std::optional<int64_t> integer_member(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr)
    return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned())
    return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    // 9223372036854775807 still fits; one more would turn negative in the cast, so it is absent
    // instead.
    const auto u = value->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// Appends the path after the options, so callers pass options alone. The exit status is not judged
// here; each caller decides what a bad exit means.
CapturedOutput run_ffprobe(std::vector<std::string> args, const std::string& path) {
  args.push_back(path);
  return run_capture(ProcessSpec{bundled_bin("ffprobe"), std::move(args)});
}

// The lower-cased extension of the path's last component, or nullopt when it has none or it is
// not valid UTF-8.
std::optional<std::string> lowercase_extension(std::string_view path) {
  const auto name = path_file_name(path);
  const auto extension = name ? name_extension(*name) : std::nullopt;
  if (!extension || !utf8_valid(*extension))
    return std::nullopt;
  return ascii_lower(*extension);
}

// Builds the codecs text from tag, profile number, level and a constraint byte. Profile "Main 10",
// level 120, tag "hvc1" and an encoder name containing "videotoolbox" give hvc1.2.6.L120.B0; with
// nothing known the result is hvc1.1.6.L120.90. Profile names match in any letter case, the
// encoder text only in lower case.
std::string hevc_content_type(const std::optional<std::string>& profile,
                              std::optional<int64_t> level, const std::optional<std::string>& tag,
                              std::string_view video_encoder) {
  int profile_number = 1;
  if (profile.has_value() && equals_ignoring_ascii_case(*profile, "main 10")) {
    profile_number = 2;
  } else if (profile.has_value() && equals_ignoring_ascii_case(*profile, "rext")) {
    profile_number = 4;
  }
  const std::string codecs =
      tag.value_or("hvc1") + "." + std::to_string(profile_number) + ".6.L" +
      std::to_string(level.value_or(120)) + "." +
      (video_encoder.find("videotoolbox") != std::string_view::npos ? "B0" : "90");
  return "video/mp4; codecs=\"" + codecs + "\"";
}

}  // namespace

ProbedVideo probed_video_from_stream(const json& stream) {
  ProbedVideo video;
  video.codec_name = text_member(stream, "codec_name").value_or("");
  video.profile = text_member(stream, "profile");
  video.level = integer_member(stream, "level");
  video.codec_tag_string = text_member(stream, "codec_tag_string");
  video.pix_fmt = text_member(stream, "pix_fmt");
  video.width = integer_member(stream, "width");
  video.height = integer_member(stream, "height");
  return video;
}

ProbedVideo ffprobe_video_stream(const std::string& path) {
  CapturedOutput streams_run;
  try {
    streams_run = run_ffprobe(
        {"-v", "error", "-select_streams", "v:0", "-show_streams", "-of", "json"}, path);
  } catch (const SpawnError& e) {
    throw CommandError(std::string("ffprobe failed: ") + e.what());
  }
  // Tested before parsing, so that a failed run is reported with ffprobe's own message and not as
  // a JSON error.
  if (!streams_run.status.success()) {
    throw CommandError(std::string(trim_unicode_whitespace(utf8_lossy(streams_run.stderr_bytes))));
  }
  json description;
  try {
    description = parse_json_document(streams_run.stdout_bytes).value;
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("parse ffprobe json: ") + e.what());
  }
  // `streams` points into `description`, which must stay alive and unchanged until the fields are
  // copied out below. A file without video can end ffprobe successfully with an empty list, hence
  // the test for emptiness.
  const json* streams = member(description, "streams");
  if (streams == nullptr || !streams->is_array() || streams->empty()) {
    throw CommandError("no video stream in output");
  }
  ProbedVideo video = probed_video_from_stream(streams->front());

  CapturedOutput packets_run;
  try {
    // "%+0.5" has no start before the '%', so reading begins at the start of the input and stops
    // half a second later.
    packets_run =
        run_ffprobe({"-v", "error", "-select_streams", "v:0", "-show_packets", "-show_entries",
                     "packet=flags", "-read_intervals", "%+0.5", "-of", "json"},
                    path);
  } catch (const SpawnError& e) {
    throw CommandError(std::string("ffprobe packets: ") + e.what());
  }
  // With exceptions switched off, text that is not JSON parses to a discarded value instead of
  // throwing, and the stream fields already read are kept.
  video.all_intra = sample_packets(json::parse(packets_run.stdout_bytes, nullptr, false)).all_intra;
  return video;
}

// The codec decides before the extension is looked at, so "h264" written to out.mov gives
// video/mp4. Codec names are compared exactly, in lower case.
std::string variant_content_type(std::string_view codec_name,
                                 const std::optional<std::string>& profile,
                                 std::optional<int64_t> level,
                                 const std::optional<std::string>& tag,
                                 std::string_view video_encoder, std::string_view output_path) {
  if (codec_name == "prores")
    return "video/quicktime";
  if (codec_name == "hevc" || codec_name == "h265")
    return hevc_content_type(profile, level, tag, video_encoder);
  if (codec_name == "h264")
    return "video/mp4";
  // An absent extension equals none of the texts below and so ends at application/octet-stream.
  const std::optional<std::string> extension = lowercase_extension(output_path);
  if (extension == "mp4" || extension == "m4v")
    return "video/mp4";
  if (extension == "mov")
    return "video/quicktime";
  if (extension == "mxf")
    return "application/mxf";
  return "application/octet-stream";
}

}  // namespace velkora
