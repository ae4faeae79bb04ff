// s3_put_parts against the stand-in object store, run in this process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/fd_io.h"

#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/raw_http_capture.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"
#include "transfers/transfer_files.h"

namespace velkora {
namespace {

using testing::DirApp;
using testing::ObjectStore;
using testing::ScriptedAnswer;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestHttpServer;

// A `uint64_t`, so products such as `10 * kMiB` and `256 * kMiB` are worked out in 64 bits.
constexpr uint64_t kMiB = 1 << 20;
constexpr const char* kEvent = "variant-upload-progress";

// The record travels as JSON text inside the "request" argument, so it is parsed a second time on
// the other side. Tests of malformed text therefore skip this helper and call `call_command`
// themselves.
Answer put_parts(DirApp& app, const json& request) {
  return testing::call_command(app, "s3_put_parts", json{{"request", to_json_text(request)}});
}

json part(uint32_t n, const std::string& url) {
  return {{"partNumber", n}, {"url", url}};
}

// `part_size` is in bytes and may be any value, 0 and 2^62 included, since nothing is checked
// here. `id` comes back as "id" in each progress event.
json parts_request(const std::string& src, json parts, uint64_t part_size,
                   const std::string& id = "variant-1") {
  return {
      {"srcPath", src}, {"parts", std::move(parts)}, {"partSize", part_size}, {"progressId", id}};
}

// A braced list of parts is always the array: compilers differ on whether a one-element list
// given to a `json` parameter is the array or its element.
json parts_request(const std::string& src, std::initializer_list<json> parts, uint64_t part_size,
                   const std::string& id = "variant-1") {
  // The vector makes the array explicit: one part gives an array holding one object. Passing a
  // `json` also selects the overload above, so this does not call itself.
  return parts_request(src, json(std::vector<json>(parts)), part_size, id);
}

// The progress events as the page receives them.
std::vector<std::string> event_texts(const DirApp& app) {
  // Events under other names are skipped and the order of sending is kept. Comparing text rather
  // than values also pins how numbers are written, such as `100.0` and not `100`.
  std::vector<std::string> out;
  for (const auto& [name, payload] : app.events()) {
    if (name == kEvent)
      out.push_back(to_json_text(payload));
  }
  return out;
}

// Cuts one character off each end without looking at them, so the tag must be quoted. An empty
// string would make `substr(1, …)` throw.
std::string unquoted(const std::string& etag) {
  return etag.substr(1, etag.size() - 2);
}

TEST(S3PutParts, SendsEachPartFromItsOwnOffsetInTheListedOrder) {
  TempDir dir;
  // With parts of 4 MiB, 10 MiB splits into 4, 4 and 2 MiB, so the last part is also a short one.
  const std::string bytes = testing::varied_bytes(10 * kMiB);
  testing::write_bytes(dir / "master.mov", bytes);
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  DirApp app(dir.path());
  // The query is part of the URL only: the object is stored as `p3`, and the server records the
  // path as `/objects/p3`.
  const auto url = [&](int n) {
    return server.url("/objects/p" + std::to_string(n) + "?partNumber=" + std::to_string(n) +
                      "&X-Amz-Signature=5e");
  };

  // The order 3, 1, 2 tells the part number from the place in the list. Part 3 goes first but must
  // start at (3 - 1) * 4 MiB = 8 MiB; an offset taken from its place would send the first 4 MiB
  // instead.
  const Answer answer =
      put_parts(app, parts_request((dir / "master.mov").string(),
                                   {part(3, url(3)), part(1, url(1)), part(2, url(2))}, 4 * kMiB));
  const std::string p1 = bytes.substr(0, 4 * kMiB);
  const std::string p2 = bytes.substr(4 * kMiB, 4 * kMiB);
  const std::string p3 = bytes.substr(8 * kMiB);
  ASSERT_EQ(p3.size(), 2 * kMiB);
  // The answer keeps the order of the request rather than sorting by part number, and the text
  // fixes `partNumber` before `etag`.
  EXPECT_EQ(answer.text,
            "[{\"partNumber\":3,\"etag\":\"" + unquoted(ObjectStore::etag_of(p3)) +
                "\"},{\"partNumber\":1,\"etag\":\"" + unquoted(ObjectStore::etag_of(p1)) +
                "\"},{\"partNumber\":2,\"etag\":\"" + unquoted(ObjectStore::etag_of(p2)) + "\"}]");
  // Comparing inside `EXPECT_TRUE` keeps a mismatch from printing megabytes of bytes.
  EXPECT_TRUE(store.get("p3")->bytes == p3);
  EXPECT_TRUE(store.get("p1")->bytes == p1);
  EXPECT_TRUE(store.get("p2")->bytes == p2);

  // Sent in the listed order, with nothing but the length of our own.
  const auto requests = server.requests();
  // Fatal, because the lines below index the first three requests.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/objects/p3");
  EXPECT_EQ(requests[1].path, "/objects/p1");
  EXPECT_EQ(requests[2].path, "/objects/p2");
  // The whole list of names is compared, so an added Content-Type, User-Agent or Expect header
  // fails the test.
  for (const auto& r : requests) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) {
      if (name.find('_') == std::string::npos)  // the server's own notes (REMOTE_ADDR, …)
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Length", "Host"}));
  }

