/*
 * Drives HttpClient against HTTP servers started inside the test process and checks both ends of
 * each exchange: what the client returns or throws, and what the server recorded as requests and
 * connections. Large answers come from pattern() and serve_endless(), so a cut-off or shifted body
 * can be recognised, and expected errors are collected through fetch_error(). Handlers run on the
 * server's side while the test goes on, so the two meet through atomics, promises or a mutex.
 * Variables that handlers capture by reference are declared before the server, because they have
 * to outlive it.
 */
#include "common/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/json_text.h"
#include "support/test_http_server.h"

namespace velkora {
namespace {

using ::testing::HasSubstr;
using testing::install_echo;
using testing::ObjectStore;
using testing::RawHttpCapture;
using testing::StoredObject;
using testing::TestCertificates;
using testing::TestHttpServer;

// Bytes whose position can be read back from their value.
std::string pattern(size_t size, size_t from = 0) {
  std::string out(size, '\0');
  // 7 and 251 have no common factor, so the values repeat only every 251 bytes. That period does
  // not divide a power of two: the piece at offset 65536 starts with 175 rather than 0, and a lost
  // or repeated 64 KiB piece changes the content.
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((from + i) * 7 % 251);
  return out;
}

// A body without a declared length, status 200, written in 64 KiB pieces of pattern() until
// the client goes or `limit` bytes are out; `written` counts what the server managed to send.
void serve_endless(httplib::Response& res, std::shared_ptr<std::atomic<size_t>> written,
                   size_t limit = size_t{1} << 30) {
  // Set explicitly so that the answer stays a plain 200 even if the request has a Range header;
  // the cut-off test relies on that.
  res.status = 200;
  res.set_chunked_content_provider("application/octet-stream",
                                   [written, limit](size_t, httplib::DataSink& sink) {
                                     // Checked only between pieces, so the total is the limit
                                     // rounded up to a whole 64 KiB; a limit of 3 MiB is exactly
                                     // 48 pieces.
                                     if (*written >= limit) {
                                       sink.done();
                                       return true;
                                     }
                                     // The running count is also the offset into the pattern,
                                     // which makes the joined pieces equal to one long pattern()
                                     // string.
                                     const std::string piece = pattern(64 << 10, *written);
                                     // A failed write means the client has left. The count is not
                                     // advanced then, so it holds only pieces the sink took, which
                                     // may still include bytes waiting in socket buffers.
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
  // Both ends of the range are inclusive, so 10 to 19 is ten bytes. That equals the number of
  // bytes to keep: filling the limit exactly must not count as truncation.
  const HttpResponse r = client.fetch({server.url("/data"), std::pair{10, 19}, {}}, 10);
  EXPECT_EQ(r.head.status, 206);
  // The length of the part that was sent, not the 100000 bytes of the whole resource.
  EXPECT_EQ(r.head.content_length, 10u);
  EXPECT_THAT(r.head.header("content-range"),
              ::testing::Optional(std::string_view("bytes 10-19/100000")));
  EXPECT_EQ(r.body, content.substr(10, 10));
  EXPECT_TRUE(r.body_read);
  EXPECT_FALSE(r.truncated);

  // No range this time, and a limit well above 100000 bytes, so the whole content has to come back
  // uncut.
  const HttpResponse whole = client.fetch({server.url("/data"), std::nullopt, {}}, 1 << 20);
  EXPECT_EQ(whole.head.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_FALSE(whole.truncated);

  const auto requests = server.requests();
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "bytes=10-19");
  EXPECT_EQ(requests[0].user_agent, "velkora-test/1");
  EXPECT_EQ(requests[1].range, std::nullopt);
}

TEST(HttpClient, BodyBeyondTheKeptBytesIsCutOff) {
  // Shared and atomic, because the server may still be adding to it when the test reads it after
  // the client has left.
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
    // Asks for bytes 0 to 1048575, exactly 1 MiB, but both handlers send more. The client has to
    // stop by its own limit: it keeps the first 1 MiB, marks the answer as truncated and reports
    // no error.
    const HttpResponse r =
        client.fetch({server.url(path), std::pair{0, (1 << 20) - 1}, {}}, 1 << 20);
    EXPECT_EQ(r.head.status, 200);
    EXPECT_EQ(r.body.size(), size_t{1} << 20);
    // Compared as a bool, so that a mismatch does not print two strings of 1 MiB each.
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
      // Given a total size, the server declares a Content-Length of 2 GiB, which the client can
      // see before it takes any of the body.
      res.set_content_provider(size_t{2} << 30, "application/octet-stream",
                               [written](size_t, size_t, httplib::DataSink& sink) {
                                 // Each piece starts at pattern offset 0, since no test looks at
                                 // this content; only the amount sent matters.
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
  // The callback sees the head before the body is taken. Returning false ends the transfer without
  // an exception: fetch() still returns the head, with an empty body and body_read false.
  const HttpResponse r = client.fetch({server.url("/huge"), std::nullopt, {}}, 1 << 20,
                                      [&](const HttpResponseHead& head) {
                                        declared = head.content_length;
                                        return false;
                                      });
  EXPECT_EQ(declared, uint64_t{2} << 30);
  EXPECT_EQ(r.head.status, 200);
  EXPECT_FALSE(r.body_read);
  EXPECT_TRUE(r.body.empty());
  // The bound is loose because the server can fill socket buffers before it notices the closed
  // connection. It is still an eighth of the declared 2 GiB.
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
  // The server records each hop in order, so the second entry is the request the client made by
  // itself after the redirect.
  EXPECT_EQ(server.requests()[1].path, "/new");

  // The last value is the redirect limit. With 0 the redirect itself is the answer and comes back
  // as a normal response, whereas running past a limit above 0 is an error, as the next test
  // shows.
  HttpClient no_redirects(HttpClientOptions{"", {}, {}, 0});
  const HttpResponse first = no_redirects.fetch({server.url("/old"), std::nullopt, {}}, 100);
  EXPECT_EQ(first.head.status, 302);
  EXPECT_EQ(first.head.header("Location"), "/new");
}

TEST(HttpClient, FailuresNameTheirStage) {
  std::string gone_url;
  {
    TestHttpServer gone([](httplib::Server&) {});
    // The server is destroyed at the end of this block, which leaves a well-formed URL with nobody
    // listening on its port.
    gone_url = gone.url("/x");
  }
  TestHttpServer server([](httplib::Server& s) {
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // This redirect and the next lead to schemes the client must refuse as targets, just as it
    // refuses them when they are given directly in the table below.
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/a.mov");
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
  // Send covers everything up to the final answer's head, redirects included. Only the last case
  // gets that far: its 200 arrives and then the body breaks off, so it is the one with stage Body.
  const Case cases[] = {
      {"file:///etc/passwd", HttpError::Stage::Send, "Unsupported protocol"},
      {"ftp://127.0.0.1/a.mov", HttpError::Stage::Send, "Unsupported protocol"},
      {gone_url, HttpError::Stage::Send, "Couldn't connect to server"},
      {server.url("/loop"), HttpError::Stage::Send, "redirects"},
      {server.url("/to-file"), HttpError::Stage::Send, "Unsupported protocol"},
      {server.url("/to-ftp"), HttpError::Stage::Send, "Unsupported protocol"},
      {server.url("/broken"), HttpError::Stage::Body, "Transferred a partial file"},
  };
  // Three redirects at most, which keeps the loop short and fixes the request count checked at the
  // end.
  HttpClient client(HttpClientOptions{"", {}, {}, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      client.fetch({c.url, std::nullopt, {}}, 1 << 20);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.stage, c.stage);
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.text));
      // A body that broke off still tells what it belonged to.
      EXPECT_EQ(e.head != nullptr, c.stage == HttpError::Stage::Body);
      // The head is null for failures at stage Send, so it is looked at only when present.
      if (e.head) {
        EXPECT_EQ(e.head->status, 200);
      }
    }
  }
  // The loop stopped at the limit: the first request and three redirects.
  size_t loops = 0;
  // The comparison adds 0 or 1. Other cases reach this server too, so the total number of requests
  // would not do.
  for (const auto& r : server.requests())
    loops += r.path == "/loop";
  EXPECT_EQ(loops, 4u);
}

// A known code gets its standard phrase whatever phrase is passed in. The passed phrase is used
// only for a code without one, such as 599, and with neither the number stands alone.
TEST(HttpClient, StatusText) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(206, "Whatever"), "206 Partial Content");
  EXPECT_EQ(http_status_text(500, "Oops"), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(599, "Network Read Timeout"), "599 Network Read Timeout");
  EXPECT_EQ(http_status_text(799), "799");
}

// Runs a request that is expected to fail and returns a copy of its HttpError. Other exception
// types pass through and fail the test. If nothing is thrown, a failure is recorded and an error
// of stage Setup is returned, a stage no test here expects, so that the caller can go on.
HttpError fetch_error(HttpClient& client, const HttpRequest& request) {
  try {
    client.fetch(request);
  } catch (const HttpError& e) {
    return e;
  }
  ADD_FAILURE() << "no error for " << request.url;
  return HttpError(HttpError::Stage::Setup, "no error");
}

TEST(HttpClient, FollowsTenRedirectsAndNoMore) {
  TestHttpServer server([](httplib::Server& s) { testing::install_redirect_chain(s); });
  HttpClient client;
  // Default options, so this shows that the default limit is ten and that the tenth redirect is
  // still followed.
  const HttpResponse ten = client.fetch({server.url("/hop/10")});
  EXPECT_EQ(ten.head.status, 200);
  EXPECT_EQ(ten.body, "landed");

  const HttpError eleven = fetch_error(client, {server.url("/hop/11")});
  EXPECT_EQ(eleven.stage, HttpError::Stage::Send);
  EXPECT_THAT(eleven.what(), HasSubstr("Maximum (10) redirects followed"));
  // Each of the two fetches makes the first request and ten followed redirects, 11 in all. The
  // second one fails on the answer to its eleventh request.
  EXPECT_EQ(server.requests().size(), 11u + 11u);  // the eleventh redirect is not followed
}

TEST(HttpClient, HeaderValuesWithControlBytesFailBeforeAnythingIsSent) {
  TestHttpServer server([](httplib::Server& s) { install_echo(s); });
  HttpClient client;
  // Covers CR and LF together and alone, NUL, both ends of the remaining control range, and DEL.
  // The NUL case is built with an explicit length of 3, because a plain literal would end at the
  // NUL and become a harmless "a".
  const std::string bad_values[] = {
      "text/plain\r\nX-Injected: yes",
      "text/plain\n",
      "text/plain\r",
      std::string("a\0b", 3),
      "a\x01",
      "a\x1f",
      "a\x7f",
  };
  for (const std::string& value : bad_values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    // Tried with both methods, so that the check is shown not to depend on the kind of request.
    for (const HttpMethod method : {HttpMethod::Get, HttpMethod::Put}) {
      const HttpError e = fetch_error(
          client,
          {.url = server.url("/echo"), .headers = {{"Content-Type", value}}, .method = method});
      EXPECT_EQ(e.stage, HttpError::Stage::Send);
      EXPECT_STREQ(e.what(),
                   "invalid HTTP header value for Content-Type: control characters are not "
                   "allowed");
    }
  }
  // Names follow a stricter rule than values: empty, with a space, with a colon or beyond ASCII
  // are refused, although the same non-ASCII bytes are accepted in a value below.
  for (const char* name : {"", "Bad Name", "Bad:Name", "X-\xC3\xA9"}) {
    SCOPED_TRACE(name);
    EXPECT_STREQ(fetch_error(client, {.url = server.url("/echo"), .headers = {{name, "v"}}}).what(),
                 "invalid HTTP header name");
  }
  // Checked after 14 bad values and 4 bad names. No connection at all shows that headers are
  // examined before the client connects, not merely before it writes.
  EXPECT_EQ(server.accepted_connections(), 0u);

  // A tab and bytes beyond ASCII are fine in a value; an empty value is sent empty.
  RawHttpCapture raw;
  client.fetch({.url = raw.url("/"),
                .headers = {{"X-Tabbed", "a\tb"}, {"X-Word", "caf\xC3\xA9"}, {"X-Empty", ""}}});
  ASSERT_EQ(raw.requests().size(), 1u);
  // libcurl drops a header passed to it as a name and colon with nothing after, so an empty value
  // needs its special form to be sent. Looking at the raw bytes shows that the line really goes
  // out.
  EXPECT_THAT(raw.requests()[0],
              HasSubstr("\r\nX-Tabbed: a\tb\r\nX-Word: caf\xC3\xA9\r\nX-Empty:\r\n"));
}

TEST(HttpClient, CredentialsFollowRedirectsOnlyWithinTheirOrigin) {
  // A second server on the same address but another port, which makes it another origin.
  TestHttpServer elsewhere([](httplib::Server& s) { install_echo(s); });
  // The port is known only once the server exists, but the handlers are installed while it is
  // being constructed. The handler therefore reads the number through this pointer, which is
  // filled in before the first request.
  auto own_port = std::make_shared<int>(0);
  TestHttpServer server([&](httplib::Server& s) {
    install_echo(s);
    s.Get("/near",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    s.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(elsewhere.url("/echo"));
    });
    s.Get("/by-name", [own_port](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(*own_port) + "/echo");
    });
  });
  *own_port = server.port();
  HttpClient client;
  // The key header is sent in both variants; only the flag tells the client to treat the request
  // as carrying credentials.
  const auto keyed = [&](const std::string& path, bool credentials) {
    return HttpRequest{.url = server.url(path),
                       .headers = {{"x-api-key", "sk-secret"}},
                       .carries_credentials = credentials};
  };

