// The loopback media server, driven over real HTTP.
#include "desktop/media_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include "common/number_text.h"
#include "common/text_codec.h"
#include "desktop/bridge_protocol.h"
#include "support/page_table.h"

namespace velkora::desktop {
namespace {

// Starts two media servers once for the whole suite and talks to them with a real HTTP client,
// checking statuses, headers and bodies. Both serve the same page table, but only one has a store
// callback. Asset paths join the server's token and a percent-encoded file path, in which a slash
// becomes an escape too, so the whole file path stays one URL segment. The clip on disk, its copy
// in memory and the recorded store calls are shared by the tests. The record needs its mutex
// because the callback runs outside the test's own thread.
std::string percent_encode_all(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
      out += c;
    } else {
      out += '%' + hex_encode(std::string_view(&c, 1));
    }
  }
  return out;
}

// All state is static, so a test sees what earlier ones left behind, such as recorded store calls
// or files in the folder. A new test that adds a recorded store call changes the count that
// ServesPageFilesAndTheStore expects.
class MediaServerTest : public ::testing::Test {
 protected:
  // The store callback reaches clip_ and store_calls_ through the static pointers, so both are set
  // before the server starts.
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("velkora-media-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_ / "a folder");
    // Larger than one chunk of the server, so that streaming crosses chunk boundaries.
    std::mt19937 rng(7);
    clip_ = new std::string(700001, '\0');
    for (char& c : *clip_)
      c = static_cast<char>(rng());
    // The space and the accented letter make each request for the clip depend on correct escaping
    // and decoding.
    clip_path_ = new std::string((*dir_ / "a folder" / "clip é.mp4").string());
    std::ofstream(*clip_path_, std::ios::binary) << *clip_;

    pages_ = new velkora::testing::PageTableBuilder();
    pages_->add("/index.html", "<p>main</p>").add("/test/preview.mp4", "not really a video");
    store_calls_ = new std::vector<UriSchemeRequest>();
    server_ = new MediaServer(pages_->table(), [](const UriSchemeRequest& r) {
      // These two paths return before the lock below and are not recorded, which
      // ServesPageFilesAndTheStore relies on.
      if (r.path == "/streamed" || r.path == "/broken") {
        // The clip in odd-sized pieces; the broken one fails after its first 300,000 bytes.
        auto sent = std::make_shared<size_t>(0);
        const bool broken = r.path == "/broken";
        return UriSchemeResponse{
            200,
            {{"Content-Type", "video/mp4"}},
            {},
            StreamedBody{clip_->size(), [sent, broken](char* out, size_t size) -> size_t {
                           // The check comes before the copy, so a call that starts below 300,000
                           // still delivers its whole piece. With full pieces, the call starting
                           // at 299,973 succeeds and the next one, at 399,964, throws.
                           if (broken && *sent >= 300000)
                             throw std::runtime_error("the disk went away");
                           // The smallest of the three limits wins: the room in the buffer, the
                           // piece size and what is left of the clip. Once everything is sent, the
                           // last is 0 and so is the result.
                           const size_t n = std::min({size, size_t(99991), clip_->size() - *sent});
                           clip_->copy(out, n, *sent);
                           *sent += n;
                           return n;
                         }}};
      }
      std::lock_guard lock(store_mutex_);
      store_calls_->push_back(r);
      return UriSchemeResponse{
          206, {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 0-2/9"}}, {'a', 'b', 'c'}};
    });
    server_->start();
    // An empty callback stands for a store that does not exist yet.
    bare_ = new MediaServer(pages_->table(), {});
    bare_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete bare_;
    std::filesystem::remove_all(*dir_);
  }

  static int port_of(const MediaServer& server) {
    // The origin also has a colon after its scheme, so the port is what follows the last one.
    const std::string origin = server.origin();
    return parse_integer_text<int32_t>(origin.substr(origin.rfind(':') + 1)).value();
  }
  static httplib::Client client(const MediaServer& server) {
    httplib::Client c("127.0.0.1", port_of(server));
    // The tests write their paths already escaped, and some are malformed on purpose, so the
    // client has to send them unchanged.
    c.set_url_encode(false);
    // A request the server never answers fails the test instead of hanging it.
    c.set_read_timeout(30, 0);
    return c;
  }
  static std::string asset_path(const std::string& file) {
    return "/asset/" + server_->token() + "/" + percent_encode_all(file);
  }

  static inline std::filesystem::path* dir_;
  static inline std::string* clip_;
  static inline std::string* clip_path_;
  static inline velkora::testing::PageTableBuilder* pages_;
  static inline std::mutex store_mutex_;
  static inline std::vector<UriSchemeRequest>* store_calls_;
  static inline MediaServer* server_;
  static inline MediaServer* bare_;
};

TEST_F(MediaServerTest, ListensOnLoopbackWithARandomToken) {
  EXPECT_TRUE(server_->origin().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(server_->token().size(), 32u);
  EXPECT_NE(server_->token(), bare_->token());
}

TEST_F(MediaServerTest, StreamsLocalFilesAndTheirRanges) {
  auto c = client(*server_);
  const auto whole = c.Get(asset_path(*clip_path_));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 700,001 random bytes.
  EXPECT_TRUE(whole->body == *clip_);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(whole->get_header_value("X-Content-Type-Options"), "nosniff");

  struct Case {
    const char* range;
    int status;
    size_t start;
    size_t length;
    const char* content_range;
  };
  // The last valid offset is 700000. A suffix of 10 therefore starts at 700001 - 10 = 699991, and
  // a range starting at 700001 lies just past the end and gets 416 with only the size in
  // Content-Range.
  const Case cases[] = {
      {"bytes=262000-262299", 206, 262000, 300, "bytes 262000-262299/700001"},
      {"bytes=-10", 206, 699991, 10, "bytes 699991-700000/700001"},
      {"bytes=100000-", 206, 100000, 600001, "bytes 100000-700000/700001"},
      {"bytes=700001-", 416, 0, 0, "bytes */700001"},
  };
  for (const auto& k : cases) {
    const auto res = c.Get(asset_path(*clip_path_), {{"Range", k.range}});
    ASSERT_TRUE(res) << k.range;
    EXPECT_EQ(res->status, k.status) << k.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), k.content_range) << k.range;
    if (k.status == 206) {
      EXPECT_TRUE(res->body == clip_->substr(k.start, k.length)) << k.range;
    }
  }

  // HEAD has to announce the same length as GET while sending no body.
  const auto head = c.Head(asset_path(*clip_path_));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "700001");
  EXPECT_EQ(head->body, "");
}

