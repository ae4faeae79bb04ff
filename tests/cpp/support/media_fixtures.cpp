/*
 * Makes small media files with ffmpeg on first use and writes shell scripts that stand in for
 * command-line tools. media_fixture() looks up a recipe, takes a lock on a folder shared by the
 * processes of one test run, encodes to a partial file and renames it into place, so later callers
 * just get the path. StandInTools writes scripts that append their arguments to a log before doing
 * their work, and calls() parses that log back; writer and parser must agree on its format.
 */
#include "support/media_fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/process.h"

namespace velkora::testing {
namespace {

namespace fs = std::filesystem;

struct Recipe {
  const char* file_name;
  std::vector<std::string> args;  // ffmpeg arguments without the output path
};

// Shared video and audio sources.
const std::vector<std::string> kVideo25 = {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=25"};
// Any count other than 1 gives stereo, made by copying the mono tone to both sides.
std::vector<std::string> sine(int channels) {
  return {"-f", "lavfi", "-i",
          channels == 1 ? "sine=frequency=440:sample_rate=48000"
                        : "sine=frequency=440:sample_rate=48000,pan=stereo|c0=c0|c1=c0"};
}

// One second each of red, yellow and blue at `rate`.
std::vector<std::string> colour_steps(const std::string& rate) {
  std::string graph;
  const char* colours[] = {"red", "yellow", "blue"};
  for (int i = 0; i < 3; ++i) {
    // The first round adds "color=c=red:s=160x90:r=25:d=1[c0];" when the rate is 25; the labels c0
    // to c2 are joined below.
    graph += std::string("color=c=") + colours[i] + ":s=160x90:r=" + rate + ":d=1[c" +
             std::to_string(i) + "];";
  }
  // Joins the three in order into 3 seconds of video. out0 is the label by which ffmpeg's lavfi
  // input knows its first output.
  graph += "[c0][c1][c2]concat=n=3[out0]";
  return {"-f", "lavfi", "-i", graph};
}

// Order matters to ffmpeg: the inputs must come before the options meant for the output file.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

Recipe recipe(MediaFixture which) {
  // testsrc produces RGB, which libx264 would otherwise encode as 4:4:4; yuv420p forces the common
  // 4:2:0.
  const std::vector<std::string> x264 = {"-c:v",      "libx264",  "-preset",
                                         "ultrafast", "-pix_fmt", "yuv420p"};
  switch (which) {
    case MediaFixture::LongGopMp4:
      // At 25 frames a second, 2 seconds are 50 frames, so a keyframe interval of 50 spans the
      // whole clip.
      return {"long_gop.mp4",
              concat({kVideo25,
                      sine(2),
                      x264,
                      {"-g", "50", "-c:a", "aac", "-t", "2", "-movflags", "+faststart"}})};
    case MediaFixture::IntraOnlyMov:
      return {"intra_only.mov",
              concat({kVideo25, {"-c:v", "prores_ks", "-profile:v", "0", "-t", "1"}})};
    case MediaFixture::AudioOnlyM4a:
      return {"audio_only.m4a", concat({sine(2), {"-c:a", "aac", "-t", "1"}})};
    case MediaFixture::FragmentedMp4:
      // A new fragment starts at each keyframe, and -g 25 puts one at least every second of the
      // 2-second clip.
      return {"fragmented.mp4", concat({kVideo25,
                                        x264,
                                        {"-g", "25", "-t", "2", "-movflags",
                                         "+frag_keyframe+empty_moov+default_base_moof"}})};
    case MediaFixture::BwfWav:
      // time_reference counts samples: 172800000 at 48000 a second is 3600 seconds, or 01:00:00.
      // The timecode tag says ten seconds, so the two start times differ.
      return {"bwf.wav",
              concat({sine(2),
                      {"-c:a", "pcm_s16le", "-t", "1", "-write_bext", "1", "-metadata",
                       "time_reference=172800000", "-metadata", "timecode=00:00:10:00"}})};
    case MediaFixture::TimecodeDropFrameMov:
      // The semicolon before the frame number is what asks ffmpeg for drop-frame timecode.
      return {"timecode_df.mov",
              concat({{"-f", "lavfi", "-i", "testsrc=size=160x90:rate=30000/1001"},
                      sine(1),
                      x264,
                      {"-c:a", "aac", "-t", "1", "-timecode", "01:00:00;00"}})};
    case MediaFixture::TimecodeNonDropMov:
      // Colons throughout mean non-drop. The start, 00:00:01:12, is frame 36 when counted at 24
      // frames a second.
      return {"timecode_ndf.mov",
              concat({{"-f", "lavfi", "-i", "testsrc=size=160x90:rate=24000/1001"},
                      sine(1),
                      x264,
                      {"-c:a", "aac", "-t", "1", "-timecode", "00:00:01:12"}})};
    case MediaFixture::MultiAudioMov:
      // Without -map ffmpeg would pick a single audio stream; here both are kept, stereo first and
      // mono second.
      return {
          "multi_audio.mov",
          concat({kVideo25,
                  sine(2),
                  sine(1),
                  x264,
                  {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:a", "pcm_s16le", "-t", "1"}})};
    case MediaFixture::SineMonoWav:
      return {"sine_mono.wav", concat({sine(1), {"-c:a", "pcm_s16le", "-t", "1"}})};
    case MediaFixture::ThreeAudioStreamsMov:
      // The first stream has three channels with sound in the first alone. The tones of 660, 880
      // and 990 Hz tell the streams apart.
      return {
          "three_audio_streams.mov",
          concat({{"-f", "lavfi", "-i",
                   "sine=frequency=660:sample_rate=48000,pan=3.0|c0=c0|c1=0*c0|c2=0*c0"},
                  {"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000"},
                  {"-f", "lavfi", "-i", "sine=frequency=990:sample_rate=48000"},
                  {"-map", "0:a", "-map", "1:a", "-map", "2:a", "-c:a", "pcm_s16le", "-t", "1"}})};
    case MediaFixture::ColourSteps25:
      return {"colour_steps_25.mp4",
              concat({colour_steps("25"), sine(2), x264, {"-c:a", "aac", "-t", "3"}})};
    case MediaFixture::ColourSteps23976:
      return {"colour_steps_23976.mp4",
              concat({colour_steps("24000/1001"), sine(2), x264, {"-c:a", "aac", "-t", "3"}})};
    case MediaFixture::Green50:
      return {"green_50.mp4", concat({{"-f", "lavfi", "-i", "color=c=green:s=160x90:r=50"},
                                      sine(1),
                                      x264,
                                      {"-c:a", "aac", "-t", "2"}})};
    case MediaFixture::TimecodeFaststartMov:
      return {"timecode_faststart.mov", concat({kVideo25,
                                                sine(1),
                                                x264,
                                                {"-c:a", "aac", "-t", "1", "-timecode",
                                                 "01:00:00:00", "-movflags", "+faststart"}})};
    case MediaFixture::TimecodeMoovAtEndMov:
      // Without faststart the index is written after the media data. Raw uyvy422 takes 320 x 180 x
      // 2 = 115200 bytes a frame, so 50 frames put about 5.8 MB in front of it.
      return {"timecode_moov_at_end.mov",
              {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-c:v", "rawvideo", "-pix_fmt",
               "uyvy422", "-t", "2", "-timecode", "00:59:59:00"}};
    case MediaFixture::FullHdMp4:
      return {"full_hd.mp4", concat({{"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25"},
                                     sine(2),
                                     x264,
                                     {"-c:a", "aac", "-t", "1"}})};
  }
  throw std::logic_error("unknown media fixture");
}

bool process_alive(pid_t pid) {
  // Signal 0 delivers nothing and just tests for the process. EPERM means that it exists but
  // belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Removes the fixture folders of earlier runs whose owner has gone.
void remove_stale_dirs(const fs::path& tmp, const std::string& prefix) {
  std::error_code ec;
  // With an error code given, a folder that cannot be opened yields an empty loop instead of a
  // throw.
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix))
      continue;
    // Reads the owner's process id after the prefix. A name without digits there gives 0, which
    // the test below skips; kill() would take 0 or a negative number for a process group.
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 1 && !process_alive(static_cast<pid_t>(pid))) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// Holds an exclusive lock on the fixture folder while it lives.
class FolderLock {
 public:
  // O_CLOEXEC keeps ffmpeg from inheriting the descriptor, which would hold the lock for as long
  // as the child has it open.
  explicit FolderLock(const fs::path& dir)
      : fd_(::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
      throw std::runtime_error("cannot lock fixtures");
  }
  // Closing the descriptor releases the lock; the .lock file itself stays in the folder.
  ~FolderLock() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

fs::path media_fixture_dir() {
  // Set up once per process, even when threads race. The path is never freed, so it stays usable
  // while other statics are destroyed at exit.
  static const fs::path* dir = [] {
    const fs::path tmp = fs::temp_directory_path();
    // Every test process of one CTest run has the same parent: the run's fixtures live as long
    // as that parent does.
    const std::string prefix = "velkora-media-fixtures-" + std::to_string(::getuid()) + "-";
    remove_stale_dirs(tmp, prefix);
    // With user id 1000 and parent 4321 the folder name ends in "1000-4321", and
    // remove_stale_dirs() reads the 4321 back in a later run.
    auto* path = new fs::path(tmp / (prefix + std::to_string(::getppid())));
    fs::create_directories(*path);
    return path;
  }();
  return *dir;
}

fs::path media_fixture(MediaFixture which) {
  const Recipe r = recipe(which);
  const fs::path dir = media_fixture_dir();
  const fs::path target = dir / r.file_name;
  // Needs no lock, because the final name appears through the rename below, when the file is
  // complete.
  if (fs::exists(target))
    return target;
  FolderLock lock(dir);
  // Another process may have made the file while this one waited for the lock.
  if (fs::exists(target))
    return target;
  // In the same folder, so the rename stays on one file system and is atomic. The marker goes in
  // front because ffmpeg picks the container from the extension.
  const fs::path partial = dir / (std::string("partial-") + r.file_name);
  // -y overwrites a partial file left by an interrupted run, and -nostdin keeps ffmpeg from
  // reading the test's input.
  ProcessSpec spec{"ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"}};
  spec.args.insert(spec.args.end(), r.args.begin(), r.args.end());
  spec.args.push_back(partial.string());
  const CapturedOutput out = run_capture(spec);
  if (!out.status.success()) {
    throw std::runtime_error("making " + std::string(r.file_name) + " failed (" +
                             out.status.text() + "): " + out.stderr_bytes);
  }
  fs::rename(partial, target);
  return target;
}

// A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote
// and opens them again: it's becomes 'it'\''s'. Empty text becomes '', still one argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

fs::path find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // A shell would read an empty entry as the current directory; here it is skipped.
    if (dir.empty())
      continue;
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  throw std::runtime_error(program + " not found on PATH");
}

// log_ is built from dir_, since the parameter has been moved from by then. The class must
// therefore declare dir_ first.
StandInTools::StandInTools(fs::path dir) : dir_(std::move(dir)), log_(dir_ / "calls.log") {
  fs::create_directories(dir_);
}

void StandInTools::write_tool(const std::string& tool, const std::string& body) {
  const fs::path file = dir_ / tool;
  {
    // The inner scope closes the script before it is made executable and run. Writing a tool again
    // replaces its earlier script.
    std::ofstream out(file, std::ios::trunc);
    // Logs one line per call, the name and arguments joined by the byte 0x1f (octal 037) that
    // calls() splits on. Arguments must therefore contain neither that byte nor a newline. The
    // body runs last and still finds them in "$@".
    out << "#!/bin/sh\n"
        << "us=$(printf '\\037')\n"
        << "line=" << shell_quote(tool) << "\n"
        << "for a in \"$@\"; do line=\"$line$us$a\"; done\n"
        << "printf '%s\\n' \"$line\" >> " << shell_quote(log_.string()) << "\n"
        << body << "\n";
  }
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void StandInTools::add_logging(const std::string& tool, const std::string& before) {
  // The real tool is looked up now, on this process's PATH. exec replaces the shell, so the caller
  // gets the tool's own exit status.
  write_tool(tool, before + "\nexec " + shell_quote(find_on_path(tool).string()) + " \"$@\"");
}

void StandInTools::add_script(const std::string& tool, const std::string& script) {
  write_tool(tool, script);
}

std::vector<ToolCall> StandInTools::calls() const {
  std::vector<ToolCall> out;
  // If no tool has run yet there is no log, and the result is an empty list.
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    ToolCall call;
    size_t start = 0;
    bool first = true;
    while (true) {
      // Splits at each separator and keeps empty pieces, so a line ending in one has an empty last
      // argument. A line without any is a call with no arguments.
      const size_t end = line.find('\x1f', start);
      std::string part = line.substr(start, end == std::string::npos ? end : end - start);
      if (first) {
        call.tool = std::move(part);
        first = false;
      } else {
        call.args.push_back(std::move(part));
      }
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<ToolCall> StandInTools::calls(std::string_view tool) const {
  std::vector<ToolCall> out;
  for (auto& call : calls()) {
    if (call.tool == tool)
      out.push_back(std::move(call));
  }
  return out;
}

std::pair<std::string, std::string> StandInTools::env() const {
  return {"VELKORA_TOOLS_DIR", dir_.string()};
}

}  // namespace velkora::testing