  // A relative redirect stays on the same origin, so the key has to arrive at the second hop as
  // well.
  const json near = json::parse(client.fetch(keyed("/near", true)).body);
  EXPECT_EQ(near["headers"]["x-api-key"], "sk-secret");

  // The refusal names only the target's origin; the path of the redirect is left out of the
  // message.
  const HttpError away = fetch_error(client, keyed("/away", true));
  EXPECT_EQ(away.stage, HttpError::Stage::Send);
  EXPECT_EQ(std::string(away.what()), "refused a redirect to another origin (http://127.0.0.1:" +
                                          std::to_string(elsewhere.port()) +
                                          "): the request carries credentials");
  EXPECT_THAT(fetch_error(client, keyed("/by-name", true)).what(),
              HasSubstr("(http://localhost:" + std::to_string(server.port()) + ")"));
  // The refusals came before any connection to the other server, so not even the request line
  // reached it.
  EXPECT_EQ(elsewhere.accepted_connections(), 0u);

  // Without credentials a redirect may go anywhere.
  const json away_plain = json::parse(client.fetch(keyed("/away", false)).body);
  EXPECT_EQ(away_plain["method"], "GET");
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

// A body served in pieces of `piece` bytes, so that libcurl has to come back for more.
HttpBody pieces_of(const std::string& content, size_t piece) {
  HttpBody body;
  body.length = content.size();
  // Holds a reference to the content, so the caller's string must outlive the transfer. The
  // position comes in with each call and none is kept here, which lets the same body be read again
  // from the start.
  body.read = [&content, piece](uint64_t offset, char* out, size_t size) {
    // The smallest of buffer, piece and what is left. With 3 MiB, pieces of 7001 and a larger
    // buffer, that is 449 full pieces and a last one of 2279 bytes. At the end it gives 0; an
    // offset past the end would wrap the subtraction.
    const size_t n = std::min({size, piece, content.size() - static_cast<size_t>(offset)});
    std::copy_n(content.data() + offset, n, out);
    return n;
  };
  return body;
}

TEST(HttpClient, BodiesGoWithTheirLengthAndNothingTheCallerDidNotAskFor) {
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) {
    store.install(s);
    install_echo(s);
    // Unlike 302, status 307 obliges the client to keep the method and the body.
    s.Put("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/objects/moved-here", 307);
    });
  });
  HttpClient client;

  // A streamed PUT of a few MiB, large enough for libcurl to want "100 Continue".
  const std::string content = pattern(3 << 20);
  const HttpResponse put = client.fetch({.url = server.url("/objects/big"),
                                         .method = HttpMethod::Put,
                                         .body = pieces_of(content, 7001)});
  EXPECT_EQ(put.head.status, 200);
  // Fatal if the object is missing, because the next line dereferences it.
  ASSERT_TRUE(store.get("big"));
  EXPECT_TRUE(store.get("big")->bytes == content);
  const testing::RecordedRequest sent = server.requests().back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(sent.header("Accept"), "*/*");
  // libcurl adds Expect to large uploads unless told otherwise, and the body's length is known, so
  // chunked encoding is not needed. User-Agent is absent because this client was created without a
  // name.
  for (const char* absent : {"Expect", "Transfer-Encoding", "Content-Type", "User-Agent"})
    EXPECT_EQ(sent.header(absent), std::nullopt) << absent;

  // A 307 repeats the request, body and all.
  client.fetch({.url = server.url("/moved"),
                .method = HttpMethod::Put,
                .body = pieces_of(content, 1 << 20)});
  ASSERT_TRUE(store.get("moved-here"));
  EXPECT_TRUE(store.get("moved-here")->bytes == content);

  // In body, no value means no body at all, which differs from an empty string. In the expected
  // headers, no value means that the header must be absent.
  struct Case {
    HttpMethod method;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    const char* method_seen;
    std::optional<std::string> length_seen;
  };
  // POST and PUT without a body still declare length 0, while DELETE and GET without one declare
  // nothing. The first case also guards against libcurl's default form type: its 7 bytes must go
  // out without a Content-Type.
  const Case cases[] = {
      {HttpMethod::Post, "a=1&b=2", std::nullopt, "POST", "7"},
      {HttpMethod::Post, std::nullopt, std::nullopt, "POST", "0"},
      {HttpMethod::Post, "{}", "application/json", "POST", "2"},
      {HttpMethod::Put, std::nullopt, std::nullopt, "PUT", "0"},
      {HttpMethod::Put, "", "text/plain", "PUT", "0"},
      {HttpMethod::Delete, std::nullopt, std::nullopt, "DELETE", std::nullopt},
      {HttpMethod::Delete, "gone", std::nullopt, "DELETE", "4"},
      {HttpMethod::Get, std::nullopt, std::nullopt, "GET", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method_seen) + " " + c.body.value_or("(no body)"));
    HttpRequest request{.url = server.url("/echo"), .method = c.method};
    // The body is left unset when the case has none, since setting an empty one would test the
    // other situation.
    if (c.body)
      request.body = HttpBody::bytes(*c.body);
    if (c.content_type)
      request.headers.emplace_back("Content-Type", *c.content_type);
    const json echoed = json::parse(client.fetch(request).body);
    EXPECT_EQ(echoed["method"], c.method_seen);
    EXPECT_EQ(echoed["body"], c.body.value_or(""));
    EXPECT_EQ(testing::echoed_header(echoed, "content-length"), c.length_seen);
    EXPECT_EQ(testing::echoed_header(echoed, "content-type"), c.content_type);
    EXPECT_EQ(testing::echoed_header(echoed, "expect"), std::nullopt);
  }
}

