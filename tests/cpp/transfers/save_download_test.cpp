// save_download_file through the dispatcher, against the stand-in object store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fd_io.h"
#include "support/command_call.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_http_server.h"
#include "support/writer_child.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::ObjectStore;
using ::testing::StartsWith;
using testing::StoredObject;
using testing::TempDir;
using testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

// Keeps each progress event with the moment it was sent.
class ProgressApp : public AppHandle {
 public:
  struct Event {
    json payload;
    Clock::time_point at;
  };
  fs::path app_data_dir() const override { return fs::temp_directory_path(); }
  void emit(std::string_view name, const json& payload) override {
    // Taken before the lock, so time spent waiting for the mutex does not shift the gaps that the
    // throttling test measures.
    const Clock::time_point at = Clock::now();
    std::lock_guard lock(mutex_);
    if (name == "save-download-progress")
      events_.push_back({payload, at});
  }
  // Returns a copy made under the lock, so callers can walk it while more events arrive. Each call
  // is a new snapshot; take one and keep it when several checks must agree.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Reads through `events()` and takes no lock of its own: `std::mutex` is not recursive, and
  // locking it here as well would block for good.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.payload["step"]);
    return out;
  }

 private:
  // Guards `events_`; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The first term repeats every 256 bytes, and the second shifts it by one every 997, so blocks
// that were swapped or written twice do not compare equal. Bytes 0 and 256 are both 0, but byte
// 1024 is 1.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + i / 997) & 0xFF);
  return out;
}

// A read error fails the test without stopping it, and the comparison that follows then works on
// whatever was read.
std::string contents(const fs::path& path) {
  std::string out;
  EXPECT_EQ(read_file(path, out), 0) << path;
  return out;
}

// The `ASSERT` needs a void function and leaves only this helper: the calling test goes on after a
// failure.
void write_text(const fs::path& path, const std::string& text) {
  ASSERT_EQ(write_file_atomically(path, text), 0);
}

class SaveDownload : public ::testing::Test {
 protected:
  // The routes capture `this` and use `store_`, so objects can be put into the store after the
  // server has started.
  SaveDownload()
      : server_([this](httplib::Server& s) {
          store_.install(s);
          testing::install_chunked_body(s, "/chunked", pattern(300000));
          s.Get("/no-content",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        }) {}

  // Goes through the dispatcher by command name, so the argument names `url` and `outputPath` are
  // tested too.
  Answer save(ProgressApp& app, const std::string& url, const fs::path& output) {
    return testing::call_command(app, "save_download_file",
                                 json{{"url", url}, {"outputPath", output.string()}});
  }

  // Declared before `server_` and so destroyed after it: the handlers use the store for as long as
  // the server exists.
  ObjectStore store_;
  TestHttpServer server_;
  TempDir dir_;
};

TEST_F(SaveDownload, SlowBodyIsWrittenWhileItArrivesWithThrottledProgress) {
  // 20 MiB in pieces of 512 KiB makes 40 pieces; at 40 ms each the body takes about 1.6 s, which
  // leaves room for some ten events 150 ms apart.
  const std::string body = pattern(20 << 20);
  store_.put("rushes/A001.mov", StoredObject{.bytes = body,
                                             .piece_size = 512 << 10,
                                             .piece_delay = std::chrono::milliseconds(40)});
  ProgressApp app;
  const fs::path output = dir_ / "exports/day 1/A001.mov";  // the folders do not exist yet
  const Answer answer = save(app, server_.url("/objects/rushes/A001.mov"), output);

  ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.text;
  // The answer is the output path as a JSON string, quotes included.
  EXPECT_EQ(answer.text, json(output.string()).dump());
  EXPECT_TRUE(contents(output) == body);
  // The listing shows that no partial file stays beside the finished one.
  EXPECT_EQ(names_in(output.parent_path()), std::vector<std::string>{"A001.mov"});

  const auto events = app.events();
  // The first, the last and at least one between them; with fewer, the loop below would check
  // nothing.
  ASSERT_GE(events.size(), 3u);
  const uint64_t total = body.size();
  EXPECT_EQ(
      events.front().payload,
      (json{{"downloaded", 0}, {"path", output.string()}, {"step", "starting"}, {"total", total}}));
  EXPECT_EQ(events.back().payload, (json{{"downloaded", total},
                                         {"path", output.string()},
                                         {"step", "complete"},
                                         {"total", total}}));
  // Every event but the last waits more than 150 ms after the one before.
  uint64_t previous = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].payload["step"], "downloading");
    EXPECT_EQ(events[i].payload["total"], total);
    // Strictly more than before, counting from 0, so a "downloading" event without new bytes
    // fails.
    EXPECT_GT(events[i].payload["downloaded"].get<uint64_t>(), previous);
    previous = events[i].payload["downloaded"];
    EXPECT_GE(events[i].at - events[i - 1].at, std::chrono::milliseconds(150));
  }
  // Equality is allowed: the last "downloading" event may already count the whole body before
  // "complete" is sent.
  EXPECT_LE(previous, total);
}

