// The probe commands end to end, through the headless harness, with logging stand-ins for
// ffprobe so that every run of the tool can be counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "build_settings.h"
#include "common/process.h"
#include "support/media_fixtures.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::HarnessRun;
using testing::MediaFixture;
using testing::StandInTools;
using testing::TempDir;
using testing::ToolCall;

// Argument lists are compared whole and in order, so a reordered or added option fails the tests.
// The source is missing here because with_source appends it last.
const std::vector<std::string> kStreamsArgs = {"-v",           "error", "-show_streams",
                                               "-show_format", "-of",   "json"};
// Asks for the flags of packets in the first video stream, limited by the interval %+0.5 to the
// first half second, which keeps the sample small on long files.
const std::vector<std::string> kPacketArgs = {
    "-v",           "error",           "-select_streams", "v:0", "-show_packets", "-show_entries",
    "packet=flags", "-read_intervals", "%+0.5",           "-of", "json"};
// The last two literals join into one argument, so the comma after channels has to stay. A
// timecode is requested from both the format tags and the stream tags.
const std::vector<std::string> kAudioArgs = {
    "-v",
    "error",
    "-print_format",
    "json",
    "-show_format",
    "-show_streams",
    "-show_entries",
    "format=duration:format_tags=time_reference,timecode:stream=index,codec_type,channels,"
    "sample_rate,r_frame_rate,avg_frame_rate:stream_tags=timecode"};
const std::vector<std::string> kChannelArgs = {"-v",
                                               "error",
                                               "-select_streams",
                                               "a",
                                               "-show_entries",
                                               "stream=channels",
                                               "-of",
                                               "default=nokey=1:noprint_wrappers=1"};

// Takes the list by value, so appending the source leaves the shared constants unchanged.
std::vector<std::string> with_source(std::vector<std::string> args, const std::string& source) {
  args.push_back(source);
  return args;
}

// A data folder and a tools folder whose ffprobe logs every run before running the real one.
struct ProbeEnv {
  // tools is built inside dir, so dir has to be declared first; it is then also destroyed last.
  TempDir dir{"velkora-probe"};
  StandInTools tools{dir / "tools"};

  ProbeEnv() { tools.add_logging("ffprobe"); }