TEST(HttpClient, GetCarriesABodyWhenGivenOne) {
  RawHttpCapture raw;
  HttpClient client;
  const HttpResponse r = client.fetch(
      {.url = raw.url("/query"), .method = HttpMethod::Get, .body = HttpBody::bytes("{\"q\":1}")});
  EXPECT_EQ(r.body, "ok");
  ASSERT_EQ(raw.requests().size(), 1u);
  const std::string bytes = raw.requests()[0];
  // Giving libcurl a body normally turns the request into a POST or PUT, so the method has to be
  // held at GET explicitly.
  EXPECT_TRUE(bytes.starts_with("GET /query HTTP/1.1\r\n")) << bytes;
  EXPECT_THAT(bytes, HasSubstr("\r\nContent-Length: 7\r\n"));
  // The 7 declared bytes follow the blank line directly and are the last thing sent, without any
  // chunk framing.
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n{\"q\":1}")) << bytes;
  EXPECT_THAT(bytes, ::testing::Not(HasSubstr("Content-Type")));
}

TEST(HttpClient, RequestBodyFailuresEndTheTransfer) {
  TestHttpServer server([](httplib::Server& s) { install_echo(s); });
  HttpClient client;

  // A body shorter than announced must not leave the server waiting for the rest.
  HttpBody short_body;
  short_body.length = 2000;
  short_body.read = [](uint64_t offset, char* out, size_t size) -> size_t {
    // Returning 0 means there is no more to read. The test comes first because the offsets are
    // unsigned: past 1000, the subtraction below would wrap to a huge number.
    if (offset >= 1000)
      return 0;
    const size_t n = std::min<size_t>(size, 1000 - offset);
    std::fill_n(out, n, 'x');
    return n;
  };
  const HttpError e = fetch_error(
      client, {.url = server.url("/echo"), .method = HttpMethod::Put, .body = short_body});
  EXPECT_EQ(e.stage, HttpError::Stage::Send);
  EXPECT_STREQ(e.what(), "the request body ended after 1000 of 2000 bytes");

  // The reader's own failure comes out as it was thrown.
  struct DiskError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  HttpBody failing;
  failing.length = 10;
  failing.read = [](uint64_t, char*, size_t) -> size_t { throw DiskError("read failed: EIO"); };
  EXPECT_THROW(
      client.fetch({.url = server.url("/echo"), .method = HttpMethod::Put, .body = failing}),
      DiskError);
}