  // `pct` counts parts finished, not part numbers: part 3 is done first and gives 1 of 3, 33.3;
  // part 1 gives 66.7; part 2 ends at 100.0.
  EXPECT_EQ(event_texts(app),
            (std::vector<std::string>{
                R"({"id":"variant-1","partNumber":3,"pct":33.33333333333333,"totalParts":3})",
                R"({"id":"variant-1","partNumber":1,"pct":66.66666666666666,"totalParts":3})",
                R"({"id":"variant-1","partNumber":2,"pct":100.0,"totalParts":3})"}));
}

TEST(S3PutParts, TakesTheETagWithoutTheQuotesAtItsEnds) {
  TempDir dir;
  testing::write_bytes(dir / "a.mov", "part");
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  DirApp app(dir.path());
  struct Case {
    // Serves as object name, URL ending and trace label, so each case meets its own scripted
    // answer.
    const char* key;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string answer;  // the etag, or else the failure text
    bool fails = false;
  };
  // Quotes go from both ends, however many: `""abc""` gives `abc`. The weak tag starts with W, so
  // it loses only its closing quote and becomes `W/"abc`. Of two headers the first counts. A tag
  // that is empty once trimmed, or holds bytes outside ASCII, is treated like a missing one.
  const Case cases[] = {
      {"quoted", {{"ETag", "\"abc\""}}, "abc"},
      {"weak", {{"ETag", "W/\"abc\""}}, "W/\"abc"},
      {"bare", {{"ETag", "abc"}}, "abc"},
      {"doubled", {{"ETag", "\"\"abc\"\""}}, "abc"},
      {"two", {{"ETag", "\"first\""}, {"ETag", "\"second\""}}, "first"},
      {"missing", {}, "PUT part 1 succeeded but no ETag", true},
      {"only-quotes", {{"ETag", "\"\""}}, "PUT part 1 succeeded but no ETag", true},
      {"not-ascii", {{"ETag", "\"ab\xC3\xA9\""}}, "PUT part 1 succeeded but no ETag", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    store.script(c.key, {ScriptedAnswer{.status = 200, .headers = c.headers}});
    // The app is shared by all cases and its events pile up, so each case compares against the
    // count taken just before it.
    const size_t events_before = event_texts(app).size();
    const Answer answer =
        put_parts(app, parts_request((dir / "a.mov").string(),
                                     {part(1, server.url(std::string("/objects/") + c.key))}, 4));
    // A 200 without a usable ETag fails the whole command and sends no progress event, although
    // the server did accept the bytes.
    if (c.fails) {
      EXPECT_EQ(answer.kind, Answer::Kind::Failure);
      EXPECT_EQ(answer.text, c.answer);
      EXPECT_EQ(event_texts(app).size(), events_before);
    } else {
      // The expected tag goes through the JSON writer because the weak case has a quote inside it
      // that must appear escaped.
      EXPECT_EQ(answer.text, R"([{"partNumber":1,"etag":)" + to_json_text(json(c.answer)) + "}]");
      EXPECT_EQ(event_texts(app).size(), events_before + 1);
    }
  }
}

TEST(S3PutParts, StopsAtTheFirstRefusalAndQuotesItsWholeBody) {
  TempDir dir;
  // Parts of 8 bytes split 20 into 8, 8 and 4, so there is a part before the refused one and one
  // after it.
  testing::write_bytes(dir / "a.mov", testing::varied_bytes(20));
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  DirApp app(dir.path());
  // Over 2000 characters long, so an error text that shortened the body would not match below.
  const std::string refusal = "<Error><Code>SignatureDoesNotMatch</Code><StringToSign>" +
                              std::string(2000, 'x') + "</StringToSign></Error>";
  store.script("p2", {ScriptedAnswer{403, refusal, "application/xml"}});

  const Answer answer = put_parts(
      app, parts_request((dir / "a.mov").string(),
                         {part(1, server.url("/objects/p1")), part(2, server.url("/objects/p2")),
                          part(3, server.url("/objects/p3"))},
                         8));
  EXPECT_EQ(answer.kind, Answer::Kind::Failure);
  EXPECT_EQ(answer.text, "PUT part 2 returned 403 Forbidden: " + refusal);
  // The finished part keeps its event; neither the refused part nor the one after it adds any.
  EXPECT_EQ(event_texts(app),
            (std::vector<std::string>{
                R"({"id":"variant-1","partNumber":1,"pct":33.33333333333333,"totalParts":3})"}));
  // Two requests mean that part 2 was not tried again and part 3 was never sent.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(S3PutParts, PartsAtAndBeyondTheEndOfTheFile) {
  TempDir dir;
  // With parts of 1 MiB, part 2 starts at 1 MiB and has 5 bytes left, while part 9 would start at
  // 8 MiB, far past the end.
  const std::string bytes = testing::varied_bytes(kMiB + 5);
  testing::write_bytes(dir / "a.mov", bytes);
  const std::string src = (dir / "a.mov").string();
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  DirApp app(dir.path());

  // No parts: the file is opened and nothing is sent.
  EXPECT_EQ(put_parts(app, parts_request(src, json::array(), kMiB)).text, "[]");
  EXPECT_TRUE(server.requests().empty());

  // The last part carries what remains; a part past the end goes out empty; a part size far
  // beyond the file takes no more memory than the file holds.
  EXPECT_EQ(put_parts(app, parts_request(src,
                                         {part(2, server.url("/objects/tail")),
                                          part(9, server.url("/objects/past"))},
                                         kMiB))
                .kind,
            Answer::Kind::Json);
  EXPECT_EQ(store.get("tail")->bytes, bytes.substr(kMiB));
  EXPECT_EQ(store.get("past")->bytes, "");
  // Part 9 was sent last, so `back()` is its request. The empty body still announces its length.
  EXPECT_EQ(server.requests().back().header("Content-Length"), "0");

  // Part 1 starts at (1 - 1) * 2^62 = 0, so even this size does not overflow the offset.
  // `uint64_t{1}` is needed because a plain `1` would be shifted as an int.
  EXPECT_EQ(
      put_parts(app, parts_request(src, {part(1, server.url("/objects/whole"))}, uint64_t{1} << 62))
          .kind,
      Answer::Kind::Json);
  EXPECT_TRUE(store.get("whole")->bytes == bytes);

  // The record may come as an array of its values.
  const json as_array = json::array(
      {src, json::array({json::array({1, server.url("/objects/from-array")})}), 5, "v"});
  // The values stand in the order source path, parts, part size, progress id, and a part is its
  // number followed by its URL. With a part size of 5, part 1 is the first five bytes.
  EXPECT_EQ(put_parts(app, as_array).text, "[{\"partNumber\":1,\"etag\":\"" +
                                               unquoted(ObjectStore::etag_of(bytes.substr(0, 5))) +
                                               "\"}]");
}

// A field of this process's /proc status in KiB ("VmRSS", "VmHWM").
uint64_t status_kib(const std::string& field) {
  std::string status;
  EXPECT_EQ(read_file("/proc/self/status", status), 0);
  // The newline in front and the colon behind make the match a whole field name at the start of a
  // line. The `+ 2` steps over those two characters; `stoull` then skips the blanks and stops at
  // the unit. A field that is not found gives 0.
  const size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + field.size() + 2));
}

