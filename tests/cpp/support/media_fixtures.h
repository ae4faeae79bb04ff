#pragma once

// Small media files and stand-in tools for tests of the media engine.
//
// Fixtures are made with `ffmpeg -f lavfi` the first time a test asks for one, into a folder
// that every test process of the same run shares (one CTest run, or one direct run of the test
// binary), so each is generated once per run. They are shared: copy one before changing it.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::testing {

enum class MediaFixture {
  // H.264 (libx264, a key frame every 50 frames) 160x90 at 25 fps, 2 s, with AAC stereo at
  // 48 kHz; index at the front. The first half second holds one key frame and 11 other frames.
  LongGopMp4,
  // ProRes 422 Proxy 160x90 at 25 fps, 1 s, no audio: every frame is a key frame.
  IntraOnlyMov,
  // AAC stereo at 48 kHz, 1 s, no video.
  AudioOnlyM4a,
  // H.264 160x90 at 25 fps, 2 s, no audio, written as a fragmented MP4 (empty moov with mvex,
  // a fragment per key frame, mfra at the end).
  FragmentedMp4,
  // Broadcast WAV: PCM 16-bit stereo at 48 kHz, 1 s, bext time_reference 172800000 (one hour)
  // and the format tag timecode "00:00:10:00" (which must not win over the time reference).
  BwfWav,
  // H.264 160x90 at 30000/1001 fps, 1 s, AAC mono at 48 kHz, timecode track 01:00:00;00
  // (drop frame).
  TimecodeDropFrameMov,
  // H.264 160x90 at 24000/1001 fps, 1 s, AAC mono at 48 kHz, timecode track 00:00:01:12.
  TimecodeNonDropMov,
  // H.264 160x90 at 25 fps, 1 s, then two audio streams: PCM stereo and PCM mono at 48 kHz.
  MultiAudioMov,
  // PCM 16-bit mono at 48 kHz, 1 s, a 440 Hz sine (its first sample is 0).
  SineMonoWav,
  // No video; three PCM 16-bit audio streams at 48 kHz, 1 s: a three-channel stream whose
  // channel 0 is a 660 Hz sine and channels 1 and 2 are silent, then a mono 880 Hz sine and a
  // mono 990 Hz sine.
  ThreeAudioStreamsMov,
  // H.264 160x90 at 25 fps, 3 s of solid colours: red from 0 s, yellow from 1 s, blue from
  // 2 s; AAC stereo 440 Hz tone at 48 kHz.
  ColourSteps25,
  // The same colours and tone at 24000/1001 fps (a colour starts at the first frame at or
  // after its second).
  ColourSteps23976,
  // H.264 160x90 at 50 fps, 2 s of solid green; AAC mono 440 Hz tone at 48 kHz.
  Green50,
  // H.264 160x90 at 25 fps, 1 s, AAC mono at 48 kHz, timecode track 01:00:00:00; index at
  // the front.
  TimecodeFaststartMov,
  // Uncompressed 2vuy 320x180 at 25 fps, 2 s (about 5.5 MiB), no audio, timecode track
  // 00:59:59:00; index at the end, after the first 4 MiB.
  TimecodeMoovAtEndMov,
  // H.264 1920x1080 at 25 fps, 1 s, with AAC stereo at 48 kHz.
  FullHdMp4,
};

// The path of the fixture, generating it first when this run has not yet done so. Throws
// std::runtime_error with ffmpeg's error output when generation fails.
std::filesystem::path media_fixture(MediaFixture which);

// The folder that holds this run's fixtures.
std::filesystem::path media_fixture_dir();

// One run of a stand-in tool: the tool's name and its arguments.
struct ToolCall {
  std::string tool;
  std::vector<std::string> args;
};

// A folder of stand-in executables for VELKORA_TOOLS_DIR. Every stand-in appends one line per
// run to a shared log (arguments containing a line feed are not supported), then does its work.
class StandInTools {
 public:
  // Creates `dir` when missing; the log is `dir`/calls.log.
  explicit StandInTools(std::filesystem::path dir);

  // A stand-in that logs, runs the POSIX shell text `before` (e.g. "sleep 0.3"), then execs the
  // real tool of that name as found on PATH now, with the same arguments.
  void add_logging(const std::string& tool, const std::string& before = "");
  // A stand-in that logs and then runs `script` (POSIX shell, "$@" holds the arguments).
  void add_script(const std::string& tool, const std::string& script);

  // Every logged run, in order; or only those of `tool`.
  std::vector<ToolCall> calls() const;
  std::vector<ToolCall> calls(std::string_view tool) const;

  const std::filesystem::path& dir() const { return dir_; }
  // The environment entry that points the core at this folder.
  std::pair<std::string, std::string> env() const;

 private:
  void write_tool(const std::string& tool, const std::string& body);

  std::filesystem::path dir_;
  std::filesystem::path log_;
};

// Quotes `text` for a POSIX shell.
std::string shell_quote(std::string_view text);

// The absolute path of `program` found through PATH; throws when there is none.
std::filesystem::path find_on_path(const std::string& program);

}  // namespace velkora::testing
