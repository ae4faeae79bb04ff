// velkora_upload_file against stand-in object stores, run in this process so that a cancel can
// be sent while an upload runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "media/jobs/export_jobs.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "transfers/transfer_files.h"

namespace velkora {
namespace {

namespace fs = std::filesystem;
using testing::DirApp;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ObjectStore;
using testing::RawHttpCapture;
using testing::ScriptedAnswer;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestHttpServer;
using namespace std::chrono_literals;

// The literal 1 is an int, and 1 << 20 fits in it; the constant itself is 64 bits wide, so
// products such as 50 * kMiB are worked out in 64 bits.
constexpr uint64_t kMiB = 1 << 20;
constexpr const char* kEvent = "velkora-upload-progress";

// Takes the registry's own mutex, because a running upload may add or remove its entry from
// another thread. `jobs` is tested before it is used: with no map there yet, the answer is simply
// false.
bool registered(const std::string& id) {
  ExportJobRegistry& registry = EXPORT_JOBS();
  std::lock_guard lock(registry.mutex);
  return registry.jobs && registry.jobs->count(id) == 1;
}

// A progress id of its own for each upload of this process.
std::string progress_id(const std::string& name) {
  // The process id keeps test processes that run side by side apart. Within one process the name
  // alone decides, and the same name gives the same id again, so uploads whose events are compared
  // need different names.
  return "upload-" + name + "-" + std::to_string(::getpid());
}

// Keeps the order in which the app recorded the events, which the tests compare step by step. A
// payload without a progressId reads as "" and is passed over instead of throwing.
std::vector<json> progress(const DirApp& app, const std::string& id) {
  std::vector<json> out;
  for (const auto& [name, payload] : app.events()) {
    if (name == kEvent && payload.value("progressId", "") == id)
      out.push_back(payload);
  }
  return out;
}

// Holds just the three arguments that each upload here needs; a test adds contentType or
// authorization on top.
json upload_args(const fs::path& src, const std::string& url, const std::string& id) {
  return {{"srcPath", src.string()}, {"uploadUrl", url}, {"progressId", id}};
}

// A request as the raw capture received it: header lines by lower-case name, and the body.
struct RawRequest {
  std::string request_line;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Splits at the first blank line, then walks the head from one line break to the next. For "PUT /a
// HTTP/1.1\r\nHost: h\r\n\r\nxyz" the request line is the first 15 bytes, the headers are {host:
// h} and the body is "xyz". A header that comes twice keeps its last value.
RawRequest parse_raw(const std::string& bytes) {
  RawRequest r;
  const size_t end = bytes.find("\r\n\r\n");
  // Cut before the blank line, so the last header has no line break after it. Without a blank
  // line, `end` is npos and all the bytes count as head.
  const std::string head = bytes.substr(0, end);
  r.body = end == std::string::npos ? "" : bytes.substr(end + 4);
  size_t at = head.find("\r\n");
  r.request_line = head.substr(0, at);
  while (at != std::string::npos) {
    const size_t next = head.find("\r\n", at + 2);
    // `at` stands on the line break before the header, hence the 2 bytes skipped. With `at` 15 and
    // the next break at 24, the line starts at 17 and is 24 - 15 - 2 = 7 bytes long. For the last
    // header `next` is npos, which substr takes as "to the end".
    const std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Nothing but spaces after the colon gives npos, which is stored as an empty value. The case
    // of the empty content type depends on this: the header has to be present, with "" in it.
    const size_t value = line.find_first_not_of(' ', colon + 1);
    r.headers[name] = value == std::string::npos ? "" : line.substr(value);
    at = next;
  }
  return r;
}

// The names come out in the map's alphabetical order, so an expected list must be sorted too.
std::vector<std::string> names_of(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers)
    names.push_back(name);
  return names;
}

// Uses the raw capture and not the object store, because the request line and the exact set of
// headers are part of what is checked.
TEST(VelkoraUploadFile, StreamsTheFileWithItsLengthInPiecesOfTwoMebibytes) {
  TempDir dir;
  const std::string bytes = testing::varied_bytes(50 * kMiB);
  testing::write_bytes(dir / "clip.mov", bytes);
  RawHttpCapture capture;
  DirApp app(dir.path());
  const std::string id = progress_id("whole");

  json args =
      upload_args(dir / "clip.mov", capture.url("/objects/clip.mov?X-Amz-Signature=0f1e"), id);
  args["contentType"] = "video/quicktime";
  const Answer answer = testing::call_command(app, "velkora_upload_file", args);
  // An upload that succeeds answers null. The test stops here otherwise, since the checks below
  // need a request that was received.
  ASSERT_EQ(answer.text, "null");

  const std::vector<std::string> received = capture.requests();
  ASSERT_EQ(received.size(), 1u);
  const RawRequest put = parse_raw(received[0]);
  EXPECT_EQ(put.request_line, "PUT /objects/clip.mov?X-Amz-Signature=0f1e HTTP/1.1");
  // Length announced, no chunks, no wait for "100 Continue", nothing else of our own.
  EXPECT_EQ(names_of(put.headers),
            (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
  EXPECT_EQ(put.headers.at("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(put.headers.at("content-type"), "video/quicktime");
  // Compared inside EXPECT_TRUE so that a difference does not print two strings of 50 MiB.
  EXPECT_TRUE(put.body == bytes) << "the body differs from the file";

  // One event per piece read, then the final one.
  std::vector<json> expected;
  // 50 MiB in pieces of 2 MiB makes 25 events, from 2 MiB up to 50 MiB. The final event repeats 50
  // MiB, so 26 are expected.
  for (uint64_t loaded = 2 * kMiB; loaded <= 50 * kMiB; loaded += 2 * kMiB)
    expected.push_back({{"loaded", loaded}, {"progressId", id}, {"total", 50 * kMiB}});
  expected.push_back({{"loaded", 50 * kMiB}, {"progressId", id}, {"total", 50 * kMiB}});
  EXPECT_EQ(progress(app, id), expected);
  // The id must leave the registry when the upload ends, or a later cancel would still find a job
  // under it.
  EXPECT_FALSE(registered(id));
}

TEST(VelkoraUploadFile, SendsTheContentTypeAndAuthorizationAsGiven) {
  TempDir dir;
  testing::write_bytes(dir / "a.wav", "RIFF");
  DirApp app(dir.path());
  struct Case {
    const char* name;
    json extra;  // added to the arguments
    std::map<std::string, std::string> headers;
  };
  // A null argument counts as one not given: the content type falls back to
  // application/octet-stream and no authorization header is sent. An empty content type is a value
  // of its own and goes out as it stands.
  const Case cases[] = {
      {"no content type", json::object(), {{"content-type", "application/octet-stream"}}},
      {"null content type",
       {{"contentType", nullptr}},
       {{"content-type", "application/octet-stream"}}},
      {"empty content type", {{"contentType", ""}}, {{"content-type", ""}}},
      {"content type", {{"contentType", "audio/wav"}}, {{"content-type", "audio/wav"}}},
      {"null authorization",
       {{"authorization", nullptr}},
       {{"content-type", "application/octet-stream"}}},
      {"authorization",
       {{"contentType", "audio/wav"}, {"authorization", "Bearer eyJ.tok"}},
       {{"content-type", "audio/wav"}, {"authorization", "Bearer eyJ.tok"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the first request it holds is the one of this case.
    RawHttpCapture capture;
    json args = upload_args(dir / "a.wav", capture.url("/a.wav"), progress_id("headers"));
    args.update(c.extra);
    ASSERT_EQ(testing::call_command(app, "velkora_upload_file", args).text, "null");
    ASSERT_EQ(capture.requests().size(), 1u);
    RawRequest put = parse_raw(capture.requests()[0]);
    EXPECT_EQ(put.body, "RIFF");
    // The whole map is compared, so a header that is not listed fails the case just as a wrong
    // value does.
    std::map<std::string, std::string> expected = c.headers;
    expected["accept"] = "*/*";
    expected["content-length"] = "4";
    // The host depends on the address the capture listens on, so it is taken from the request
    // itself.
    expected["host"] = put.headers["host"];
    EXPECT_EQ(put.headers, expected);
  }
}

TEST(VelkoraUploadFile, RefusesWhatCannotBeSentBeforeSendingAnything) {
  TempDir dir;
  testing::write_bytes(dir / "empty.mov", "");
  testing::write_bytes(dir / "clip.mov", "moov");
  RawHttpCapture capture;
  DirApp app(dir.path());
  const std::string url = capture.url("/objects/clip.mov?X-Amz-Credential=AKIA&X-Amz-Signature=9f");
  // How the URL must look in an error: the path stays readable, while the whole query, which
  // carries the signature, is replaced.
  const std::string shown = capture.url("/objects/clip.mov?<redacted>");
  const std::string missing = (dir / "missing.mov").string();
  const std::string empty = (dir / "empty.mov").string();
  const std::string clip = (dir / "clip.mov").string();
  struct Case {
    const char* name;
    std::string src;
    json extra;  // added to the arguments
    std::string error;
  };
  // The first two are refused because of the file, and their texts name its path. The other two
  // are refused because of a header value; a line break let through would start a further header
  // of the caller's making.
  const Case cases[] = {
      {"missing file", missing, json::object(),
       "stat " + missing + ": No such file or directory (os error 2)"},
      {"empty file", empty, json::object(), "File " + empty + " is empty"},
      {"line break in the content type",
       clip,
       {{"contentType", "video/quicktime\r\nX-Amz-Acl: public-read"}},
       "PUT " + shown +
           " failed: invalid HTTP header value for Content-Type: control characters are not "
           "allowed"},
      // The value never shows in the text.
      {"line break in the authorization",
       clip,
       {{"authorization", "Bearer secret-token\nX-Forwarded-For: 1.2.3.4"}},
       "PUT " + shown +
           " failed: invalid HTTP header value for Authorization: control characters are not "
           "allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = progress_id("refused");
    json args = upload_args(c.src, url, id);
    args.update(c.extra);
    const Answer answer = testing::call_command(app, "velkora_upload_file", args);
    EXPECT_EQ(answer.kind, Answer::Kind::Failure);
    EXPECT_EQ(answer.text, c.error);
    EXPECT_FALSE(registered(id));
  }
  // One capture and one app serve all the cases, so these two checks cover every refusal above: no
  // request was received and no progress was reported.
  EXPECT_TRUE(capture.requests().empty());
  EXPECT_TRUE(app.events().empty());

  // Nobody listening: the transport's reason, and still no credentials of the URL.
  const Answer unreachable = testing::call_command(
      app, "velkora_upload_file",
      upload_args(dir / "clip.mov", "http://127.0.0.1:1/objects/clip.mov?X-Amz-Signature=9f",
                  progress_id("unreachable")));
  // Only the start is compared, which leaves the transport free to add details after its reason.
  EXPECT_THAT(unreachable.text,
              StartsWith("PUT http://127.0.0.1:1/objects/clip.mov?<redacted> failed: Couldn't "
                         "connect to server"));
}

// The limit counts bytes, not characters, and a character that would cross it is dropped whole,
// because half of one would not be valid UTF-8.
TEST(VelkoraUploadFile, RefusalQuotesAtMostFiveHundredBytesOfWholeCharacters) {
  TempDir dir;
  testing::write_bytes(dir / "clip.mov", "moov");
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  DirApp app(dir.path());
  const std::string a499(499, 'a');
  const std::string a498(498, 'a');
  struct Case {
    const char* key;
    ScriptedAnswer answer;
    std::string error;  // empty: answers null
  };
  // Offsets count from 0, so a quote may hold bytes 0 to 499. The quotes of the first four cases
  // are 500, 499, 498 and 500 bytes long; shorter bodies are quoted in full.
  const Case cases[] = {
      {"ascii",
       {403, std::string(600, 'x')},
       "PUT returned 403 Forbidden: " + std::string(500, 'x')},
      // "é" takes bytes 499 and 500: the cut goes before it.
      {"two-byte",
       {403, a499 + "\u00E9" + std::string(100, 'b')},
       "PUT returned 403 Forbidden: " + a499},
      // "€" takes bytes 498 to 500.
      {"three-byte",
       {403, a498 + "\u20AC" + std::string(99, 'b')},
       "PUT returned 403 Forbidden: " + a498},
      // "é" ends at byte 499: it is kept.
      {"fits",
       {403, a498 + "\u00E9" + std::string(100, 'b')},
       "PUT returned 403 Forbidden: " + a498 + "\u00E9"},
      {"short",
       {403, "<Error><Code>AccessDenied</Code></Error>", "application/xml"},
       "PUT returned 403 Forbidden: <Error><Code>AccessDenied</Code></Error>"},
      {"unavailable", {503, "slow down"}, "PUT returned 503 Service Unavailable: slow down"},
      {"accepted-with-a-body", {200, "<ok/>"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The key names the scripted answer, the object in the URL and the progress id, so no case can
    // pick up the answer or the events of another.
    store.script(c.key, {c.answer});
    const std::string id = progress_id(c.key);
    const Answer answer = testing::call_command(
        app, "velkora_upload_file",
        upload_args(dir / "clip.mov", server.url(std::string("/objects/") + c.key), id));
    if (c.error.empty()) {
      EXPECT_EQ(answer.text, "null");
      // The file is the 4 bytes "moov", so the last event must report 4 of 4. The body that came
      // with the 200 plays no part in the answer.
      EXPECT_EQ(progress(app, id).back(), json({{"loaded", 4}, {"progressId", id}, {"total", 4}}));
    } else {
      EXPECT_EQ(answer.kind, Answer::Kind::Failure);
      EXPECT_EQ(answer.text, c.error);
    }
    EXPECT_FALSE(registered(id));
  }
}

TEST(VelkoraUploadFile, CancelWhilePiecesGoOutAnswersCancelled) {
  TempDir dir;
  const std::string bytes = testing::varied_bytes(50 * kMiB);
  testing::write_bytes(dir / "big.mov", bytes);
  ObjectStore store;
  // Set before the server starts and the upload begins. Of 50 MiB the store takes about 4, so the
  // upload cannot finish before the cancel is sent.
  store.hold_uploads("big", 4 * kMiB);
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  DirApp app(dir.path());
  const std::string id = progress_id("cancel");

  // Runs the command in the background and gives back a future, which leaves this thread free to
  // send the cancel.
  auto answer = testing::start_command(
      app, "velkora_upload_file", upload_args(dir / "big.mov", server.url("/objects/big"), id));
  // The store has stopped reading with most of the file still to come: the upload waits.
  ASSERT_TRUE(store.wait_for_held_upload("big", 30s));
  // The cancel finds the upload by this entry. Waiting for the held upload first makes sure that
  // it is there.
  EXPECT_TRUE(registered(id));
  EXPECT_EQ(testing::call_command(app, "cancel_export", json{{"jobId", id}}).text, "null");
  // Comes after the cancel: released earlier, the store could read on and the upload might
  // succeed.
  store.release_uploads();

  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  const Answer result = answer.get();
  EXPECT_EQ(result.kind, Answer::Kind::Failure);
  EXPECT_EQ(result.text, "cancelled");
  EXPECT_FALSE(registered(id));
  const std::vector<json> events = progress(app, id);
  ASSERT_FALSE(events.empty());
  // The last progress stays below the full size, which shows that the upload stopped part way and
  // did not merely answer "cancelled" after sending everything.
  EXPECT_LT(events.back()["loaded"].get<uint64_t>(), bytes.size());
  EXPECT_FALSE(store.get("big"));
}

// The store stops reading for good after the last piece went out: the cancel must not wait for
// it (nor for the time-out), although the body has nothing more to give.
TEST(VelkoraUploadFile, CancelWhileTheStoreReadsNothingAnswersCancelled) {
  TempDir dir;
  // 1 MiB is less than one piece of 2 MiB, so a single read takes the whole file.
  testing::write_bytes(dir / "stuck.mov", testing::varied_bytes(kMiB));
  ObjectStore store;
  store.hold_uploads("stuck", 0);
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  DirApp app(dir.path());
  const std::string id = progress_id("stuck");

  auto answer = testing::start_command(
      app, "velkora_upload_file", upload_args(dir / "stuck.mov", server.url("/objects/stuck"), id));
  ASSERT_TRUE(store.wait_for_held_upload("stuck", 30s));
  // The whole piece has gone to the connection: nothing asks the body for more.
  ASSERT_TRUE(testing::eventually([&] { return !progress(app, id).empty(); }));
  EXPECT_EQ(testing::call_command(app, "cancel_export", json{{"jobId", id}}).text, "null");

  // Well before the store's hold ends on its own.
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  // The store is released before the result is asserted, because a failing ASSERT leaves the test
  // at once and would do so with the store still holding.
  store.release_uploads();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answer.get().text, "cancelled");
  EXPECT_FALSE(store.get("stuck"));
}

// The length is announced before the body goes out, so a file that no longer matches it cannot be
// sent correctly and the upload has to fail with a reason.
TEST(VelkoraUploadFile, AFileThatChangesSizeWhileItIsSentFails) {
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
    std::string reason;
  };
  // Shrinking leaves 1 MiB of the 64 MiB announced, so a later read meets the end too early.
  // Growing adds 4 bytes after the announced length, and those must be noticed, not left out in
  // silence.
  const Case cases[] = {
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, kMiB); }, "unexpected end of file"},
      {"grows",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; },
       "file grew during upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Large enough that the pieces already read and the buffers of the connection cannot take in
    // the whole file while the store holds.
    testing::write_bytes(dir / "growing.mov", testing::varied_bytes(64 * kMiB));
    ObjectStore store;
    store.hold_uploads("clip", 0);
    TestHttpServer server([&](httplib::Server& s) { store.install(s); });
    DirApp app(dir.path());
    const std::string url = server.url("/objects/clip?X-Amz-Signature=77");

    auto answer = testing::start_command(
        app, "velkora_upload_file", upload_args(dir / "growing.mov", url, progress_id(c.name)));
    // Most of the file is still unread when it changes.
    ASSERT_TRUE(store.wait_for_held_upload("clip", 30s));
    // The order matters: changed before the hold, the file might be measured at its new size;
    // changed after the release, it might already have been read to its end.
    c.change(dir / "growing.mov");
    store.release_uploads();

    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get().text,
              "PUT " + server.url("/objects/clip?<redacted>") + " failed: " + c.reason);
    // Neither change may leave an object behind, not even one that is complete up to the announced
    // length.
    EXPECT_FALSE(store.get("clip"));
  }
}

TEST(VelkoraUploadFile, UploadsUnderTwoIdsKeepTheirOwnProgress) {
  TempDir dir;
  // The two seeds give different contents of the same size, so swapped bodies show in the bytes
  // although the lengths agree.
  const std::string first = testing::varied_bytes(5 * kMiB, 1);
  const std::string second = testing::varied_bytes(5 * kMiB, 2);
  testing::write_bytes(dir / "a.mov", first);
  testing::write_bytes(dir / "b.mov", second);
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  DirApp app(dir.path());
  const std::string a = progress_id("a");
  const std::string b = progress_id("b");

  auto answer_a = testing::start_command(app, "velkora_upload_file",
                                         upload_args(dir / "a.mov", server.url("/objects/a"), a));
  auto answer_b = testing::start_command(app, "velkora_upload_file",
                                         upload_args(dir / "b.mov", server.url("/objects/b"), b));
  ASSERT_EQ(answer_a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(answer_b.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer_a.get().text, "null");
  EXPECT_EQ(answer_b.get().text, "null");
  EXPECT_TRUE(store.get("a")->bytes == first);
  EXPECT_TRUE(store.get("b")->bytes == second);
  for (const std::string& id : {a, b}) {
    std::vector<uint64_t> loaded;
    for (const json& e : progress(app, id))
      loaded.push_back(e["loaded"]);
    // 5 MiB goes out as 2 + 2 + 1 MiB, and the final event repeats the total. Events of the other
    // upload, mixed into this list, would break the sequence.
    EXPECT_EQ(loaded, (std::vector<uint64_t>{2 * kMiB, 4 * kMiB, 5 * kMiB, 5 * kMiB})) << id;
  }
  // Four events for each of the two uploads; a larger number would mean progress sent under some
  // other id.
  EXPECT_EQ(app.events().size(), 8u);
}

}  // namespace
}  // namespace velkora