TEST(HttpClient, CancelHookStopsTheTransferWhereverItIs) {
  auto written = std::make_shared<std::atomic<size_t>>(0);
  // The first promise tells the test that the silent request has reached the server; the second
  // lets its handler finish. Each can be set only once, so /silent must be requested just once.
  std::promise<void> asked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestHttpServer server([&](httplib::Server& s) {
    s.Get("/endless",
          [&](const httplib::Request&, httplib::Response& res) { serve_endless(res, written); });
    s.Get("/silent", [&, released](const httplib::Request&, httplib::Response& res) {
      asked.set_value();
      released.wait();
      res.set_content("late", "text/plain");
    });
    install_echo(s);
  });
  HttpClient client;

  // While the body comes in.
  std::atomic<bool> got_data{false};
  try {
    client.send({.url = server.url("/endless"), .cancelled = [&] { return got_data.load(); }}, {},
                [&](std::string_view) {
                  // Returns true to keep taking data, so that the cancel hook is what stops the
                  // transfer and not this callback.
                  got_data = true;
                  return true;
                });
    ADD_FAILURE() << "not cancelled";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.stage, HttpError::Stage::Cancelled);
    EXPECT_STREQ(e.what(), "the transfer was cancelled");
    // Data had already arrived, so the answer's head must be attached to the error.
    ASSERT_TRUE(e.head);
    EXPECT_EQ(e.head->status, 200);
  }
  EXPECT_LT(written->load(), size_t{256} << 20);

  // While the request body goes out: nothing more is read from it.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> handed_out{0};
  HttpBody body;
  body.length = uint64_t{1} << 30;
  body.read = [&](uint64_t offset, char* out, size_t size) {
    // From 1 MiB on, the reader itself raises the flag that the hook looks at, which puts the
    // cancellation in the middle of the 1 GiB upload.
    if (offset >= (1 << 20))
      stop = true;
    std::fill_n(out, size, 'x');
    handed_out = offset + size;
    return size;
  };
  const HttpError upload = fetch_error(client, {.url = server.url("/echo"),
                                                .method = HttpMethod::Put,
                                                .body = body,
                                                .cancelled = [&] { return stop.load(); }});
  EXPECT_EQ(upload.stage, HttpError::Stage::Cancelled);
  // Some reads may still follow the flag before the hook is asked again, so the bound is 64 MiB
  // rather than 1 MiB.
  EXPECT_LT(handed_out.load(), uint64_t{64} << 20);

  // While waiting for the answer.
  std::atomic<bool> give_up{false};
  // Waits until the handler is running, so the cancellation falls in the wait for an answer and
  // not in connecting or sending.
  std::thread canceller([&] {
    asked.get_future().wait();
    give_up = true;
  });
  const HttpError waiting = fetch_error(
      client, {.url = server.url("/silent"), .cancelled = [&] { return give_up.load(); }});
  canceller.join();
  // Released only after the client has given up, or the late answer could win. It still has to
  // happen, since the handler would otherwise stay blocked while the server shuts down.
  release.set_value();
  EXPECT_EQ(waiting.stage, HttpError::Stage::Cancelled);
  EXPECT_EQ(waiting.head, nullptr);
}