TEST_F(SaveDownload, BodiesWithAndWithoutALength) {
  store_.put("empty.bin", StoredObject{.bytes = ""});
  store_.put("small.bin", StoredObject{.bytes = "frame data"});
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    uint64_t total;
  };
  // A total of 0 stands for an unknown length as well as for an empty body, so the chunked case
  // reports 300000 bytes downloaded of a total of 0. An empty body and a 204 still create an empty
  // file and send both the first and the last event.
  const Case cases[] = {
      {"chunked, no length", "/chunked", pattern(300000), 0},
      {"empty", "/objects/empty.bin", "", 0},
      {"no content", "/no-content", "", 0},
      {"quick", "/objects/small.bin", "frame data", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressApp app;
    // The name of the case is also the file name, so blanks and a comma in the output path are
    // covered here.
    const fs::path output = dir_ / (std::string(c.name) + ".bin");
    const Answer answer = save(app, server_.url(c.path), output);
    ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.text;
    EXPECT_TRUE(contents(output) == c.body);
    const auto events = app.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().payload["step"], "starting");
    EXPECT_EQ(events.back().payload["step"], "complete");
    EXPECT_EQ(events.back().payload["downloaded"], c.body.size());
    // The total stays as it was at the start; it is not corrected at the end once the size of a
    // chunked body is known.
    for (const auto& e : events)
      EXPECT_EQ(e.payload["total"], c.total);
  }
}

TEST_F(SaveDownload, AFailedDownloadLeavesTheExistingFileAsItWas) {
  // The server announces 4 MiB and drops the connection after 1 MiB. The answer had begun as a
  // success by then, so this is the one failure that comes after "starting".
  store_.put("broken.mov", StoredObject{.bytes = pattern(4 << 20), .drop_after = 1 << 20});
  const uint16_t closed_port = testing::unused_loopback_port();
  struct Case {
    const char* name;
    std::string url;
    // Only the beginning is compared, since the detail behind it depends on the cause of the
    // failure.
    std::string failure_start;
    bool started;
  };
  const Case cases[] = {
      {"missing", server_.url("/objects/nothing.mov"), "Download HTTP 404 Not Found", false},
      {"dropped mid-body", server_.url("/objects/broken.mov"), "Stream error: ", true},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closed_port) + "/x.mov",
       "Download request failed: ", false},
      {"not a URL", "sftp://host/x.mov", "Download request failed: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so the listing below can demand exactly one file.
    TempDir folder;
    const fs::path output = folder / "cut.mov";
    // This text has to survive even the case where 1 MiB arrives first, which rules out writing
    // straight into the output file.
    write_text(output, "the previous cut");
    ProgressApp app;
    const Answer answer = save(app, c.url, output);
    ASSERT_EQ(answer.kind, Answer::Kind::Failure);
    EXPECT_THAT(answer.text, StartsWith(c.failure_start));
    EXPECT_EQ(contents(output), "the previous cut");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"cut.mov"});
    const auto steps = app.steps();
    if (c.started) {
      ASSERT_FALSE(steps.empty());
      EXPECT_EQ(steps.front(), "starting");
      // The number of "downloading" events depends on timing and is left open; only the first
      // event and the absence of "complete" are fixed.
      EXPECT_EQ(std::count(steps.begin(), steps.end(), "complete"), 0);
    } else {
      EXPECT_TRUE(steps.empty());
    }
  }

  // Nothing is created for a refused answer either.
  ProgressApp app;
  // The folder `new` does not exist beforehand. The check below covers the file only, not whether
  // the folder was made.
  EXPECT_EQ(save(app, server_.url("/objects/nothing.mov"), dir_ / "new/none.mov").text,
            "Download HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(dir_ / "new/none.mov"));
}

