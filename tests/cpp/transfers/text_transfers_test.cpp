// http_get_string and http_put_string, driven through the headless harness against stand-ins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_text.h"
#include "support/run_harness.h"
#include "support/test_http_server.h"

namespace velkora {
namespace {

using testing::ObjectStore;
using testing::ScriptedAnswer;
using ::testing::StartsWith;
using testing::StoredObject;
using testing::TestHttpServer;

// The harness's last line: {"ok": …} or {"error": "…"}.
json invoke(const std::string& command, const json& args) {
  // Arguments go over as text and the answer is compared as JSON values, so key order plays no
  // part in these tests.
  return testing::invoke_harness(command, to_json_text(args)).answer();
}

// Holds quotes and a line break, and serves both as the body sent and as the end of the expected
// error, so the text has to come through unchanged.
const char kExpiredXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
    "<Message>Request has expired</Message></Error>";

// A body announced at 1000 bytes that stops after 10.
void serve_broken_body(httplib::Response& res, int status) {
  res.status = status;
  // Nine bytes go out, then `false` makes httplib give up the response, and the client sees the
  // connection end well short of the announced length.
  res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
    sink.write("{\"saved\":", 9);
    return false;
  });
}

void install_document_routes(httplib::Server& s) {
  s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/json");
  });
  s.Get("/no-content", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.Get("/expired", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(kExpiredXml, "application/xml");
  });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such playlist", "text/plain");
  });
  // The target is a bare path, so the client has to resolve it against the address it asked.
  s.Get("/moved",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/doc", 302); });
  s.Get("/doc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"saved\":true}", "application/json");
  });
  s.Get("/truncated",
        [](const httplib::Request&, httplib::Response& res) { serve_broken_body(res, 200); });
  s.Get("/failed-truncated",
        [](const httplib::Request&, httplib::Response& res) { serve_broken_body(res, 500); });
  s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    // The label says ISO-8859-1, where 0x80 is a control character, but the test expects the euro
    // sign: the label is read as windows-1252, as browsers do.
    res.set_content("caf\xE9 \x80 na\xEFve", "text/plain; charset=ISO-8859-1");
  });
  s.Get("/cp1252", [](const httplib::Request&, httplib::Response& res) {
    // No blank after the semicolon and quotes around the name, both of which the charset lookup
    // must cope with. Bytes 0x93 and 0x94 are the curly quotes of windows-1252.
    res.set_content("\x93quoted\x94", "application/json;charset=\"windows-1252\"");
  });
  s.Get("/bad-utf8", [](const httplib::Request&, httplib::Response& res) {
    // 0xC3 opens a two-byte sequence, but `(` cannot continue it, so 0xC3 alone becomes U+FFFD and
    // the bracket stays. 0xFF is not valid anywhere in UTF-8 and is replaced too.
    res.set_content("ok \xC3( \xFF end", "application/json");
  });
  testing::install_redirect_chain(s);
  s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    // The client must refuse to leave HTTP here; following this would answer with the content of a
    // local file.
    res.set_redirect("file:///etc/passwd");
  });
  s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/playlist.json");
  });
}

TEST(HttpGetString, AnswersTheBodyOrTheFailureText) {
  TestHttpServer server(install_document_routes);
  struct Case {
    std::string url;
    // Decides which check runs: when it is set, `error` and `prefix` are not looked at.
    std::optional<std::string> text;  // the answer
    std::string error;                // else the failure text (its beginning when `prefix`)
    bool prefix = false;
  };
  // The limit is ten redirects: `/hop/10` still lands, `/hop/11` fails. A body that breaks off is
  // an error of its own after a 200, but after a 500 the status is reported and nothing of the
  // partial body is quoted. `prefix` marks the cases whose ending is left open.
  const Case cases[] = {
      {server.url("/empty"), ""},
      {server.url("/no-content"), ""},
      {server.url("/expired"), std::nullopt, std::string("GET HTTP 403 Forbidden: ") + kExpiredXml},
      {server.url("/missing"), std::nullopt, "GET HTTP 404 Not Found: no such playlist"},
      {server.url("/moved"), "{\"saved\":true}"},
      {server.url("/hop/10"), "landed"},
      {server.url("/latin1"), "caf\u00E9 \u20AC na\u00EFve"},
      {server.url("/cp1252"), "\u201Cquoted\u201D"},
      {server.url("/bad-utf8"), "ok \uFFFD( \uFFFD end"},
      // A document that arrives in part is not the document.
      {server.url("/truncated"), std::nullopt, "GET request failed: Transferred a partial file",
       true},
      {server.url("/failed-truncated"), std::nullopt, "GET HTTP 500 Internal Server Error: "},
      {server.url("/hop/11"), std::nullopt,
       "GET request failed: Number of redirects hit maximum amount: Maximum (10) redirects "
       "followed"},
      {server.url("/to-file"), std::nullopt, "GET request failed: Unsupported protocol", true},
      {server.url("/to-ftp"), std::nullopt, "GET request failed: Unsupported protocol", true},
      {"file:///etc/passwd", std::nullopt, "GET request failed: Unsupported protocol", true},
      {"not a url", std::nullopt, "GET request failed: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const json answer = invoke("http_get_string", {{"url", c.url}});
    if (c.text) {
      EXPECT_EQ(answer, json({{"ok", *c.text}}));
    } else if (c.prefix) {
      // With the empty default, an unexpected "ok" answer shows up as a failed match instead of an
      // exception from a missing key.
      EXPECT_THAT(answer.value("error", ""), StartsWith(c.error));
    } else {
      EXPECT_EQ(answer, json({{"error", c.error}}));
    }
  }
  // Nothing but GETs without bodies, and never a User-Agent.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.user_agent, std::nullopt);
    // The log also holds the requests made while following redirects, so the hops are held to the
    // same rules.
    EXPECT_EQ(r.header("Accept"), "*/*");
  }
}