TEST(HttpClient, TotalTimeOutEndsAStalledExchange) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestHttpServer server([released](httplib::Server& s) {
    s.Get("/stalled", [released](const httplib::Request&, httplib::Response& res) {
      released.wait();
      res.set_content("late", "text/plain");
    });
  });
  HttpClientOptions options;
  // Far shorter than the handler's wait, which lasts until the client has failed. The outcome
  // therefore does not depend on how fast the machine is.
  options.total_timeout = std::chrono::milliseconds(200);
  HttpClient client(options);
  const HttpError e = fetch_error(client, {server.url("/stalled")});
  release.set_value();
  EXPECT_EQ(e.stage, HttpError::Stage::Send);
  EXPECT_THAT(e.what(), HasSubstr("Timeout was reached"));
}

// Signed URLs carry credentials in the query, so everything after the question mark is replaced.
// The mark alone decides: even an empty query gets the placeholder.
TEST(HttpClient, UrlsInMessagesLoseTheirQuery) {
  EXPECT_EQ(
      url_for_message("https://bucket.example/a/b.mov?X-Amz-Signature=abc&X-Amz-Credential=k"),
      "https://bucket.example/a/b.mov?<redacted>");
  EXPECT_EQ(url_for_message("https://bucket.example/a/b.mov"), "https://bucket.example/a/b.mov");
  EXPECT_EQ(url_for_message("https://bucket.example/a?"), "https://bucket.example/a?<redacted>");
}