TEST(S3PutParts, StreamsAPartFromTheFileWithoutHoldingIt) {
  // Four times the growth allowed at the end, so holding even one whole part in memory fails the
  // test.
  constexpr uint64_t kPart = 256 * kMiB;
  TempDir dir;
  const std::string src = (dir / "big.mov").string();
  {
    // Sparse: the test costs neither disk nor memory of its own.
    const UniqueFd fd(::open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // `ftruncate` sets the length without writing data. The 3 extra bytes become part 2, which
    // checks that the second offset lies beyond the first 256 MiB.
    ASSERT_EQ(::ftruncate(fd.get(), kPart + 3), 0);
  }
  // A sink that keeps nothing of the bodies.
  const testing::RawHttpCapture sink(
      "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0);
  DirApp app(dir.path());
  // The base for the growth worked out at the end. The peak can come out below it, and there the
  // `std::min` keeps the unsigned subtraction from wrapping: a base of 1000 and a peak of 900 give
  // 900 - 900 = 0.
  const uint64_t rss_before = status_kib("VmRSS");
  {
    // Resets the peak (VmHWM) to what is resident now.
    const UniqueFd refs(::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC));
    // Without the reset, a higher peak left by an earlier test in this process would be counted as
    // growth of this upload.
    ASSERT_EQ(write_all(refs.get(), "5"), 0) << "the peak cannot be reset";
  }

  const Answer answer = put_parts(
      app, parts_request(src, {part(1, sink.url("/p1")), part(2, sink.url("/p2"))}, kPart));
  EXPECT_EQ(answer.text, R"([{"partNumber":1,"etag":"e1"},{"partNumber":2,"etag":"e1"}])");
  // Shows that the sink really received every byte; otherwise low memory use would prove nothing.
  EXPECT_EQ(sink.body_lengths(), (std::vector<uint64_t>{kPart, 3}));
  // Each part went out with its exact length and never sat in memory.
  const uint64_t growth_kib = status_kib("VmHWM") - std::min(rss_before, status_kib("VmHWM"));
  // The fields are in KiB, so the limit is 64 MiB.
  EXPECT_LT(growth_kib, 64 * 1024) << "peak memory grew by " << growth_kib << " KiB";
}

TEST(S3PutParts, RefusesABadRequestBeforeSendingAnything) {
  TempDir dir;
  testing::write_bytes(dir / "a.mov", "part");
  const std::string src = (dir / "a.mov").string();
  const std::string missing = (dir / "missing.mov").string();
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  DirApp app(dir.path());
  const std::string url = server.url("/objects/p");
  struct Case {
    const char* name;
    // Kept as text so that a case can hold something that is no record at all, or a number such as
    // -1 that `part()` cannot express.
    std::string request;  // the JSON text
    std::string error;
  };
  // The later cases parse well and fail on their values. Part 0 has no offset, since numbering
  // starts at 1. In the overflow case the offset would be 4294967294 * 2^40, about 2^72, which
  // does not fit in 64 bits. The file exists in both, so the error comes from the seek step.
  const Case cases[] = {
      {"a string", "\"x\"",
       "bad s3_put_parts request: invalid type: string \"x\", expected struct S3PutPartsRequest"},
      {"no parts", to_json_text(json{{"srcPath", src}, {"partSize", 4}, {"progressId", "v"}}),
       "bad s3_put_parts request: missing field `parts`"},
      {"short array", to_json_text(json::array({src, json::array(), 4})),
       "bad s3_put_parts request: invalid length 3, expected struct S3PutPartsRequest with 4 "
       "elements"},
      {"short part", to_json_text(parts_request(src, json::array({json::array({1})}), 4)),
       "bad s3_put_parts request: invalid length 1, expected struct S3PartUrl with 2 elements"},
      {"negative part number",
       "{\"srcPath\":" + to_json_text(json(src)) +
           ",\"parts\":[{\"partNumber\":-1,\"url\":\"u\"}],\"partSize\":4,\"progressId\":\"v\"}",
       "bad s3_put_parts request: invalid value: integer `-1`, expected u32"},
      {"part size 0", to_json_text(parts_request(src, {part(1, url)}, 0)), "part_size must be > 0"},
      {"missing file", to_json_text(parts_request(missing, {part(1, url)}, 4)),
       "open " + missing + ": No such file or directory (os error 2)"},
      {"part 0", to_json_text(parts_request(src, {part(0, url)}, 4)),
       "seek part 0: invalid part number"},
      {"offset overflow",
       to_json_text(parts_request(src, {part(4294967295u, url)}, uint64_t{1} << 40)),
       "seek part 4294967295: offset overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = testing::call_command(app, "s3_put_parts", json{{"request", c.request}});
    EXPECT_EQ(answer.kind, Answer::Kind::Failure);
    EXPECT_EQ(answer.text, c.error);
  }
  // JSON that breaks off after a key. Only the beginning is compared, because the rest is the
  // parser's own wording.
  EXPECT_THAT(testing::call_command(app, "s3_put_parts", json{{"request", "{\"srcPath\": "}}).text,
              StartsWith("bad s3_put_parts request: "));
  // Checked once for all cases above, several of which carry a URL that this server would have
  // answered.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(app.events().empty());

  // A well-formed request whose server cannot be reached: it passes the checks above and fails
  // only when connecting, so the error names the PUT and not the request.
  EXPECT_THAT(put_parts(app, parts_request(src, {part(1, "http://127.0.0.1:1/objects/p")}, 4)).text,
              StartsWith("PUT part 1 failed: Couldn't connect to server"));
}

}  // namespace
}  // namespace velkora