TEST(HttpPutString, WritesTheBodyWithItsContentType) {
  ObjectStore store;
  TestHttpServer server([&](httplib::Server& s) {
    store.install(s);
    // Status 307 obliges the client to repeat the same method and body; after a 302, many clients
    // would change some methods to GET.
    s.Put("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/objects/moved-here", 307);
    });
    s.Put("/answers-at-length",
          [](const httplib::Request&, httplib::Response& res) { serve_broken_body(res, 200); });
    s.Put("/refuses-at-length",
          [](const httplib::Request&, httplib::Response& res) { serve_broken_body(res, 500); });
  });
  store.script("refused", {ScriptedAnswer{403, kExpiredXml, "application/xml"}});
  // An answer without a body: the expected error text then ends right after the colon and the
  // blank.
  store.script("unavailable", {ScriptedAnswer{.status = 503}});

  struct Case {
    std::string key;
    json args;  // without "url"
    json answer;
    // Left empty for refused writes, where the store is not looked at.
    std::optional<std::string> stored_type;  // and the stored body is args["body"]
  };
  // A null content type and a missing one both become `application/octet-stream`, and an empty
  // body still carries its type. Success has no value of its own, so "ok" is null.
  const Case cases[] = {
      {"playlist",
       {{"contentType", "application/json"}, {"body", "{\"clips\":[1,2]}"}},
       {{"ok", nullptr}},
       "application/json"},
      {"null-type",
       {{"contentType", nullptr}, {"body", "x"}},
       {{"ok", nullptr}},
       "application/octet-stream"},
      {"no-type", {{"body", "y"}}, {{"ok", nullptr}}, "application/octet-stream"},
      {"empty",
       {{"contentType", "application/json"}, {"body", ""}},
       {{"ok", nullptr}},
       "application/json"},
      {"unicode",
       {{"contentType", "text/plain; charset=utf-8"}, {"body", "Sc\u00E8ne 1 \u2014 A"}},
       {{"ok", nullptr}},
       "text/plain; charset=utf-8"},
      {"refused",
       {{"contentType", "application/json"}, {"body", "{}"}},
       {{"error", std::string("PUT HTTP 403 Forbidden: ") + kExpiredXml}},
       std::nullopt},
      {"unavailable",
       {{"body", "{}"}},
       {{"error", "PUT HTTP 503 Service Unavailable: "}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A copy, because the cases are const and the URL is known only once the server has its port.
    json args = c.args;
    args["url"] = server.url("/objects/" + c.key);
    EXPECT_EQ(invoke("http_put_string", args), c.answer);
    if (c.stored_type) {
      const auto stored = store.get(c.key);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->bytes, c.args["body"].get<std::string>());
      EXPECT_EQ(stored->content_type, *c.stored_type);
      // The cases run one after another, so the last request recorded is the PUT just made.
      const auto sent = server.requests().back();
      // The length counts bytes, not characters: the "unicode" body has 11 characters but 14
      // bytes, as its accented letter takes two and its dash three.
      EXPECT_EQ(sent.header("Content-Length"), std::to_string(stored->bytes.size()));
      // With `Expect: 100-continue` a client holds the body back until the server answers, which
      // costs an extra wait.
      EXPECT_EQ(sent.header("Expect"), std::nullopt);
    }
  }

  // A redirect is followed with the body; the final status decides.
  EXPECT_EQ(invoke("http_put_string", {{"url", server.url("/moved")},
                                       {"contentType", "application/json"},
                                       {"body", "{\"v\":2}"}}),
            json({{"ok", nullptr}}));
  // Fatal, as the next line reads through the result.
  ASSERT_TRUE(store.get("moved-here"));
  EXPECT_EQ(store.get("moved-here")->bytes, "{\"v\":2}");

  // A success's body is left unread: this one breaks off, and the PUT still succeeded.
  EXPECT_EQ(invoke("http_put_string", {{"url", server.url("/answers-at-length")}, {"body", "z"}}),
            json({{"ok", nullptr}}));
  // A refusal whose body breaks off quotes no body.
  EXPECT_EQ(invoke("http_put_string", {{"url", server.url("/refuses-at-length")}, {"body", "z"}}),
            json({{"error", "PUT HTTP 500 Internal Server Error: "}}));
}

TEST(HttpPutString, ContentTypeWithALineBreakSendsNothing) {
  TestHttpServer server([](httplib::Server& s) { testing::install_echo(s); });
  // The first value would add a header line of its own if it were sent as it stands. The other two
  // show that a single line feed or carriage return at the end is refused as well and not trimmed.
  for (const char* type :
       {"application/json\r\nX-Amz-Acl: public-read", "text/plain\n", "application/json\r"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(invoke("http_put_string",
                     {{"url", server.url("/echo")}, {"contentType", type}, {"body", "{}"}}),
              json({{"error",
                     "PUT request failed: invalid HTTP header value for Content-Type: control "
                     "characters are not allowed"}}));
  }
  // Counts connections rather than requests: the value is refused before the client even connects.
  EXPECT_EQ(server.accepted_connections(), 0u);
}

}  // namespace
}  // namespace velkora