TEST(SharedHttpClient, SequentialRequestsShareOneConnection) {
  ObjectStore store;
  store.put("clip", StoredObject{.bytes = pattern(100000)});
  TestHttpServer server([&](httplib::Server& s) { store.install(s); });
  for (uint64_t i = 0; i < 20; ++i) {
    // Twenty adjacent ranges of 1000 bytes; for i = 3 it is 3000 to 3999. Comparing with the
    // pattern at the same offset would reveal an answer left over from an earlier request on the
    // reused connection.
    const HttpResponse r = shared_http_client::CLIENT->fetch(
        {server.url("/objects/clip"), std::pair{i * 1000, i * 1000 + 999}});
    ASSERT_EQ(r.head.status, 206);
    EXPECT_TRUE(r.body == pattern(1000, i * 1000));
  }
  EXPECT_EQ(server.requests().size(), 20u);
  EXPECT_EQ(server.accepted_connections(), 1u);
}

TEST(SharedHttpClient, ThreadsShareItAndKeepAtMostEightIdleConnectionsPerOrigin) {
  constexpr int kThreads = 12;
  // Guards arrived and round_size, which the handlers and the test both use.
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  int round_size = kThreads;
  // Every request of a round waits for the others, so each round holds 12 connections at once.
  TestHttpServer server([&](httplib::Server& s) {
    s.Get("/together", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      // With too few requests the wait ends after 30 seconds and answers "alone", so the test
      // fails on the body instead of hanging.
      const bool all =
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= round_size; });
      res.set_content(all ? "together" : "alone", "text/plain");
    });
  });

  std::vector<HttpClient*> clients(kThreads);
  const auto round = [&] {
    std::vector<std::string> bodies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread writes only its own elements, so the vectors need no lock; they are read
        // after the threads have been joined.
        clients[t] = &*shared_http_client::CLIENT;
        bodies[t] = clients[t]->fetch({server.url("/together")}).body;
      });
    }
    for (auto& t : threads)
      t.join();
    for (const auto& body : bodies)
      EXPECT_EQ(body, "together");
  };

  round();
  EXPECT_EQ(server.accepted_connections(), size_t{kThreads});
  for (HttpClient* c : clients)
    EXPECT_EQ(c, &*shared_http_client::CLIENT);

  {
    std::lock_guard lock(mutex);
    // The arrival count is not reset, so the second round is complete at 24. The change has to
    // wait until the first round is over, or its handlers would wait for requests that have not
    // been started.
    round_size = 2 * kThreads;
  }
  round();
  // Eight connections waited for the second round; four more had to be made.
  EXPECT_EQ(server.accepted_connections(), size_t{kThreads} + kThreads - 8);
}

