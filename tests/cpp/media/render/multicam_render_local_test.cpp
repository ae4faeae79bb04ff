/*
 * Tests the multicam_render_local command from request text to finished file. The first group runs
 * it through the headless harness, mostly with a shell script in place of ffmpeg, and checks the
 * answer, the progress events, stderr and the ffmpeg arguments. The later groups dispatch it
 * inside this process against a DirApp, which collects the events. Finished renders are decoded
 * back to pixels and samples and compared with the requested timeline. The cancel test leaves a
 * render running while a second command stops it, then checks the process, the file, the job
 * registry and the trace.
 */
#include "media/render/multicam_render_local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/process.h"
#include "media/jobs/export_jobs.h"
#include "support/dir_app.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using ::testing::HasSubstr;
using testing::MediaFixture;
using ::testing::Not;
using testing::StandInTools;
using ::testing::StartsWith;
using testing::TempDir;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kEvent = "multicam-render-local-progress";

// The request is encoded twice: the outer object holds it as a string of JSON text, not as a
// nested object. That is why a malformed request can reach the command inside well-formed
// arguments.
std::string request_arg(const json& request) {
  return to_json_text(json{{"request", to_json_text(request)}});
}

json segment(const std::string& path, double start, double length) {
  return {{"path", path}, {"sourceStartSec", start}, {"durationSec", length}};
}
// An empty path marks the gap. A gap has no source, so there is no start time to give.
json gap(double length) {
  return {{"path", ""}, {"durationSec", length}};
}
// A vector, not a json: `{gap(1)}` given to a json parameter is an array for GCC but a copy of
// the one element for clang.
json pane(const std::string& label, std::vector<json> segments) {
  return {{"label", label}, {"segments", std::move(segments)}};
}

// The lock is held for both reads, since a render on another thread may change the registry. A
// registry without a job map counts as not registered.
bool registered(const std::string& id) {
  ExportJobRegistry& registry = EXPORT_JOBS();
  std::lock_guard lock(registry.mutex);
  return registry.jobs && registry.jobs->count(id) == 1;
}

// A unique job id for this process.
std::string job_id(const std::string& name) {
  // The process id keeps test processes that run side by side apart. Within one process the same
  // name gives the same id again, so each test needs its own name.
  return name + "-" + std::to_string(::getpid());
}

// Runs one command of the routing table in this process and waits for its answer.
Answer call(AppHandle& app, const std::string& command, json args,
            std::chrono::seconds limit = 60s) {
  // Being static, the states outlive each call, so commands sent one after the other, such as
  // trace_start and trace_stop, work on the same object.
  static ManagedStates states;
  // The callback shares ownership of the promise. If the wait below times out and this function
  // returns, a late answer still finds a live promise to set.
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> result = answer->get_future();
  const bool routed =
      dispatch_command(command_table(), CommandContext{app, states}, command, std::move(args),
                       [answer](Answer a) { answer->set_value(std::move(a)); });
  // A fatal assertion cannot be used in a function that returns a value, so an unknown command is
  // recorded as a failure and the code goes on to the wait.
  EXPECT_TRUE(routed) << command;
  // Calling get() without this check would block for as long as the command stays silent. A
  // timeout becomes an ordinary failure answer that the caller's checks will report.
  if (result.wait_for(limit) != std::future_status::ready)
    return Answer::failure("no answer within the limit");
  return result.get();
}

// Keeps the order in which the app lists its events, so callers can use the front and back as the
// first and last progress payload.
std::vector<json> payloads(const DirApp& app) {
  std::vector<json> out;
  for (const auto& [name, payload] : app.events()) {
    if (name == kEvent)
      out.push_back(payload);
  }
  return out;
}

// --- Refusals and the ffmpeg run, through the headless harness with a stand-in ffmpeg -------

