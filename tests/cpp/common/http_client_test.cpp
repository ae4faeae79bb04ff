#include "common/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/test_http_server.h"

namespace velkora {
namespace {

using testing::TestHttpServer;

// Bytes whose position can be read back from their value.
std::string pattern(size_t size, size_t from = 0) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((from + i) * 7 % 251);
  return out;
}

// A body without a declared length, status 200, written in 64 KiB pieces of pattern() until
// the client goes or `limit` bytes are out; `written` counts what the server managed to send.
void serve_endless(httplib::Response& res, std::shared_ptr<std::atomic<size_t>> written,
                   size_t limit = size_t{1} << 30) {
  res.status = 200;
  res.set_chunked_content_provider("application/octet-stream",
                                   [written, limit](size_t, httplib::DataSink& sink) {
                                     if (*written >= limit) {
                                       sink.done();
                                       return true;
                                     }
                                     const std::string piece = pattern(64 << 10, *written);
                                     if (!sink.write(piece.data(), piece.size()))
                                       return false;
                                     *written += piece.size();
                                     return true;
                                   });
}

TEST(HttpClient, RangeRequestSendsItsHeadersAndKeepsTheAnswer) {
  const std::string content = pattern(100000);
  TestHttpServer server([&](httplib::Server& s) {
    s.Get("/data", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "application/octet-stream");  // ranges applied by the server
    });
  });
  HttpClient client(HttpClientOptions{"velkora-test/1"});
  const HttpResponse r = client.fetch({server.url("/data"), std::pair{10, 19}, {}}, 10);
  EXPECT_EQ(r.head.status, 206);
  EXPECT_EQ(r.head.content_length, 10u);
  EXPECT_THAT(r.head.header("content-range"),
              ::testing::Optional(std::string_view("bytes 10-19/100000")));
  EXPECT_EQ(r.body, content.substr(10, 10));
  EXPECT_TRUE(r.body_read);
  EXPECT_FALSE(r.truncated);

  const HttpResponse whole = client.fetch({server.url("/data"), std::nullopt, {}}, 1 << 20);
  EXPECT_EQ(whole.head.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_FALSE(whole.truncated);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "bytes=10-19");
  EXPECT_EQ(requests[0].user_agent, "velkora-test/1");
  EXPECT_EQ(requests[1].range, std::nullopt);
}

TEST(HttpClient, BodyBeyondTheKeptBytesIsCutOff) {
  auto written = std::make_shared<std::atomic<size_t>>(0);
  TestHttpServer server([&](httplib::Server& s) {
    s.Get("/ignores-range", [&](const httplib::Request&, httplib::Response& res) {
      // The whole 3 MiB, whatever the range.
      serve_endless(res, std::make_shared<std::atomic<size_t>>(0), 3 << 20);
    });
    s.Get("/endless",
          [&](const httplib::Request&, httplib::Response& res) { serve_endless(res, written); });
  });
  HttpClient client;
  for (const char* path : {"/ignores-range", "/endless"}) {
    SCOPED_TRACE(path);
    const HttpResponse r =
        client.fetch({server.url(path), std::pair{0, (1 << 20) - 1}, {}}, 1 << 20);
    EXPECT_EQ(r.head.status, 200);
    EXPECT_EQ(r.body.size(), size_t{1} << 20);
    EXPECT_TRUE(r.body == pattern(1 << 20));
    EXPECT_TRUE(r.truncated);
  }
  // The server noticed the client leaving long before the end of its body.
  EXPECT_LT(written->load(), size_t{256} << 20);
}

TEST(HttpClient, RefusedHeadEndsTheTransferBeforeTheBody) {
  auto written = std::make_shared<std::atomic<size_t>>(0);
  TestHttpServer server([&](httplib::Server& s) {
    s.Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size_t{2} << 30, "application/octet-stream",
                               [written](size_t, size_t, httplib::DataSink& sink) {
                                 const std::string piece = pattern(64 << 10);
                                 if (!sink.write(piece.data(), piece.size()))
                                   return false;
                                 *written += piece.size();
                                 return true;
                               });
    });
  });
  HttpClient client;
  std::optional<uint64_t> declared;
  const HttpResponse r = client.fetch({server.url("/huge"), std::nullopt, {}}, 1 << 20,
                                          [&](const HttpResponseHead& head) {
                                            declared = head.content_length;
                                            return false;
                                          });
  EXPECT_EQ(declared, uint64_t{2} << 30);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_FALSE(r.body_read);
  EXPECT_TRUE(r.body.empty());
  EXPECT_LT(written->load(), size_t{256} << 20);
}

TEST(HttpClient, RedirectsAreFollowedToTheFinalAnswer) {
  TestHttpServer server([](httplib::Server& s) {
    s.Get("/old",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    s.Get("/new", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("moved here", "text/plain");
    });
  });
  HttpClient client;
  const HttpResponse r = client.fetch({server.url("/old"), std::nullopt, {}}, 100);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_EQ(r.body, "moved here");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].path, "/new");

  HttpClient no_redirects(HttpClientOptions{"", {}, {}, 0});
  const HttpResponse first = no_redirects.fetch({server.url("/old"), std::nullopt, {}}, 100);
  EXPECT_EQ(first.head.status, 302);
  EXPECT_EQ(first.head.header("Location"), "/new");
}

TEST(HttpClient, FailuresNameTheirStage) {
  std::string gone_url;
  {
    TestHttpServer gone([](httplib::Server&) {});
    gone_url = gone.url("/x");
  }
  TestHttpServer server([](httplib::Server& s) {
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 return false;  // the connection closes 990 bytes short
                               });
    });
  });
  struct Case {
    std::string url;
    HttpError::Stage stage;
    const char* text;  // a part of the client's description
  };
  const Case cases[] = {
      {"file:///etc/passwd", HttpError::Stage::Send, "Unsupported protocol"},
      {"ftp://127.0.0.1/a.mov", HttpError::Stage::Send, "Unsupported protocol"},
      {gone_url, HttpError::Stage::Send, "Couldn't connect to server"},
      {server.url("/loop"), HttpError::Stage::Send, "redirects"},
      {server.url("/to-file"), HttpError::Stage::Send, "Unsupported protocol"},
      {server.url("/broken"), HttpError::Stage::Body, "Transferred a partial file"},
  };
  HttpClient client(HttpClientOptions{"", {}, {}, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      client.fetch({c.url, std::nullopt, {}}, 1 << 20);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.stage, c.stage);
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.text));
    }
  }
  // The loop stopped at the limit: the first request and three redirects.
  size_t loops = 0;
  for (const auto& r : server.requests())
    loops += r.path == "/loop";
  EXPECT_EQ(loops, 4u);
}

TEST(HttpClient, StatusText) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(206, "Whatever"), "206 Partial Content");
  EXPECT_EQ(http_status_text(500, "Oops"), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(599, "Network Read Timeout"), "599 Network Read Timeout");
  EXPECT_EQ(http_status_text(799), "799");
}

}  // namespace
}  // namespace velkora