  // Pointing XDG_DATA_HOME into the temporary folder gives each ProbeEnv its own empty cache.
  // Calls on the same env share that folder, which is how a second call can be answered without
  // ffprobe.
  HarnessRun invoke(const std::string& command, const json& args) const {
    return testing::invoke_harness(command, to_json_text(args),
                                   {tools.env(), {"XDG_DATA_HOME", (dir / "xdg").string()}});
  }
  std::vector<ToolCall> ffprobe_calls() const { return tools.calls("ffprobe"); }
  // A cache folder that was not created counts as no entries, so tests can use an empty list as
  // proof that nothing was stored.
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(dir / "xdg" / settings::kIdentifier / "probe_cache", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // A private copy of a fixture, free to be touched.
  std::string copy_of(MediaFixture which, const std::string& name) const {
    // copy_file throws if the target exists, so a name can be used once per env.
    const fs::path target = dir / name;
    fs::copy_file(testing::media_fixture(which), target);
    return target.string();
  }
};

// The expectation prints the whole answer on failure but does not stop the test. The result is a
// reference, so keep the run in a variable while using it, or copy the value within the same
// expression.
const json& ok(const HarnessRun& run) {
  EXPECT_EQ(run.exit_code, 0) << run.answer().dump();
  return run.answer()["ok"];
}

// The fallback text turns an answer without an error key into a readable mismatch instead of an
// exception.
std::string error_text(const HarnessRun& run) {
  EXPECT_EQ(run.exit_code, 1) << run.answer().dump();
  return run.answer().value("error", std::string("<no error>"));
}

TEST(FfprobeFile, SummarisesEachKindOfFile) {
  struct Case {
    MediaFixture fixture;
    bool all_intra;
    bool fragmented;
    bool has_packets;
  };
  // The audio-only row has no video packets and must report false for all-intra: an empty sample
  // does not count as made of keyframes.
  const Case cases[] = {
      {MediaFixture::LongGopMp4, false, false, true},
      {MediaFixture::IntraOnlyMov, true, false, true},
      {MediaFixture::AudioOnlyM4a, false, false, false},
      {MediaFixture::FragmentedMp4, false, true, true},
  };
  for (const auto& c : cases) {
    ProbeEnv env;
    const std::string path = testing::media_fixture(c.fixture).string();
    const HarnessRun run = env.invoke("ffprobe_file", {{"path", path}});
    const json& answer = ok(run);
    // Compact, and keys sorted at every depth: dumping the parsed answer gives the same text.
    EXPECT_EQ(run.raw_lines.back(), R"({"ok":)" + to_json_text(answer) + "}");
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items())
      keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"all_intra_sampled", "format", "fragmented",
                                              "sampled_packet_count", "streams"}));
    EXPECT_EQ(answer["all_intra_sampled"], c.all_intra) << path;
    EXPECT_EQ(answer["fragmented"], c.fragmented) << path;
    // The exact packet count is left open; a file with video has to give more than one, and the
    // audio-only file at most one.
    EXPECT_EQ(answer["sampled_packet_count"].get<uint64_t>() > 1, c.has_packets) << path;
    EXPECT_EQ(answer["format"]["filename"], path);
    EXPECT_FALSE(answer["streams"].empty());
    const auto calls = env.ffprobe_calls();
    // Stops the test before calls[0] and calls[1] are read. The stream run has to come first and
    // the packet run second.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, with_source(kStreamsArgs, path));
    EXPECT_EQ(calls[1].args, with_source(kPacketArgs, path));
  }
}

TEST(FfprobeFile, CachedUntilTheFileChanges) {
  ProbeEnv env;
  const std::string path = env.copy_of(MediaFixture::LongGopMp4, "clip.mp4");
  const HarnessRun first = env.invoke("ffprobe_file", {{"path", path}});
  ok(first);
  // One uncached probe costs two ffprobe runs, one for streams and one for packets. The later
  // counts of 2 and 4 build on this.
  EXPECT_EQ(env.ffprobe_calls().size(), 2u);
  ASSERT_EQ(env.cache_entries().size(), 1u);
  EXPECT_TRUE(env.cache_entries()[0].ends_with(".ffprobe.json"));

  const HarnessRun second = env.invoke("ffprobe_file", {{"path", path}});
  // Compares the raw line, so the cached answer has to match the fresh one byte for byte and not
  // just in value.
  EXPECT_EQ(second.raw_lines.back(), first.raw_lines.back());
  EXPECT_EQ(env.ffprobe_calls().size(), 2u);  // answered from the cache

  // The content stays the same, so the third answer equals the first, yet the new modification
  // time forces two more runs. The old entry is not removed, which leaves two.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(10));
  const HarnessRun third = env.invoke("ffprobe_file", {{"path", path}});
  EXPECT_EQ(ok(third), ok(first));
  EXPECT_EQ(env.ffprobe_calls().size(), 4u);
  EXPECT_EQ(env.cache_entries().size(), 2u);
}