TEST(HttpClient, HttpsPeersAreVerifiedAndHttpsOnlyMeansEveryHop) {
  const TestCertificates tls;
  TestHttpServer plain([](httplib::Server& s) { install_echo(s); });
  TestHttpServer secure(tls, [&](httplib::Server& s) {
    install_echo(s);
    s.Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain.url("/echo"));
    });
    s.Get("/to-https",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
  });
  // Without TLS on this server the checks below would prove nothing, so the test stops here.
  ASSERT_TRUE(secure.url("/").starts_with("https://"));

  // The stand-in's certificate is trusted only through the authority's file.
  HttpClient system_trust;
  EXPECT_EQ(fetch_error(system_trust, {secure.url("/echo"), std::nullopt, {}}).stage,
            HttpError::Stage::Send);
  HttpClientOptions options;
  options.ca_file = tls.authority_file();
  HttpClient trusting(options);
  EXPECT_EQ(trusting.fetch({secure.url("/echo"), std::nullopt, {}}).head.status, 200);
  // Giving an authority file does not by itself rule out plain http.
  EXPECT_EQ(trusting.fetch({plain.url("/echo"), std::nullopt, {}}).head.status, 200);

  // The authority file stays set in these options, so the refusals below come from the https rule
  // and not from a certificate.
  options.https_only = true;
  HttpClient https_only(options);
  EXPECT_EQ(https_only.fetch({secure.url("/to-https"), std::nullopt, {}}).head.status, 200);
  const HttpError direct = fetch_error(https_only, {plain.url("/echo?k=1"), std::nullopt, {}});
  EXPECT_EQ(direct.stage, HttpError::Stage::Send);
  EXPECT_EQ(std::string(direct.what()),
            "refused " + plain.url("/echo") + "?<redacted>: only https is allowed");
  // The first hop is https and allowed; the rule has to be applied again to the redirect's target.
  // This message gives the target's origin without its path.
  const HttpError redirected = fetch_error(https_only, {secure.url("/to-http"), std::nullopt, {}});
  EXPECT_EQ(redirected.stage, HttpError::Stage::Send);
  EXPECT_EQ(std::string(redirected.what()),
            "refused a redirect to http://127.0.0.1:" + std::to_string(plain.port()) +
                ": only https is allowed");
  // Neither reached the plain server: only the trusting client's request did.
  EXPECT_EQ(plain.requests().size(), 1u);
}

}  // namespace
}  // namespace velkora