TEST_F(MediaServerTest, RefusesWhatIsNotItsOwn) {
  auto c = client(*server_);
  std::string wrong_token = server_->token();
  // Changes one character and keeps the length, so only a comparison of the content can refuse
  // this token.
  wrong_token[5] = wrong_token[5] == 'a' ? 'b' : 'a';
  const std::string encoded = percent_encode_all(*clip_path_);
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // A wrong token, a wrong prefix and an unusable path all give 404, while a foreign Host gives
  // 400 even though token and path are right. Localhost without the port counts as foreign too.
  const Case cases[] = {
      {"/asset/" + wrong_token + "/" + encoded, {}, 404},
      {"/asset/" + server_->token().substr(1) + "/" + encoded, {}, 404},
      {"/asset/" + encoded, {}, 404},
      {"/other/" + server_->token() + "/" + encoded, {}, 404},
      {"/asset/" + server_->token() + "/" + percent_encode_all("relative/clip.mp4"), {}, 404},
      {"/asset/" + server_->token() + "/" + percent_encode_all(dir_->string()), {}, 404},
      {"/asset/" + server_->token() + "/%2Fno%2Fsuch%2Ffile", {}, 404},
      {"/asset/" + server_->token() + "/%2Ftmp%00x", {}, 400},  // refused by the HTTP layer
      // A page of another site reaching the port through a name it controls.
      {"/asset/" + server_->token() + "/" + encoded, {{"Host", "evil.example:80"}}, 400},
      {"/asset/" + server_->token() + "/" + encoded, {{"Host", "localhost"}}, 400},
  };
  for (const auto& k : cases) {
    const auto res = c.Get(k.path, k.headers);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
  }
  const auto post = c.Post(asset_path(*clip_path_), "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
}

TEST_F(MediaServerTest, AllowsThePageOriginToReadMedia) {
  auto c = client(*server_);
  // The range 0-0 asks for a single byte, enough to see the headers without transferring the clip.
  const auto page = c.Get(asset_path(*clip_path_),
                          {{"Origin", std::string(kPageOrigin)}, {"Range", "bytes=0-0"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Access-Control-Allow-Origin"), kPageOrigin);
  const auto other =
      c.Get(asset_path(*clip_path_), {{"Origin", "http://evil.example"}, {"Range", "bytes=0-0"}});
  ASSERT_TRUE(other);
  // The other origin still gets an answer, but without this header a browser does not let its
  // script read it.
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
}

TEST_F(MediaServerTest, ServesPageFilesAndTheStore) {
  auto c = client(*server_);
  const std::string page = "/page/" + server_->token();
  // Offsets 4 to 9, both included, of "not really a video" are the six letters of "really".
  const auto video = c.Get(page + "/test/preview.mp4", {{"Range", "bytes=4-9"}});
  ASSERT_TRUE(video);
  EXPECT_EQ(video->status, 206);
  EXPECT_EQ(video->body, "really");
  EXPECT_EQ(video->get_header_value("Content-Type"), "video/mp4");
  const auto missing = c.Get(page + "/test/missing.mp4");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);  // media elements get no fallback page

  const auto stored = c.Get("/velkora/" + server_->token() + "/file-42", {{"Range", "bytes=0-2"}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 206);
  EXPECT_EQ(stored->body, "abc");
  EXPECT_EQ(stored->get_header_value("Content-Range"), "bytes 0-2/9");
  EXPECT_EQ(stored->get_header_value("Cache-Control"), "no-store");
  // This lock is held to the end of the test, while more requests go to the same server. That
  // works only because /streamed and /broken never take the mutex; a recorded request made below
  // would block in the callback until the client's read timeout.
  std::lock_guard lock(store_mutex_);
  ASSERT_EQ(store_calls_->size(), 1u);
  // The store sees its own URI scheme without the token, and the lower-case lookup finds the
  // header sent as Range.
  EXPECT_EQ(store_calls_->back().uri, "velkora://localhost/file-42");
  EXPECT_EQ(store_calls_->back().header("range"), "bytes=0-2");

  // Long answers are streamed; one that fails ends short of its announced length.
  const std::string store = "/velkora/" + server_->token();
  const auto streamed = c.Get(store + "/streamed");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->get_header_value("Content-Length"), std::to_string(clip_->size()));
  EXPECT_TRUE(streamed->body == *clip_);
  const auto head = c.Head(store + "/streamed");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(clip_->size()));
  EXPECT_TRUE(head->body.empty());
  const auto broken = c.Get(store + "/broken");
  // Depending on how the client reports a connection that ends early, there is either no result at
  // all or a body that is too short.
  EXPECT_TRUE(!broken || broken->body.size() < clip_->size());

  // Until the store exists, its path answers 404.
  auto b = client(*bare_);
  const auto none = b.Get("/velkora/" + bare_->token() + "/file-42");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

TEST_F(MediaServerTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  // A FIFO nobody writes to: opening it for reading the usual way would wait for a writer.
  const auto fifo = *dir_ / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto c = client(*server_);
  for (const std::string& path :
       {fifo.string(), (*dir_ / "a folder").string(), std::string("/dev/null")}) {
    // An empty Range value is sent as well, so the refusal is checked with and without a usable
    // range.
    for (const char* range : {"bytes=0-99", ""}) {
      const auto res = c.Get(asset_path(path), {{"Range", range}});
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 404) << path;
      // The body tells this refusal apart from the 404 for a missing file or a wrong token.
      EXPECT_EQ(res->body, "not a regular file") << path;
    }
  }
}

TEST_F(MediaServerTest, ARequestThatWaitsHoldsUpNoOther) {
  // A store request that cannot finish until the test says so, as a read from a stalled
  // network mount would.
  std::promise<void> release;
  // The callback keeps its own copy of the shared future; a plain future could not be copied into
  // it.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  MediaServer server(pages_->table(), [&, released](const UriSchemeRequest&) {
    // A promise can be set only once, so this server must receive exactly one store request; a
    // second would throw here.
    entered.set_value();
    released.wait();
    return UriSchemeResponse{200, {{"Content-Type", "video/mp4"}}, {'o', 'k'}};
  });
  server.start();
  // Released however the test ends, so that the server can stop.
  std::once_flag once;
  // Both the test body and the guard call this, and a second set_value would throw, hence the once
  // flag.
  const auto let_go = [&] { std::call_once(once, [&] { release.set_value(); }); };
  // Declared after the server, the guard is destroyed before it, so the waiting callback is let go
  // before the server shuts down.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } at_end{let_go};

  auto stuck = std::async(std::launch::async, [&] {
    auto c = client(server);
    return c.Get("/velkora/" + server.token() + "/file-1");
  });
  // Waits until the callback is really running; otherwise the ranged request could finish before
  // the stuck one had begun.
  entered.get_future().wait();

  // Meanwhile another client's ranged GET is served in full.
  auto c = client(server);
  const auto ranged = c.Get("/asset/" + server.token() + "/" + percent_encode_all(*clip_path_),
                            {{"Range", "bytes=300000-599999"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_TRUE(ranged->body == clip_->substr(300000, 300000));
  // A wait of zero only asks for the state: the first request must still be pending after the
  // second was answered.
  EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  let_go();
  const auto late = stuck.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "ok");
}

TEST_F(MediaServerTest, AHeldAnswerIsFetchedOnceFromLocalhost) {
  Bytes bytes(3 << 20);
  // Without the i / 251 term the bytes would repeat every 256, and a chunk lost or swapped could
  // go unnoticed. Byte 251 is 7781 + 1 = 7782, which is 102 mod 256.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 31 + i / 251);
  const std::string url = server_->hold_answer(bytes);
  const std::string prefix =
      "http://localhost:" + std::to_string(port_of(*server_)) + "/answer/" + server_->token() + "/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string path = url.substr(url.find("/answer/"));
  const httplib::Headers from_page = {{"Host", "localhost:" + std::to_string(port_of(*server_))},
                                      {"Origin", std::string(kPageOrigin)}};

  auto c = client(*server_);
  const auto first = c.Get(path, from_page);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(first->get_header_value("Access-Control-Allow-Origin"), kPageOrigin);
  EXPECT_TRUE(first->body == std::string(bytes.begin(), bytes.end()));

  // The first fetch used the answer up, so the same URL now gives 404.
  const auto again = c.Get(path, from_page);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);

  // Another answer's id is no use with a token of another run.
  const std::string other = bare_->hold_answer({1, 2, 3});
  const std::string id = other.substr(other.rfind('/') + 1);
  const auto crossed = c.Get("/answer/" + server_->token() + "/" + id, from_page);
  ASSERT_TRUE(crossed);
  EXPECT_EQ(crossed->status, 404);
}

}  // namespace
}  // namespace velkora::desktop
