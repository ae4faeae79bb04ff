// range_fetch_remote and head_fetch_remote against the stand-in object store: answers in this
// process (raw bytes as the page gets them), the standard-error lines through the headless
// harness.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "transfers/transfer_files.h"

namespace velkora {
namespace {

using testing::DirApp;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ObjectStore;
using testing::ScriptedAnswer;
using ::testing::StartsWith;
using testing::StoredObject;
using testing::TempDir;
using testing::TestHttpServer;

// Exercises two commands that probe a remote object: one returns a byte range as a packed binary
// answer, the other reports the status and selected headers as JSON. The fixture fills an object
// store with entries that honour or ignore Range, serves it over HTTP and calls the commands in
// this process, and `split` unpacks the binary answers. Tests also read the server's request log
// and connection count to see what was really asked. The last test goes through the harness
// instead, where standard error and the exit code can be read.
constexpr size_t kObjectSize = 5'000'000;

// The parts of a range answer: the Content-Range length as announced, its text, the body.
struct RangeAnswer {
  uint64_t length = 0;
  std::string content_range;
  std::string body;
};

// The answer is packed as eight length bytes, lowest first, then the Content-Range text, then the
// body. An answer shorter than eight bytes comes back as an empty result, so the caller's
// comparisons report it.
RangeAnswer split(const Answer& answer) {
  EXPECT_EQ(answer.kind, Answer::Kind::Bytes) << answer.text;
  RangeAnswer r;
  if (answer.bytes.size() < 8)
    return r;
  // Walks from the highest byte down, shifting what it has by eight bits each time. For a
  // 23-character Content-Range the first byte is 23 and the other seven are 0, which gives 23.
  for (int i = 7; i >= 0; --i)
    r.length = (r.length << 8) | answer.bytes[static_cast<size_t>(i)];
  const std::string rest(answer.bytes.begin() + 8, answer.bytes.end());
  r.content_range = rest.substr(0, r.length);
  // `substr` throws when its start lies past the end, so an announced length larger than the data
  // is cut to the data's size and leaves an empty body.
  r.body = rest.substr(std::min<size_t>(r.length, rest.size()));
  return r;
}

// Both ends are inclusive, as in the HTTP Range header: 0 to 9 asks for ten bytes.
json range_args(const std::string& url, uint64_t start, uint64_t end) {
  return {{"url", url}, {"start", start}, {"endInclusive", end}};
}

// Declaration order carries the dependencies: `object_` is ready before the constructor body
// stores copies or slices of it, `store_` exists before `server_` installs its routes and outlives
// it, and `dir_` comes before `app_`, which is built on its path. Objects may be added while the
// server is up, as several tests do.
class RemoteProbes : public ::testing::Test {
 protected:
  RemoteProbes()
      : object_(testing::varied_bytes(kObjectSize)),
        server_([this](httplib::Server& s) { store_.install(s); }),
        app_(dir_.path()) {
    store_.put("clip", StoredObject{.bytes = object_, .content_type = "video/mp4"});
    // Shorter than some of the ranges asked of it, so a reply can end before the range's length is
    // reached.
    store_.put("plain", StoredObject{.bytes = object_.substr(0, 1000), .ignores_range = true});
    store_.put("whole", StoredObject{.bytes = object_, .ignores_range = true});
  }
  Answer run(const std::string& command, const json& args) {
    return testing::call_command(app_, command, args);
  }
  std::string url(const std::string& key) const { return server_.url("/objects/" + key); }