TEST(FfprobeFile, FailureTexts) {
  struct Case {
    const char* name;
    const char* script;  // the stand-in ffprobe
    std::string expected;
  };
  const Case cases[] = {
      {"missing file", "", ""},  // ffprobe's own text, filled in below
      {"not executable", nullptr, "ffprobe streams: Permission denied (os error 13)"},
      {"output not JSON", "echo 'streams?'", "parse streams json: "},
      {"the packet run cannot start", "chmod -x \"$0\"; exec ffprobe \"$@\"",
       "ffprobe packets: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    ProbeEnv env;
    std::string path = testing::media_fixture(MediaFixture::LongGopMp4).string();
    std::string expected = c.expected;
    if (c.script == nullptr) {
      std::ofstream(env.tools.dir() / "ffprobe", std::ios::trunc) << "#!/bin/sh\n";
      // Replaces all permission bits, leaving a file that exists but cannot be executed. Starting
      // it then fails with error 13, permission denied, and not with a missing-file error.
      fs::permissions(env.tools.dir() / "ffprobe", fs::perms::owner_read | fs::perms::owner_write);
    } else if (c.script[0] != '\0') {
      env.tools.add_script("ffprobe", c.script);
    } else {
      // The expected text contains the path, which is not known until the temporary folder exists.
      path = (env.dir / "missing.mp4").string();
      expected = path + ": No such file or directory";
    }
    const std::string text = error_text(env.invoke("ffprobe_file", {{"path", path}}));
    // The parser's own wording is not fixed here; the prefix has to match and some detail has to
    // follow it.
    if (std::string_view(c.name) == "output not JSON") {
      EXPECT_TRUE(text.starts_with(expected)) << text;
      EXPECT_GT(text.size(), expected.size());
    } else {
      EXPECT_EQ(text, expected) << c.name;
    }
    // A failed probe must leave no entry, or a later call could be answered from it.
    EXPECT_TRUE(env.cache_entries().empty()) << c.name;
  }
}

TEST(FfprobeFile, UnreadablePacketSampleSamplesNothing) {
  ProbeEnv env;
  // The packet run is recognised by its option in the joined arguments; it prints text that is not
  // JSON and exits with 3. The stream run goes on to ffprobe. Unlike a packet run that cannot
  // start, this one does not fail the command.
  env.tools.add_script("ffprobe",
                       "case \"$*\" in *-show_packets*) echo 'garbage'; exit 3;; esac\n"
                       "exec ffprobe \"$@\"");
  const json answer = ok(env.invoke(
      "ffprobe_file", {{"path", testing::media_fixture(MediaFixture::IntraOnlyMov).string()}}));
  EXPECT_EQ(answer["sampled_packet_count"], 0);
  // This fixture reports true when its packets can be read, so false here comes from the empty
  // sample.
  EXPECT_EQ(answer["all_intra_sampled"], false);
}

TEST(ProbeAudioFile, StartTimecodesAndTracks) {
  struct Case {
    MediaFixture fixture;
    json start_tc_ms;
    json tc_string;
    json tracks;
    json fps;
  };
  const json stereo = json::parse(R"([{"channels":2,"trackIndex":0}])");
  const json mono = json::parse(R"([{"channels":1,"trackIndex":0}])");
  // BwfWav starts at 3600000 ms, not the 10000 its string would give, so the number is not derived
  // from the string. Drop-frame 01:00:00;00 is frame 108000 - 108 = 107892, and 107892 * 1001 /
  // 30000 is 3599.996 s. Non-drop 00:00:01:12 is 36 frames counted at 24 a second, 1500 ms; the
  // real rate of 24000/1001 would give 1501.5. nullptr stands for a JSON null, so the key is
  // expected to be present.
  const Case cases[] = {
      {MediaFixture::BwfWav, 3600000, "00:00:10:00", stereo, nullptr},
      {MediaFixture::TimecodeDropFrameMov, 3599996, "01:00:00;00", mono, 30000.0 / 1001.0},
      {MediaFixture::TimecodeNonDropMov, 1500, "00:00:01:12", mono, 24000.0 / 1001.0},
      {MediaFixture::MultiAudioMov, nullptr, nullptr,
       json::parse(R"([{"channels":2,"trackIndex":0},{"channels":1,"trackIndex":1}])"), 25.0},
  };
  for (const auto& c : cases) {
    ProbeEnv env;
    const std::string path = testing::media_fixture(c.fixture).string();
    const HarnessRun run = env.invoke("probe_audio_file", {{"url", path}});
    const json& answer = ok(run);
    EXPECT_EQ(answer["startTcMs"], c.start_tc_ms) << path;
    EXPECT_EQ(answer["tcString"], c.tc_string) << path;
    EXPECT_EQ(answer["tracks"], c.tracks) << path;
    EXPECT_EQ(answer["fps"], c.fps) << path;
    EXPECT_EQ(answer["sampleRate"], 48000) << path;
    // Encoded audio rarely lasts exactly as long as asked, so 60 ms either way is accepted.
    EXPECT_NEAR(answer["durationMs"].get<double>(), 1000, 60) << path;
    // Keys in the record's order, every one written.
    const ordered_json in_order = ordered_json::parse(run.raw_lines.back());
    // A plain json object sorts its keys and would hide the written order; ordered_json keeps it.
    std::vector<std::string> keys;
    for (const auto& [key, value] : in_order["ok"].items())
      keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"durationMs", "sampleRate", "startTcMs", "tcString",
                                              "fps", "tracks"}));
    ASSERT_EQ(env.ffprobe_calls().size(), 1u);
    EXPECT_EQ(env.ffprobe_calls()[0].args, with_source(kAudioArgs, path));

    const HarnessRun again = env.invoke("probe_audio_file", {{"url", path}});
    EXPECT_EQ(again.raw_lines.back(), run.raw_lines.back());
    EXPECT_EQ(env.ffprobe_calls().size(), 1u);  // cached
    EXPECT_EQ(env.cache_entries().size(), 1u);
  }
}

