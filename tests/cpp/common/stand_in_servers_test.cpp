// The stand-in object store that transfer tests build on, seen through the HTTP layer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "common/http_client.h"
#include "support/test_http_server.h"

namespace velkora {
namespace {

using testing::ObjectStore;
using testing::ScriptedAnswer;
using testing::StoredObject;
using testing::TestHttpServer;

// The byte at offset i is the digit i % 10, so a piece cut at the wrong offset shows up in a
// comparison. A shorter result is also a prefix of a longer one: digits(2500) equals the first
// half of digits(5000).
std::string digits(size_t size) {
  std::string out(size, '0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>('0' + i % 10);
  return out;
}

TEST(StandInObjectStore, AnswersRangesLikeAnObjectStore) {
  // The store is declared before the server and so is destroyed after it, which keeps it alive
  // while the routes installed from it can still be called.
  ObjectStore store;
  store.put("clip", StoredObject{.bytes = digits(1000), .content_type = "video/mp4"});
  store.put("plain", StoredObject{.bytes = digits(1000), .ignores_range = true});
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  HttpClient client;

  struct Case {
    const char* key;
    std::string range;
    long status;
    std::optional<std::string> content_range;
    std::string body;
  };
  // Both ends of a range are inclusive, so 10-19 is ten bytes. "bytes=-5" means the last five, an
  // end beyond the object is cut to 999, and a start at 1000, the first offset outside, gets 416.
  const Case cases[] = {
      {"clip", "", 200, std::nullopt, digits(1000)},
      {"clip", "bytes=10-19", 206, "bytes 10-19/1000", digits(20).substr(10)},
      {"clip", "bytes=990-", 206, "bytes 990-999/1000", digits(1000).substr(990)},
      {"clip", "bytes=-5", 206, "bytes 995-999/1000", digits(1000).substr(995)},
      {"clip", "bytes=995-5000", 206, "bytes 995-999/1000", digits(1000).substr(995)},
      {"clip", "bytes=1000-1001", 416, "bytes */1000", ""},
      {"plain", "bytes=10-19", 200, std::nullopt, digits(1000)},
      {"nothing", "", 404, std::nullopt, "<Error><Code>NoSuchKey</Code></Error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.range);
    HttpRequest request{server.url(std::string("/objects/") + c.key)};
    // An empty range stands for a request without a Range header, not for a header with an empty
    // value.
    if (!c.range.empty())
      request.headers.emplace_back("Range", c.range);
    const HttpResponse r = client.fetch(request);
    EXPECT_EQ(r.head.status, c.status);
    EXPECT_EQ(r.head.header("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
    if (c.status < 300) {
      // Partial answers carry the ETag of the whole object, not of the bytes sent. One expected
      // value is enough because both stored objects hold the same 1000 digits.
      EXPECT_EQ(r.head.header("ETag"), ObjectStore::etag_of(digits(1000)));
      EXPECT_EQ(r.head.header("Accept-Ranges"), "bytes");
    }
  }
  EXPECT_EQ(client.fetch({server.url("/objects/clip")}).head.header("Content-Type"), "video/mp4");
}

TEST(StandInObjectStore, StoresPutsAndPlaysItsScripts) {
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  HttpClient client;
  const auto put = [&](const std::string& body) {
    return client.fetch({.url = server.url("/objects/doc"),
                         .headers = {{"Content-Type", "application/json"}},
                         .method = HttpMethod::Put,
                         .body = HttpBody::bytes(body)});
  };

  // Scripted answers are used up in order, one for each request to the key: the first put gets the
  // 503, the second loses its connection, and the third reaches the store itself.
  store.script("doc", {ScriptedAnswer{503, "slow down", "text/plain", {{"Retry-After", "1"}}},
                       ScriptedAnswer{.drop_connection = true}});
  const HttpResponse first = put("{\"v\":1}");
  EXPECT_EQ(first.head.status, 503);
  EXPECT_EQ(first.body, "slow down");
  EXPECT_EQ(first.head.header("Retry-After"), "1");
  try {
    // On a connection of its own: libcurl tries once more when a reused one dies unanswered.
    HttpClient fresh;
    fresh.fetch({.url = server.url("/objects/doc"),
                 .method = HttpMethod::Put,
                 .body = HttpBody::bytes("{\"v\":2}")});
    ADD_FAILURE() << "the connection was not dropped";
  } catch (const HttpError& e) {
    // The connection ends before any response head arrives, so the failure belongs to the Send
    // stage. The test below, where the head does arrive, expects Body.
    EXPECT_EQ(e.stage, HttpError::Stage::Send);
  }
  // A request answered by the script leaves nothing in the store, even though its body was sent.
  EXPECT_FALSE(store.get("doc"));

  const HttpResponse stored = put("{\"v\":3}");
  EXPECT_EQ(stored.head.status, 200);
  EXPECT_EQ(stored.head.header("ETag"), ObjectStore::etag_of("{\"v\":3}"));
  ASSERT_TRUE(store.get("doc"));
  EXPECT_EQ(store.get("doc")->bytes, "{\"v\":3}");
  EXPECT_EQ(store.get("doc")->content_type, "application/json");

  const auto requests = server.requests();
  // The dropped request is recorded too, as requests[1]. A count of exactly three also shows that
  // no request was silently repeated.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/objects/doc");
  EXPECT_EQ(requests[0].body, "{\"v\":1}");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[2].body, "{\"v\":3}");
}

TEST(StandInObjectStore, SlowAndDroppedBodies) {
  ObjectStore store;
  store.put("slow", StoredObject{.bytes = digits(5000),
                                 .piece_size = 1000,
                                 .piece_delay = std::chrono::milliseconds(5)});
  store.put("dropped", StoredObject{.bytes = digits(5000), .piece_size = 1000, .drop_after = 2500});
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  HttpClient client;

  std::vector<size_t> pieces;
  client.send({server.url("/objects/slow")}, {}, [&](std::string_view piece) {
    pieces.push_back(piece.size());
    return true;
  });
  // Only the total is checked, since the pieces the client hands over need not match the pieces
  // the server wrote.
  EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), size_t{0}), 5000u);

  std::string received;
  try {
    client.send({server.url("/objects/dropped")}, {}, [&](std::string_view piece) {
      received.append(piece);
      return true;
    });
    ADD_FAILURE() << "the body did not break off";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.stage, HttpError::Stage::Body);
    ASSERT_TRUE(e.head);
    // The head announced all 5000 bytes before the body broke off, and the error keeps that head,
    // so a caller can tell how much is lacking.
    EXPECT_EQ(e.head->content_length, 5000u);
  }
  // The bytes that came before the break are still handed over: two pieces of 1000 and half of the
  // third.
  EXPECT_EQ(received, digits(2500));
  EXPECT_EQ(server.accepted_connections(), 1u);  // the second request reused the first's
}

}  // namespace
}  // namespace velkora