TEST_F(SaveDownload, ReplacesAnExistingFileKeepingItsPlaceAndMode) {
  store_.put("v2.mov", StoredObject{.bytes = "second version"});
  const std::string url = server_.url("/objects/v2.mov");

  const fs::path plain = dir_ / "plain.mov";
  // Longer than the new content, so a leftover tail would show if the old bytes were overwritten
  // without being cut off.
  write_text(plain, "first version, longer than the second");
  // A mode that a new file would hardly get by default, so finding it afterwards means it was
  // carried over. `chmod` is not subject to the umask.
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  ProgressApp app;
  ASSERT_EQ(save(app, url, plain).kind, Answer::Kind::Json);
  EXPECT_EQ(contents(plain), "second version");
  // The mask drops the set-id and sticky bits, leaving 0640 to compare.
  EXPECT_EQ(fs::status(plain).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A link keeps pointing at the file, which gets the new content.
  const fs::path real = dir_ / "library/take.mov";
  fs::create_directories(real.parent_path());
  write_text(real, "old");
  const fs::path link = dir_ / "take-link.mov";
  // The link and its file lie in different folders, so the new content has to land where the link
  // points and not beside the link.
  fs::create_symlink(real, link);
  ASSERT_EQ(save(app, url, link).kind, Answer::Kind::Json);
  // Renaming a new file onto the link's own path would have turned it into a regular file and left
  // the old content in `library`.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(real), "second version");
}

// A save killed in the middle leaves a hidden partial file beside its target; the next save
// of the same target removes it, as a listing of the folder shows. A save of that target still
// at work in another process keeps its file, and so do the files of other targets.
TEST_F(SaveDownload, KilledSavesLeaveNothingOnceTheTargetIsSavedAgain) {
  const fs::path output = dir_ / "cut.mov";
  write_text(output, "the previous cut");
  // Shaped like the partial file of a target called `other.mov`, so a cleanup that matched every
  // `.part-` name would delete it.
  write_text(dir_ / ".other.part-1-1.mov", "another target's");
  // 64 KiB of a body of 1 MiB, then nothing more: each save stays in the middle.
  const testing::RawHttpCapture stalling(
      "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(65536, 'x'), 0, true);
  // Both child processes get these same arguments, so they compete for one target.
  const std::string args =
      json{{"url", stalling.url("/cut.mov")}, {"outputPath", output.string()}}.dump();
  const auto part_of_cut = [](std::string_view name) {
    return name.starts_with(".cut.part-") && name.ends_with(".mov");
  };
  // The partial files' names are known only at run time, so the expected lists are sorted here
  // rather than written in order.
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };

  // Runs the save in a process of its own, which can be killed halfway without ending the test.
  testing::WriterChild killed("save_download_file", args);
  const std::string left = killed.wait_for_file(dir_.path(), part_of_cut, 0).filename();
  killed.kill();
  ASSERT_EQ(names_in(dir_.path()), sorted({".other.part-1-1.mov", left, "cut.mov"}));
  // The next save of the target, here in another process, removes it before it writes.
  const auto other_part = [&](std::string_view name) { return part_of_cut(name) && name != left; };
  // The wait must pass over `left`, which may still be in the folder when the second child starts
  // and would match `part_of_cut` as well.
  testing::WriterChild running("save_download_file", args);
  const std::string held = running.wait_for_file(dir_.path(), other_part, 0).filename();
  // The second save is still stalled in the middle, so the old partial file was removed at its
  // start and not on completion.
  EXPECT_EQ(names_in(dir_.path()), sorted({".other.part-1-1.mov", held, "cut.mov"}));

  store_.put("cut.mov", StoredObject{.bytes = "the new cut"});
  ProgressApp app;
  // A third save, in this process, completes while the second is still at work: it replaces the
  // target and must leave `held` alone.
  ASSERT_EQ(save(app, server_.url("/objects/cut.mov"), output).kind, Answer::Kind::Json);
  EXPECT_EQ(contents(output), "the new cut");
  EXPECT_EQ(names_in(dir_.path()), sorted({".other.part-1-1.mov", held, "cut.mov"}));

  // From here on `held` has no living owner, so the next save has to remove it, while the other
  // target's file stays to the end.
  running.kill();
  ASSERT_EQ(save(app, server_.url("/objects/cut.mov"), output).kind, Answer::Kind::Json);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".other.part-1-1.mov", "cut.mov"}));
}

TEST_F(SaveDownload, LocalFailuresNameTheirStep) {
  store_.put("a.mov", StoredObject{.bytes = "abc"});
  const std::string url = server_.url("/objects/a.mov");
  // A regular file cannot have children, so making `blocker/sub` fails with error 20.
  write_text(dir_ / "blocker", "a file where a folder should be");
  fs::create_directories(dir_ / "taken.mov");

  ProgressApp app;
  EXPECT_EQ(save(app, url, dir_ / "blocker/sub/a.mov").text,
            "Failed to create parent dir: Not a directory (os error 20)");
  EXPECT_EQ(save(app, url, dir_ / "taken.mov").text,
            "Failed to create output file: Is a directory (os error 21)");
  // The folder must still be there: a save may replace a file but not a directory.
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.mov"));
  // The URL is a good one, so silence here means that "starting" is not sent until the output file
  // could be created.
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace velkora