TEST(ProbeAudioChannels, OneEntryPerAudioStreamUncached) {
  ProbeEnv env;
  const std::string multi = testing::media_fixture(MediaFixture::MultiAudioMov).string();
  const HarnessRun run = env.invoke("probe_audio_channels", {{"url", multi}});
  ok(run);
  // Compares raw text because parsing would lose the key order: trackIndex comes before channels.
  EXPECT_EQ(run.raw_lines.back(),
            R"({"ok":[{"trackIndex":0,"channels":2},{"trackIndex":1,"channels":1}]})");
  // A file without audio streams is an empty list, not an error.
  EXPECT_EQ(ok(env.invoke("probe_audio_channels",
                          {{"url", testing::media_fixture(MediaFixture::IntraOnlyMov).string()}})),
            json::array());
  ok(env.invoke("probe_audio_channels", {{"url", multi}}));
  const auto calls = env.ffprobe_calls();
  // Three invocations give three runs. The repeated call for the same file runs ffprobe again,
  // which shows that channel probes bypass the cache.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, with_source(kChannelArgs, multi));
  EXPECT_TRUE(env.cache_entries().empty());
}

TEST(AudioProbes, FailureTexts) {
  struct Case {
    const char* command;
    const char* script;  // stand-in ffprobe; nullptr: present but not executable
    const char* expected;
  };
  // Error output is trimmed at its end, so the line holding one space disappears. A kill signal
  // leaves that part empty, and the text ends after the colon. Byte 377 octal is not UTF-8 and is
  // shown as the replacement character. In the channel output " 2 " parses after trimming and the
  // blank line is skipped, but " x" fails and is quoted with its leading space. 4294967296 does
  // not fit 32 unsigned bits.
  const Case cases[] = {
      {"probe_audio_file", nullptr,
       "ffprobe failed to spawn \u2014 is ffprobe on PATH? (Permission denied (os error 13))"},
      {"probe_audio_channels", nullptr,
       "ffprobe failed to spawn \u2014 is ffprobe on PATH? (Permission denied (os error 13))"},
      {"probe_audio_file", "echo 'no such stream' >&2; echo ' ' >&2; exit 2",
       "ffprobe exited with status exit status: 2: no such stream"},
      {"probe_audio_channels", "kill -9 $$", "ffprobe exited with status signal: 9 (SIGKILL): "},
      {"probe_audio_file", "printf 'not json\\377'",
       "\u2014 raw: not json\xef\xbf\xbd"},  // the tail of the text
      {"probe_audio_channels", "printf ' 2 \\r\\n\\n x\\n'",
       "Couldn't parse ffprobe channel count ' x': invalid digit found in string"},
      {"probe_audio_channels", "echo 4294967296",
       "Couldn't parse ffprobe channel count '4294967296': number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    ProbeEnv env;
    if (c.script == nullptr) {
      std::ofstream(env.tools.dir() / "ffprobe", std::ios::trunc) << "#!/bin/sh\n";
      fs::permissions(env.tools.dir() / "ffprobe", fs::perms::owner_read | fs::perms::owner_write);
    } else {
      env.tools.add_script("ffprobe", c.script);
    }
    const std::string path = testing::media_fixture(MediaFixture::BwfWav).string();
    const std::string text = error_text(env.invoke(c.command, {{"url", path}}));
    // A row that starts this way holds just the tail of the message, since the parser's detail in
    // the middle is left open.
    if (std::string_view(c.expected).starts_with("\u2014 raw:")) {
      EXPECT_TRUE(text.starts_with("Couldn't parse ffprobe JSON: ")) << text;
      EXPECT_TRUE(text.ends_with(c.expected)) << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.command << " / " << (c.script ? c.script : "-");
    }
    EXPECT_TRUE(env.cache_entries().empty());
  }
  ProbeEnv env;
  // Blank lines do not use up a track index, so the second number is track 1, and a leading plus
  // sign is accepted. The path need not exist because the script does not open it.
  env.tools.add_script("ffprobe", "printf ' 2 \\r\\n\\n+1\\n'");
  EXPECT_EQ(ok(env.invoke("probe_audio_channels", {{"url", "/any"}})),
            json::parse(R"([{"channels":2,"trackIndex":0},{"channels":1,"trackIndex":1}])"));
}

TEST(RemoteSources, OnlyHttpAndHttpsReachFfprobe) {
  ProbeEnv env;
  const std::string local = testing::media_fixture(MediaFixture::BwfWav).string();
  // Each of these prefixes is a protocol that would let ffprobe open the local file by another
  // route. For subfile the reported scheme ends at the first comma, although the colon comes much
  // later.
  const std::pair<std::string, std::string> refused[] = {
      {"file:" + local, "unsupported URL scheme 'file': only http and https sources are accepted"},
      {"concat:" + local + "|" + local,
       "unsupported URL scheme 'concat': only http and https sources are accepted"},
      {"subfile,,start,0,end,100,,:" + local,
       "unsupported URL scheme 'subfile': only http and https sources are accepted"},
  };
  for (const auto& [source, text] : refused) {
    EXPECT_EQ(error_text(env.invoke("probe_audio_file", {{"url", source}})), text);
    EXPECT_EQ(error_text(env.invoke("probe_audio_channels", {{"url", source}})), text);
    EXPECT_EQ(error_text(env.invoke("ffprobe_file", {{"path", source}})), text);
  }
  // The log is empty after nine refused calls, so the scheme is checked before ffprobe is started.
  EXPECT_TRUE(env.ffprobe_calls().empty());
}

// A server child process started through /bin/sh in `dir`; the port is read from the first
// standard output line that holds `marker`, as the digits that follow it.
class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, const std::string& command, const std::string& marker) {
    // exec replaces the shell with the server, so the later kill reaches the server itself and not
    // a parent shell.
    child_.emplace(Child::spawn(
        ProcessSpec{"/bin/sh",
                    {"-c", "cd " + testing::shell_quote(dir.string()) + " && exec " + command},
                    {},
                    Stdio::Pipe,
                    Stdio::Null}));
    // The object owns this descriptor from here on and closes it in the destructor.
    out_fd_ = child_->take_stdout_fd();
    std::string line;
    char c;
    while (true) {
      // Reads one byte at a time and blocks until the server prints its port, so a finished
      // constructor means the port is known. End of output before that throws, with the unfinished
      // line in the message.
      if (::read(out_fd_, &c, 1) != 1)
        throw std::runtime_error("server did not start: " + line);
      if (c != '\n') {
        line += c;
        continue;
      }
      const size_t at = line.find(marker);
      if (at != std::string::npos) {
        const size_t digits = at + marker.size();
        // In a line that goes on with "port 43210 (" the digits start right after the marker and
        // end at the space, giving 43210. If the line ends with the digits, find_first_not_of
        // returns npos and substr takes the rest of the line.
        port_ = line.substr(digits, line.find_first_not_of("0123456789", digits) - digits);
        break;
      }
      line.clear();
    }
  }
  ~ServerProcess() {
    // The kill has to come before the wait, which would otherwise block on a server that runs
    // until stopped.
    child_->kill();
    child_->wait();
    ::close(out_fd_);
  }
  const std::string& port() const { return port_; }

 private:
  std::optional<Child> child_;
  int out_fd_ = -1;
  std::string port_;
};