// A stand-in ffmpeg: answers the encoder listing with nothing and otherwise runs `body`.
void add_stand_in_ffmpeg(StandInTools& tools, const std::string& body) {
  // The listing call is recognised by its second argument and exits with success and no output.
  // With no encoders listed, the tests expect the render to use libx264.
  tools.add_script("ffmpeg", "if [ \"$2\" = -encoders ]; then exit 0; fi\n" + body);
}

// Drops the encoder listing, so the size of the result is the number of renders started and an
// empty result means that none was.
std::vector<testing::ToolCall> render_runs(const StandInTools& tools) {
  std::vector<testing::ToolCall> runs;
  for (auto& call : tools.calls("ffmpeg")) {
    if (std::find(call.args.begin(), call.args.end(), "-encoders") == call.args.end())
      runs.push_back(std::move(call));
  }
  return runs;
}

TEST(MulticamRenderLocalCommand, RefusalsComeBeforeAnyEventOrRender) {
  struct Case {
    std::string name;
    json panes;         // null: the request text is "not json"
    std::string error;  // exact, or a prefix when it ends with "…"
    bool folder_created;
  };
  // The cases follow the order of the checks: parsing, then the empty pane list, then the output
  // folder, then the segments of each pane. Only the last case gets far enough to leave a folder
  // behind. Its message counts panes from zero, so "Pane 1" is the second one, and the quotes
  // inside the label appear unescaped.
  const Case cases[] = {
      {"not json", nullptr, "Bad request JSON: …", false},
      {"no label", json::array({{{"path", "/a.mov"}}}), "Bad request JSON: missing field `label`",
       false},
      {"no panes", json::array(), "No panes", false},
      {"second pane empty", json::array({pane("A", {gap(1)}), pane("Cam \"B\"", {})}),
       "Pane 1 has no segments (label \"Cam \"B\"\")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StandInTools tools(dir / "tools");
    add_stand_in_ffmpeg(tools, "exit 0");
    const fs::path output = dir / "renders" / "grid.mp4";
    const std::string request =
        c.panes.is_null() ? "not json"
                          : to_json_text(json{{"panes", c.panes}, {"outputPath", output.string()}});
    // request_arg() does not fit here, because it would encode "not json" as a valid JSON string
    // instead of passing it on as broken text.
    const auto run = testing::invoke_harness(
        "multicam_render_local", to_json_text(json{{"request", request}}), {tools.env()});
    EXPECT_EQ(run.exit_code, 1);
    const std::string error = run.answer().value("error", "");
    if (c.error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three leaves the prefix: "Bad request
      // JSON: …" has 21 bytes and 18 remain.
      EXPECT_THAT(error, StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(run.events(kEvent).empty());
    EXPECT_TRUE(render_runs(tools).empty());
    EXPECT_EQ(fs::exists(output.parent_path()), c.folder_created);
  }
}

TEST(MulticamRenderLocalCommand, OutputFolderThatCannotBeMade) {
  TempDir dir;
  StandInTools tools(dir / "tools");
  add_stand_in_ffmpeg(tools, "exit 0");
  // The temporary stream closes at the end of this statement. It leaves a regular file where the
  // output path needs a folder, which is what makes creation fail with error 20.
  std::ofstream(dir / "taken") << "a file";
  const fs::path folder = dir / "taken" / "renders";
  const auto run =
      testing::invoke_harness("multicam_render_local",
                              request_arg({{"panes", {pane("A", {gap(1)})}},
                                           {"outputPath", (folder / "grid.mp4").string()},
                                           {"jobId", "unused"}}),
                              {tools.env()});
  EXPECT_EQ(run.answer(), json({{"error", "Failed to create output directory " + folder.string() +
                                              ": Not a directory (os error 20)"}}));
  EXPECT_TRUE(render_runs(tools).empty());
}

TEST(MulticamRenderLocalCommand, OutcomesOfTheFfmpegRun) {
  std::string sixty_lines =
      "i=1; while [ $i -le 60 ]; do echo \"error line $i\" >&2; "
      "i=$((i+1)); done; exit 3";
  struct Case {
    std::string name;
    std::string script;
    std::string error;  // empty: success
    // What must follow the expected_output_us event, which is the same in each case and is put in
    // front further down.
    std::vector<json> events_after_expected;
    std::vector<std::string> in_stderr, not_in_stderr;
  };
  // The first case covers line splitting: a carriage return before the newline is dropped, an
  // empty line still makes an event, a byte that is not valid UTF-8 becomes U+FFFD, and a last
  // line without a newline is still delivered. "complete" follows only when ffmpeg exits with
  // success. In the last case the script kills itself, so the error has to name the signal instead
  // of an exit code.
  const Case cases[] = {
      {"progress lines",
       "printf 'frame=1\\nout_time_us=40000\\r\\n\\nbad \\377\\nprogress=end'",
       "",
       {"frame=1", "out_time_us=40000", "", "bad \xef\xbf\xbd", "progress=end", "complete"},
       {},
       {"ffmpeg failed"}},
      {"sixty error lines",
       "echo frame=1; " + sixty_lines,
       "ffmpeg exited with status exit status: 3\n\nerror line 53\nerror line 54\nerror line "
       "55\nerror line 56\nerror line 57\nerror line 58\nerror line 59\nerror line 60",
       {"frame=1"},
       {"[multicam_render_local] ffmpeg failed (status=exit status: 3). stderr tail:\nerror line "
        "21\nerror line 22\n",
        "error line 60\n"},
       {"error line 20\n"}},
      {"killed",
       "printf 'last words\\r\\n' >&2; kill -9 $$",
       "ffmpeg exited with status signal: 9 (SIGKILL)\n\nlast words",
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StandInTools tools(dir / "tools");
    add_stand_in_ffmpeg(tools, c.script);
    const fs::path output = dir / "grid.mp4";
    const json request = {
        {"panes",
         {pane("A", {segment("/missing/a.mov", 0, 5), gap(2.5), segment("/missing/a.mov", 9, 5)}),
          {{"label", "B"}, {"path", "/missing/b.mov"}, {"durationSec", 3}}}},
        {"outputPath", output.string()},
        {"audioMode", "multi-track"}};
    const auto run =
        testing::invoke_harness("multicam_render_local", request_arg(request), {tools.env()});
    if (c.error.empty()) {
      EXPECT_EQ(run.answer(), json({{"ok", nullptr}}));
    } else {
      EXPECT_EQ(run.answer(), json({{"error", c.error}}));
    }
    // The longest pane sets the expected length. A lasts 5 + 2.5 + 5 = 12.5 s and B lasts 3 s, so
    // the value is 12500000 microseconds.
    std::vector<json> expected = {"expected_output_us=12500000"};
    expected.insert(expected.end(), c.events_after_expected.begin(), c.events_after_expected.end());
    EXPECT_EQ(run.events(kEvent), expected);
    EXPECT_THAT(
        run.stderr_lines(),
        ::testing::Contains("[multicam_render_local] encoder=libx264 mode=multi-track panes=2"));
    for (const std::string& text : c.in_stderr)
      EXPECT_THAT(run.stderr_text, HasSubstr(text));
    for (const std::string& text : c.not_in_stderr)
      EXPECT_THAT(run.stderr_text, Not(HasSubstr(text)));

    const auto runs = render_runs(tools);
    // Fatal, because the checks below index the first run.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(Strings(runs[0].args.begin(), runs[0].args.begin() + 5),
              (Strings{"-y", "-hide_banner", "-stats", "-progress", "pipe:1"}));
    EXPECT_EQ(runs[0].args.back(), output.string());
  }
}

// Running a folder fails with "permission denied", not "not found", so this reaches the spawn
// error. The duration event is sent before the spawn and therefore still appears, with no
// "complete" after it.
TEST(MulticamRenderLocalCommand, FfmpegThatCannotStart) {
  TempDir dir;
  fs::create_directories(dir / "tools" / "ffmpeg");  // present, but a folder cannot be run
  const auto run = testing::invoke_harness(
      "multicam_render_local",
      request_arg({{"panes", {pane("A", {gap(1.5)})}}, {"outputPath", (dir / "g.mp4").string()}}),
      {{"VELKORA_TOOLS_DIR", (dir / "tools").string()}});
  EXPECT_EQ(run.answer(),
            json({{"error", "ffmpeg failed to spawn: Permission denied (os error 13)"}}));
  EXPECT_EQ(run.events(kEvent), std::vector<json>{"expected_output_us=1500000"});
}

// The first real clip of a pane decides the channel layout of its silent fillers. Leading gaps are
// skipped in that search and later clips are not probed, so the stereo clip in the first pane has
// no effect.
TEST(MulticamRenderLocalCommand, ChannelCountsComeFromEachPanesFirstClip) {
  TempDir dir;
  StandInTools tools(dir / "tools");
  add_stand_in_ffmpeg(tools, "exit 0");
  tools.add_logging("ffprobe");
  const std::string mono = testing::media_fixture(MediaFixture::TimecodeNonDropMov).string();
  const std::string silent = testing::media_fixture(MediaFixture::IntraOnlyMov).string();
  const std::string stereo = testing::media_fixture(MediaFixture::LongGopMp4).string();
  const json request = {
      {"panes",
       {pane("mono", {gap(1), segment(mono, 0, 1), segment(stereo, 0, 1), gap(1)}),
        pane("no audio", {gap(1), segment(silent, 0, 1)}), pane("gaps", {gap(1), gap(2)})}},
      {"outputPath", (dir / "grid.mp4").string()}};
  const auto run =
      testing::invoke_harness("multicam_render_local", request_arg(request), {tools.env()});
  ASSERT_EQ(run.answer(), json({{"ok", nullptr}})) << run.stderr_text;

  // The file is the last ffprobe argument. Two entries are expected: one for each pane that has a
  // clip and none for the pane made of gaps.
  Strings probed;
  for (const auto& call : tools.calls("ffprobe"))
    probed.push_back(call.args.back());
  EXPECT_EQ(probed, (Strings{mono, silent}));

  const auto runs = render_runs(tools);
  ASSERT_EQ(runs.size(), 1u);
  Strings fillers;
  for (const std::string& arg : runs[0].args) {
    // Cuts the source description at its first colon, which leaves the layout and drops the
    // options after it. Without a colon the whole argument is kept.
    if (arg.starts_with("anullsrc="))
      fillers.push_back(arg.substr(0, arg.find(':')));
  }
  // The first two belong to the gaps of the mono pane. The other panes fall back to stereo, one
  // because its clip has no sound and the other because it has no clip to ask.
  EXPECT_EQ(fillers, (Strings{"anullsrc=channel_layout=mono", "anullsrc=channel_layout=mono",
                              "anullsrc=channel_layout=stereo", "anullsrc=channel_layout=stereo",
                              "anullsrc=channel_layout=stereo"}));
}

// --- Real renders -----------------------------------------------------------------------------

struct Rgb {
  int r, g, b;
};

// Every frame of a video, scaled down to 160 × 90 (each pixel the mean of its area), and the
// number of its sound streams.
class DecodedFrames {
 public:
  explicit DecodedFrames(const fs::path& video) {
    const CapturedOutput streams =
        run_capture({"ffprobe",
                     {"-v", "error", "-show_entries", "stream=codec_type,width,height", "-of",
                      "json", video.string()}});
    // If a file has several video streams, the size of the last one stays. Output that is not JSON
    // makes the parse throw, which fails the test at this point.
    for (const json& stream : json::parse(streams.stdout_bytes).value("streams", json::array())) {
      if (stream.value("codec_type", "") == "audio")
        ++audio_streams_;
      if (stream.value("codec_type", "") == "video") {
        width_ = stream.value("width", 0);
        height_ = stream.value("height", 0);
      }
    }
    // Raw RGB output has no headers or padding, so the frames lie back to back and a frame can be
    // found by multiplication alone.
    const CapturedOutput out =
        run_capture({"ffmpeg",
                     {"-v", "error", "-i", video.string(), "-vf", "scale=160:90:flags=area", "-f",
                      "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}});
    // A constructor cannot hold a fatal assertion, so it carries on with whatever was decoded.
    // Missing frames then show up in count() and as "no frame" in colour().
    EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
    bytes_ = out.stdout_bytes;
  }

  // The division drops an incomplete frame at the end.
  size_t count() const { return bytes_.size() / kFrameBytes; }
  int width() const { return width_; }
  int audio_streams() const { return audio_streams_; }

  // The colour at canvas position (x, y) of frame `frame`, by name.
  std::string colour(size_t frame, int x, int y) const {
    // Turns a missing frame or an unknown size into text that shows up in the failed comparison,
    // instead of reading past the buffer or dividing by zero.
    if (frame >= count() || width_ <= 0 || height_ <= 0)
      return "no frame";
    // Maps canvas coordinates to the small frame, rounding down: x = 213 on a canvas 1278 wide
    // gives 34080 / 1278, column 26. The position must lie inside the canvas, since x equal to the
    // width would give column 160, the start of the next row.
    const size_t px = static_cast<size_t>(x * 160 / width_);
    const size_t py = static_cast<size_t>(y * 90 / height_);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + frame * kFrameBytes +
                    (py * 160 + px) * 3;
    const std::pair<const char*, Rgb> palette[] = {{"black", {0, 0, 0}},
                                                   {"red", {255, 0, 0}},
                                                   {"yellow", {255, 255, 0}},
                                                   {"blue", {0, 0, 255}},
                                                   {"green", {0, 128, 0}}};
    for (const auto& [name, rgb] : palette) {
      // Sums the differences of the three channels, which leaves room for encoding loss: (250, 5,
      // 3) is 13 away from red. The closest two palette colours, black and green, are 128 apart,
      // so no pixel can be within 60 of both and the order of the palette does not matter.
      const int d = std::abs(p[0] - rgb.r) + std::abs(p[1] - rgb.g) + std::abs(p[2] - rgb.b);
      if (d < 60)
        return name;
    }
    return "rgb(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) +
           ")";
  }

 private:
  // 43200 bytes for each frame, which must agree with the scale and pixel format given to ffmpeg
  // in the constructor.
  static constexpr size_t kFrameBytes = 160 * 90 * 3;
  int width_ = 0;
  int height_ = 0;
  int audio_streams_ = 0;
  std::string bytes_;
};

// One sound stream of a video as mono 16-bit samples at 8 kHz.
class DecodedSound {
 public:
  // The stream number counts sound streams alone, starting at 0, whatever their position among the
  // streams of the file.
  DecodedSound(const fs::path& video, int stream) {
    const CapturedOutput out =
        run_capture({"ffmpeg",
                     {"-v", "error", "-i", video.string(), "-map", "0:a:" + std::to_string(stream),
                      "-ac", "1", "-ar", std::to_string(kRate), "-f", "s16le", "pipe:1"}});
    EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
    // Two bytes make one sample, and an odd byte at the end is dropped. The copy assumes that the
    // host stores integers in little-endian order, as s16le does.
    samples_.resize(out.stdout_bytes.size() / 2);
    std::memcpy(samples_.data(), out.stdout_bytes.data(), samples_.size() * 2);
  }

  // The RMS level between two times; -1 when the stream ends before.
  double loudness(double from, double to) const {
    // Times become sample positions, so 0.1 to 0.9 s covers samples 800 up to but not including
    // 7200. Both ends are clamped, so a window that runs past the end is measured over the part
    // that exists. Times must not be negative, because the positions are unsigned.
    const auto first = std::min(samples_.size(), static_cast<size_t>(from * kRate));
    const auto last = std::min(samples_.size(), static_cast<size_t>(to * kRate));
    if (last <= first)
      return -1;
    // Squares reach about 1.07 billion, so a few loud samples would already overflow a 32-bit sum.
    double sum = 0;
    for (size_t i = first; i < last; ++i)
      sum += static_cast<double>(samples_[i]) * samples_[i];
    return std::sqrt(sum / static_cast<double>(last - first));
  }

 private:
  static constexpr int kRate = 8000;
  std::vector<int16_t> samples_;
};

// Two panes of solid-colour clips with a gap, rendered for real: the colours at chosen frames
// show that every clip starts on the frame its timeline says and lasts its length, and the
// sound follows the same timeline.
TEST(MulticamRenderLocalRender, ClipsAndGapsLandOnTheirFrames) {
  struct Sample {
    size_t frame;
    const char* left;
    const char* right;
  };
  // Times are in seconds. The windows stay a little inside each clip or gap, so a small shift at
  // an edge does not decide the result.
  struct Window {
    int stream;
    double from, to;
    bool loud;
  };
  struct Case {
    const char* name;
    json request;  // without outputPath
    size_t frames;
    std::vector<Sample> samples;
    int audio_streams;
    std::vector<Window> sound;
  };
  const std::string steps25 = testing::media_fixture(MediaFixture::ColourSteps25).string();
  const std::string steps23976 = testing::media_fixture(MediaFixture::ColourSteps23976).string();
  const std::string green50 = testing::media_fixture(MediaFixture::Green50).string();
  // Each length becomes a whole number of frames, and the samples sit on both sides of each
  // change. At 25 fps, 1 + 0.4 + 0.8 s gives 25 + 10 + 20 = 55 frames. At 23.976 fps, 0.6, 0.5 and
  // 0.8 s are 14.39, 11.99 and 19.18 frames, rounded to 14 + 12 + 19 = 45. A pane that ends early
  // stays black until the longest one is done.
  const Case cases[] = {
      // 25 fps: red 0–24, gap 25–34, blue 35–54; beside it a 50 fps clip lasting 50 frames.
      {"25 fps",
       {{"panes",
         {pane("A", {segment(steps25, 0, 1), gap(0.4), segment(steps25, 2.2, 0.8)}),
          pane("B", {segment(green50, 0, 2)})}},
        {"outputFps", 25}},
       55,
       {{0, "red", "green"},
        {24, "red", "green"},
        {25, "black", "green"},
        {34, "black", "green"},
        {35, "blue", "green"},
        {49, "blue", "green"},
        {50, "blue", "black"},
        {54, "blue", "black"}},
       1,
       {{0, 0.1, 0.9, true}, {0, 1.05, 1.35, false}, {0, 1.5, 2.1, true}}},
      // 23.976 fps, one sound stream per pane: yellow 0–13, gap 14–25, red 26–44; blue 0–11.
      {"23.976 fps",
       {{"panes",
         {pane("A", {segment(steps23976, 1.2, 0.6), gap(0.5), segment(steps23976, 0.1, 0.8)}),
          pane("B", {segment(steps23976, 2.1, 0.5)})}},
        {"outputFps", 23.976},
        {"audioMode", "multi-track"}},
       45,
       {{0, "yellow", "blue"},
        {11, "yellow", "blue"},
        {12, "yellow", "black"},
        {13, "yellow", "black"},
        {14, "black", "black"},
        {25, "black", "black"},
        {26, "red", "black"},
        {44, "red", "black"}},
       2,
       {{0, 0.1, 0.5, true}, {0, 0.65, 1.0, false}, {0, 1.2, 1.8, true}, {1, 0.1, 0.45, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DirApp app(dir.path());
    json request = c.request;
    const fs::path output = dir / "renders" / "grid.mov";
    request["outputPath"] = output.string();
    const Answer answer = call(app, "multicam_render_local", {{"request", to_json_text(request)}});
    // Fatal, because without a finished file there is nothing to decode.
    ASSERT_EQ(answer.text, "null");
    EXPECT_EQ(payloads(app).back(), "complete");

    const DecodedFrames frames(output);
    EXPECT_EQ(frames.count(), c.frames);
    for (const Sample& s : c.samples) {
      EXPECT_EQ(frames.colour(s.frame, 320, 360), s.left) << "frame " << s.frame;
      EXPECT_EQ(frames.colour(s.frame, 960, 360), s.right) << "frame " << s.frame;
    }
    // Fatal, because the windows below use their stream number as an index into the decoded
    // sounds.
    ASSERT_EQ(frames.audio_streams(), c.audio_streams);
    std::vector<DecodedSound> sound;
    for (int stream = 0; stream < c.audio_streams; ++stream)
      sound.emplace_back(output, stream);
    for (const Window& w : c.sound) {
      const double level = sound[w.stream].loudness(w.from, w.to);
      // The two limits are far apart, so faint encoding noise still counts as silence while a
      // clip's sound has to be clearly present.
      if (w.loud) {
        EXPECT_GT(level, 1000) << w.stream << " " << w.from;
      } else {
        EXPECT_LT(level, 100) << w.stream << " " << w.from;
      }
    }
  }
}

TEST(MulticamRenderLocalRender, FivePanesLeaveABlackSixthCell) {
  TempDir dir;
  DirApp app(dir.path());
  const std::string steps = testing::media_fixture(MediaFixture::ColourSteps25).string();
  const std::string id = job_id("five-panes");
  json panes = json::array();
  for (int p = 0; p < 5; ++p)
    panes.push_back(pane("Cam " + std::to_string(p), {segment(steps, 0, 0.2)}));
  const fs::path output = dir / "five.mp4";
  const Answer answer = call(
      app, "multicam_render_local",
      {{"request",
        to_json_text(json{{"panes", panes}, {"outputPath", output.string()}, {"jobId", id}})}});
  ASSERT_EQ(answer.text, "null");
  // A finished job must leave the registry, not just a cancelled one.
  EXPECT_FALSE(registered(id));

  const DecodedFrames frames(output);
  // The request names no frame rate. Five frames for 0.2 s means that the output runs at 25 fps.
  ASSERT_EQ(frames.count(), 5u);
  EXPECT_EQ(frames.width(), 1278);  // three cells of 426
  for (int cell = 0; cell < 5; ++cell) {
    // Samples the middle frame at the centre of each cell, filling rows from the left. Cell 4 is
    // column 1 of row 1, so its point is (639, 540).
    EXPECT_EQ(frames.colour(2, 213 + 426 * (cell % 3), 180 + 360 * (cell / 3)), "red") << cell;
  }
  EXPECT_EQ(frames.colour(2, 213 + 426 * 2, 180 + 360), "black");
}

// --- Cancel -----------------------------------------------------------------------------------

// The ids of running processes that have `arg` among their arguments.
std::vector<pid_t> processes_with_arg(const std::string& arg) {
  // Looks through /proc, so it depends on Linux. If that folder cannot be opened, the error code
  // keeps the call from throwing and the list stays empty.
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names, and everything else in /proc is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // A process may end between the listing and this read. The text is then empty and the loop
    // below does nothing.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    size_t start = 0;
    while (start < cmdline.size()) {
      // Arguments are separated by zero bytes, so "ffmpeg", "-y" and a path start at offsets 0, 7
      // and 10. Comparing whole arguments keeps a path that is merely part of a longer one from
      // matching.
      const size_t end = cmdline.find('\0', start);
      if (cmdline.substr(start, end - start) == arg) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
  }
  return pids;
}

// Expects one JSON value on each line and throws on a line that does not parse. A missing file
// gives an empty list.
std::vector<json> trace_records(const fs::path& data_dir) {
  std::vector<json> records;
  std::ifstream in(data_dir / "traces" / "trace.ndjson");
  for (std::string line; std::getline(in, line);)
    records.push_back(json::parse(line));
  return records;
}

TEST(MulticamRenderLocalCancel, CancelStopsTheRenderAndRemovesItsOutput) {
  TempDir dir;
  DirApp app(dir.path());
  ASSERT_EQ(call(app, "trace_start", json::object()).kind, Answer::Kind::Json);

  // Ten minutes of black: far longer than the test waits.
  const std::string id = job_id("cancel-render");
  const fs::path output = dir / "out" / "long.mp4";
  const json request = {{"panes", {{{"label", "Black"}, {"path", ""}, {"durationSec", 600}}}},
                        {"outputPath", output.string()},
                        {"jobId", id}};
  // The render is dispatched by hand because call() would wait for its answer, and the cancel has
  // to be sent before that. These states are a different object from the ones in call(), yet the
  // cancel sent through call() is expected to reach this job.
  static ManagedStates states;
  auto answered = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = answered->get_future();
  ASSERT_TRUE(dispatch_command(command_table(), CommandContext{app, states},
                               "multicam_render_local", json{{"request", to_json_text(request)}},
                               [answered](Answer a) { answered->set_value(std::move(a)); }));

  // Wait until ffmpeg is rendering: its output exists and a progress line has arrived.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // The first event is the expected length, which is sent before ffmpeg starts, so a second one is
  // needed to show that ffmpeg itself is reporting.
  while ((!fs::exists(output) || payloads(app).size() < 2) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(output));
  ASSERT_TRUE(registered(id));
  // Taken while the render runs, so that the same process id can be tested after the cancel.
  const std::vector<pid_t> ffmpeg = processes_with_arg(output.string());
  ASSERT_EQ(ffmpeg.size(), 1u);

  EXPECT_EQ(call(app, "cancel_export", {{"jobId", id}}).text, "null");
  // Fatal, since get() would otherwise block on a render that did not stop.
  ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
  const Answer result = answer.get();

  EXPECT_EQ(result.kind, Answer::Kind::Failure);
  EXPECT_EQ(result.text, "cancelled");
  // Signal 0 delivers nothing and only tests whether the process exists. A child that has ended
  // but was not waited for still exists, so this also requires that it was reaped. The /proc
  // search below would miss such a child, because its command line is empty.
  EXPECT_NE(::kill(ffmpeg[0], 0), 0) << "ffmpeg still runs";
  EXPECT_TRUE(processes_with_arg(output.string()).empty());
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(registered(id));

  const std::vector<json> events = payloads(app);
  EXPECT_EQ(events.front(), "expected_output_us=600000000");
  EXPECT_EQ(events.back(), "cancelled");
  // Cancelling involves both the cancel command and the render that stops, but listeners must be
  // told once.
  EXPECT_EQ(std::count(events.begin(), events.end(), json("cancelled")), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), json("progress=end")), 0)
      << "the render ran to its end";

  // Tracing is stopped before the trace file is read.
  EXPECT_EQ(call(app, "trace_stop", json::object()).text, "null");
  std::vector<std::pair<std::string, json>> exports;
  for (const json& record : trace_records(dir.path())) {
    if (record.value("category", "") == "export")
      exports.emplace_back(record.value("name", ""), record.value("props", json()));
  }
  // The order matters: the request is recorded first, then the aborted render with the path of the
  // partial file that it deleted.
  EXPECT_EQ(exports,
            (std::vector<std::pair<std::string, json>>{
                {"cancel_requested", {{"jobId", id}}},
                {"aborted_render", {{"deletedPartial", output.string()}, {"jobId", id}}}}));
}

}  // namespace
}  // namespace velkora
