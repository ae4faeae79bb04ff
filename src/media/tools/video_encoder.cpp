/*
 * Finds out once per process whether ffmpeg lists the hardware H.264 encoder, and derives the
 * render encoder, its arguments and the page's list from that answer. HW_ENCODER() holds the
 * shared detection, and the first call to it pays for running ffmpeg.
 */
#include "media/tools/video_encoder.h"

#include "common/log.h"
#include "common/process.h"
#include "common/utf8.h"
#include "media/tools/tool_paths.h"

namespace velkora {
namespace {

std::optional<std::string> detect_hardware_encoder(const std::string& ffmpeg) {
  CapturedOutput out;
  try {
    out = run_capture(ProcessSpec{ffmpeg, {"-hide_banner", "-encoders"}});
  } catch (const SpawnError&) {
    // An ffmpeg that cannot be started counts as having no hardware encoder, so renders take the
    // software one.
    return std::nullopt;
  }
  const std::string listing = utf8_lossy(out.stdout_bytes);
  if (listing.find(kHardwareH264Encoder) != std::string::npos) {
    log_info("encoder", std::string("detected hardware encoder: ") + kHardwareH264Encoder);
    return std::string(kHardwareH264Encoder);
  }
  log_info("encoder", std::string("no hardware encoder detected \u2014 renders use the software "
                                  "encoder ") +
                          kSoftwareH264Encoder);
  return std::nullopt;
}

}  // namespace

// Concurrent first callers block until one detection has finished. The value does not change after
// that, so the returned reference can be read without a lock.
const std::optional<std::string>& EncoderDetection::get() {
  std::call_once(once_, [this] { value_ = detect_hardware_encoder(ffmpeg_); });
  return value_;
}

const std::optional<std::string>& HW_ENCODER() {
  // Never freed, so references handed out stay valid until the process ends.
  static EncoderDetection* detection = new EncoderDetection(bundled_bin("ffmpeg"));
  return detection->get();
}

RenderVideoEncoder render_video_encoder() {
  const std::optional<std::string>& hardware = HW_ENCODER();
  if (hardware.has_value())
    return {*hardware, true};
  return {kSoftwareH264Encoder, false};
}

std::vector<std::string> video_encoder_args(const RenderVideoEncoder& encoder) {
  std::vector<std::string> args{"-c:v", encoder.name};
  if (encoder.name == kHardwareH264Encoder) {
    // Lets VideoToolbox fall back to its own software encoding; the option is added for the
    // hardware encoder only.
    args.insert(args.end(), {"-allow_sw", "1"});
  }
  return args;
}

// Matches exact, case-sensitive names; any other name, a software encoder included, gives nullopt.
std::optional<std::string> software_equivalent_encoder(std::string_view name) {
  if (name == "h264_videotoolbox")
    return "libx264";
  if (name == "hevc_videotoolbox")
    return "libx265";
  if (name == "prores_videotoolbox")
    return "prores_ks";
  return std::nullopt;
}

// The array is empty when no hardware encoder was found; the software encoder is not listed.
ordered_json available_video_encoders() {
  ordered_json list = ordered_json::array();
  if (const auto& encoder = HW_ENCODER(); encoder.has_value()) {
    list.push_back(ordered_json{{"name", *encoder}, {"kind", "hardware"}});
  }
  return list;
}

void register_media_tools_commands(CommandTable& table) {
  table.add("available_video_encoders", CommandKind::Sync,
            [](const Args&, CommandContext&) { return Answer::of(available_video_encoders()); });
}

}  // namespace velkora