TEST(RemoteSources, HttpIsProbedAndNotCached) {
  ProbeEnv env;
  fs::copy_file(testing::media_fixture(MediaFixture::BwfWav), env.dir / "bwf.wav");
  // Port 0 lets the system pick a free port, so parallel runs do not collide. -u turns off
  // Python's output buffering; without it the port line could sit in a buffer while the
  // constructor waits.
  ServerProcess server(env.dir.path(), "python3 -u -m http.server 0 --bind 127.0.0.1",
                       "Serving HTTP on 127.0.0.1 port ");
  const std::string url = "http://127.0.0.1:" + server.port() + "/bwf.wav";
  EXPECT_EQ(ok(env.invoke("probe_audio_file", {{"url", url}}))["startTcMs"], 3600000);
  ASSERT_EQ(env.ffprobe_calls().size(), 1u);
  // A plain http source gets the same arguments as a local file, with no TLS option added.
  EXPECT_EQ(env.ffprobe_calls()[0].args, with_source(kAudioArgs, url));
  EXPECT_TRUE(env.cache_entries().empty());
}

// Writes a self-signed certificate for "localhost" and its key into `dir`.
void make_self_signed_certificate(const fs::path& dir) {
  // -nodes stores the key without a passphrase, so the server can start without a prompt.
  const CapturedOutput out = run_capture(
      ProcessSpec{"openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
                   (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost"}});
  ASSERT_TRUE(out.status.success()) << out.stderr_bytes;
}

TEST(RemoteSources, HttpsPeersMustPresentAValidCertificate) {
  ProbeEnv env;
  fs::copy_file(testing::media_fixture(MediaFixture::BwfWav), env.dir / "bwf.wav");
  make_self_signed_certificate(env.dir.path());
  // -WWW serves files from the working directory, so bwf.wav would be found if the connection were
  // accepted. The refusal then comes from the certificate and not from a missing file.
  ServerProcess server(env.dir.path(),
                       "openssl s_server -accept 127.0.0.1:0 -cert cert.pem -key key.pem -WWW",
                       "ACCEPT 127.0.0.1:");
  // The host name matches the certificate's subject, which leaves the missing trusted issuer as
  // the reason to refuse it.
  const std::string url = "https://localhost:" + server.port() + "/bwf.wav";
  const std::string text = error_text(env.invoke("probe_audio_file", {{"url", url}}));
  EXPECT_TRUE(text.starts_with("ffprobe exited with status exit status: 1: ")) << text;
  // The exact wording depends on the TLS library behind ffprobe, so one word is looked for.
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  ASSERT_EQ(env.ffprobe_calls().size(), 1u);
  std::vector<std::string> expected = kAudioArgs;
  // The verify option and its value have to stand before the source, which stays the last
  // argument.
  expected.insert(expected.end(), {"-tls_verify", "1", url});
  EXPECT_EQ(env.ffprobe_calls()[0].args, expected);
}

}  // namespace
}  // namespace velkora