  TempDir dir_;
  const std::string object_;
  ObjectStore store_;
  TestHttpServer server_;
  DirApp app_;
};

TEST_F(RemoteProbes, RangeAnswersTheContentRangeAndTheBytes) {
  struct Case {
    const char* key;
    uint64_t start, end;
    std::string content_range;
    std::string body;
  };
  // A range that runs past the end is cut by the server: 4999990 to 6000000 yields the last ten
  // bytes. When Range is ignored, the body starts at byte 0 and not at the requested start, so 10
  // to 19 returns bytes 0 to 9; the empty Content-Range is what tells a caller so.
  const Case cases[] = {
      {"clip", 0, 1048575, "bytes 0-1048575/5000000", object_.substr(0, 1048576)},
      {"clip", 4999999, 4999999, "bytes 4999999-4999999/5000000", object_.substr(4999999)},
      {"clip", 4999990, 6000000, "bytes 4999990-4999999/5000000", object_.substr(4999990)},
      // A server that ignores Range answers the whole object, without a Content-Range: no more
      // of it is read than the range's length.
      {"plain", 10, 19, "", object_.substr(0, 10)},
      {"plain", 0, 4999, "", object_.substr(0, 1000)},
      {"whole", 0, 65535, "", object_.substr(0, 65536)},
      {"whole", 4000000, 4000099, "", object_.substr(0, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.start));
    const RangeAnswer r = split(run("range_fetch_remote", range_args(url(c.key), c.start, c.end)));
    EXPECT_EQ(r.length, c.content_range.size());
    EXPECT_EQ(r.content_range, c.content_range);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to a megabyte of
    // binary data.
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
    // The header repeats the requested numbers even where the end lies beyond the object; the
    // command does not clamp them itself.
    EXPECT_EQ(server_.requests().back().range,
              "bytes=" + std::to_string(c.start) + "-" + std::to_string(c.end));
  }
  EXPECT_EQ(split(run("range_fetch_remote", range_args(url("clip"), 0, 1048575))).length, 23u);

  // A Content-Range with a byte outside printable ASCII counts as none.
  store_.script(
      "odd-range",
      {ScriptedAnswer{206, "ab", "video/mp4", {{"Content-Range", "bytes 0-1/2\xC3\xA9"}}}});
  // The odd header does not fail the call. The length is 0, so the body follows directly after the
  // eight length bytes.
  const RangeAnswer odd = split(run("range_fetch_remote", range_args(url("odd-range"), 0, 1)));
  EXPECT_EQ(odd.length, 0u);
  EXPECT_EQ(odd.body, "ab");
}

TEST_F(RemoteProbes, RangeFailureTexts) {
  // 299 has no standard reason phrase, so the failure text shows `?` in its place.
  store_.script("odd-status", {ScriptedAnswer{299, "unusual"}});
  // Announces more than it delivers: the status is a success and the failure arises while the body
  // is being read, hence the different `read body: ` text.
  store_.put("broken", StoredObject{.bytes = object_.substr(0, 100000), .drop_after = 1000});
  struct Case {
    std::string url;
    uint64_t start, end;
    std::string error;
    // Set where the text ends in transport details that are not pinned here.
    bool prefix = false;
  };
  // A refusal names the status and the range but not the URL. A connection failure does name the
  // URL, with the whole query replaced by `<redacted>`, since a signed URL carries its signature
  // there.
  const Case cases[] = {
      {url("clip"), 10, 5, "Invalid range: 10-5"},
      {url("clip"), 6000000, 6000001,
       "Range fetch failed: 416 Range Not Satisfiable (Range: bytes=6000000-6000001)"},
      {url("missing"), 0, 9, "Range fetch failed: 404 Not Found (Range: bytes=0-9)"},
      {url("odd-status"), 0, 9, "Range fetch failed: 299 ? (Range: bytes=0-9)"},
      {url("broken"), 0, 99999, "read body: ", true},
      {"http://127.0.0.1:1/objects/clip?X-Amz-Signature=ab", 0, 9,
       "GET http://127.0.0.1:1/objects/clip?<redacted> bytes=0-9: Couldn't connect to server",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Answer answer = run("range_fetch_remote", range_args(c.url, c.start, c.end));
    EXPECT_EQ(answer.kind, Answer::Kind::Failure);
    if (c.prefix)
      EXPECT_THAT(answer.text, StartsWith(c.error));
    else
      EXPECT_EQ(answer.text, c.error);
  }
  // The invalid range asked nothing of the server.
  EXPECT_EQ(server_.requests().size(), 4u);
}

// Twenty separate command calls must share one connection, so the client has to outlive a single
// call. The ranges adjoin, 0 to 999, then 1000 to 1999, and a wrong body stops the loop at once.
TEST_F(RemoteProbes, SequentialRangesReuseOneConnection) {
  for (uint64_t i = 0; i < 20; ++i) {
    const RangeAnswer r =
        split(run("range_fetch_remote", range_args(url("clip"), i * 1000, i * 1000 + 999)));
    ASSERT_EQ(r.body, object_.substr(i * 1000, 1000));
  }
  EXPECT_EQ(server_.accepted_connections(), 1u);
}

TEST_F(RemoteProbes, HeadProbeReportsTheStatusAndTheHeadersItHas) {
  // The probe is a GET for the first byte, not a HEAD request. That is why the status is 206 and
  // the content length 1, while the object's full size stands after the slash in `content-range`.
  const Answer clip = run("head_fetch_remote", {{"url", url("clip")}});
  ASSERT_EQ(clip.kind, Answer::Kind::Json) << clip.text;
  json answer = json::parse(clip.text);
  EXPECT_THAT(answer.value("headMs", ""), MatchesRegex("[0-9]+"));
  // The elapsed time differs from run to run, so its form is checked first and the field removed
  // before the exact comparison.
  answer.erase("headMs");
  EXPECT_EQ(answer, json({{"status", "206"},
                          {"content-type", "video/mp4"},
                          {"content-length", "1"},
                          {"accept-ranges", "bytes"},
                          {"content-range", "bytes 0-0/5000000"},
                          {"etag", ObjectStore::etag_of(object_)}}));
  EXPECT_EQ(server_.requests().back().range, "bytes=0-0");

  // A refusal is an answer too; a header value that is not printable ASCII is left out.
  store_.script("denied", {ScriptedAnswer{403,
                                          "<Error><Code>AccessDenied</Code></Error>",
                                          "application/xml",
                                          {{"ETag", "\"caf\xC3\xA9\""},
                                           {"Cache-Control", "no-cache"},
                                           {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                           {"Content-Encoding", "identity"},
                                           {"Server", "AmazonS3"}}}});
  answer = json::parse(run("head_fetch_remote", {{"url", url("denied")}}).text);
  answer.erase("headMs");
  // Headers the response lacks are missing from the answer, not empty: there is no `accept-ranges`
  // or `content-range` here, and the ETag is gone because of its non-ASCII byte. The length 40 is
  // that of the XML body.
  EXPECT_EQ(answer, json({{"status", "403"},
                          {"content-type", "application/xml"},
                          {"content-length", "40"},
                          {"cache-control", "no-cache"},
                          {"last-modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                          {"content-encoding", "identity"},
                          {"server", "AmazonS3"}}));

  // A server that ignores Range: the whole object is read and dropped, the head answered.
  answer = json::parse(run("head_fetch_remote", {{"url", url("plain")}}).text);
  EXPECT_EQ(answer.value("status", ""), "200");
  // Here the length is that of the whole object, not 1, because the range was not applied.
  EXPECT_EQ(answer.value("content-length", ""), "1000");

  EXPECT_THAT(
      run("head_fetch_remote", {{"url", "http://127.0.0.1:1/objects/clip?X-Amz-Signature=ab"}})
          .text,
      StartsWith("GET http://127.0.0.1:1/objects/clip?<redacted> (range diag): Couldn't "
                 "connect to server"));
}

TEST_F(RemoteProbes, RangeWritesOneLineWithoutTheUrl) {
  // The regular expression has to match the entire standard-error text, so a second line or a
  // trace of the URL would fail it. The size is in units of 1024 bytes: 1048576 bytes print as
  // 1024KB.
  const testing::HarnessRun fetched = testing::invoke_harness(
      "range_fetch_remote", to_json_text(range_args(url("clip") + "?sig=1", 0, 1048575)));
  EXPECT_EQ(fetched.exit_code, 0);
  EXPECT_THAT(fetched.stderr_text,
              MatchesRegex("\\[range_fetch\\] 206 bytes=0-1048575 \u2192 1024KB in [0-9]+ms\n"));

  const testing::HarnessRun failed = testing::invoke_harness(
      "range_fetch_remote",
      to_json_text(range_args("http://127.0.0.1:1/objects/clip?sig=1", 0, 9)));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.stderr_text,
              MatchesRegex("\\[range_fetch_remote\\] \u2717 bytes=0-9 after [0-9]+ms: Couldn't "
                           "connect to server[^\n]*\n"));
  // Needed besides the match above, whose open tail `[^\n]*` would let a URL through.
  EXPECT_THAT(failed.stderr_text, Not(HasSubstr("/objects/clip")));

  // Refusals write nothing.
  const testing::HarnessRun refused =
      testing::invoke_harness("range_fetch_remote", to_json_text(range_args(url("missing"), 0, 9)));
  EXPECT_EQ(refused.stderr_text, "");
}

}  // namespace
}  // namespace velkora
