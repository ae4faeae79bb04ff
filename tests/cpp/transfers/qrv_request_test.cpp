// qrv_request, driven through the headless harness against stand-ins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_text.h"
#include "support/run_harness.h"
#include "support/test_http_server.h"

namespace velkora {
namespace {

using ::testing::HasSubstr;
using testing::RawHttpCapture;
using ::testing::StartsWith;
using testing::TestHttpServer;

// Checks what the `qrv_request` command puts on the wire and what it answers, on success and on
// failure. A test builds the JSON arguments, passes them through the harness, and compares either
// the command's answer or the request as an echo route saw it. The fixture runs two local servers:
// one plays the API being called, the other stands for a foreign origin that the key must not
// reach. Where a request has to be held back, the test checks both the failure text and a server's
// connection count.
constexpr char kKey[] = "qrv_live_7Hc2kQ";

// The value goes under an `args` key whatever its shape, so a test can pass an object, an array or
// a bare string and see how the command decodes it.
testing::HarnessRun run(const json& args) {
  return testing::invoke_harness("qrv_request", to_json_text(json{{"args", args}}));
}

// Leaves out `body` and `contentType`, which the command accepts as absent; tests that need them
// add them to the result.
json request_args(const std::string& method, const std::string& base, const std::string& path) {
  return {{"method", method}, {"baseUrl", base}, {"apiKey", kKey}, {"path", path}};
}

// Member order matters: `elsewhere_` is built before `server_` and outlives it, because the
// redirect route of `server_` reads its URL when a request arrives. `base_` comes last since it is
// taken from `server_`.
class QrvRequest : public ::testing::Test {
 protected:
  QrvRequest()
      : elsewhere_([](httplib::Server& s) { testing::install_echo(s); }),
        server_([this](httplib::Server& s) {
          testing::install_echo(s);
          s.Get("/v1/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "application/json");
          });
          s.Get("/v1/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"error\":\"not found\"}", "application/json");
          });
          // The body holds the lone byte E9, which is é in ISO-8859-1 but malformed as UTF-8. The
          // expected failure text has U+00E9, so the command must decode by the declared charset
          // before it quotes the body.
          s.Delete("/v1/locked", [](const httplib::Request&, httplib::Response& res) {
            res.status = 423;
            res.set_content("locked by r\xE9gie", "text/plain; charset=iso-8859-1");
          });
          // Both servers are local, but a different port already makes a different origin, which
          // is enough to trigger the refusal.
          s.Get("/v1/away", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(elsewhere_.url("/echo"));
          });
        }),
        base_(server_.url("")) {}

  // The echo stand-in's description of the request that reached it.
  json echoed(const json& args) {
    const json answer = run(args).answer();
    if (!answer.contains("ok")) {
      // Recorded with ADD_FAILURE because the fatal ASSERT macros work only in functions that
      // return void.
      ADD_FAILURE() << answer.dump();
      return json::object();
    }
    // `ok` carries the response body as a string, and the echo route's body is itself JSON, hence
    // the second parse.
    return json::parse(answer["ok"].get<std::string>());
  }

  TestHttpServer elsewhere_;
  TestHttpServer server_;
  std::string base_;
};

TEST_F(QrvRequest, SendsWhatThePageNamed) {
  struct Case {
    const char* name;
    json args;
    const char* method;
    const char* target;
    // No value means the header must be absent, which is not the same as present with an empty
    // value.
    std::optional<std::string> content_type;
    std::optional<std::string> length;
    std::string body;
  };
  // Without a body the content type is dropped: the expected POST has no Content-Type, but still a
  // Content-Length of 0.
  json typed_without_body = request_args("POST", base_, "/echo");
  typed_without_body["contentType"] = "text/csv";
  // An empty string counts as a body, unlike a missing one: Content-Length is 0 in both cases, but
  // here the default application/json is sent.
  json empty_body = request_args("post", base_, "/echo");
  empty_body["body"] = "";
  json typed_body = request_args("Put", base_, "/echo");
  typed_body["body"] = "a,b\n1,2\n";
  typed_body["contentType"] = "text/csv";
  // Explicit nulls must act like absent fields, so this GET carries neither Content-Type nor
  // Content-Length.
  json nulls = request_args("GET", base_, "/echo");
  nulls["body"] = nullptr;
  nulls["contentType"] = nullptr;
  // The joining rule shows in two rows: trailing slashes of the base are dropped, so `//` plus
  // `/echo?x=1` gives `/echo?x=1`, yet no slash is inserted, so `/ec` plus `ho` gives `/echo`. The
  // array form lists the fields by position: method, base URL, key, path, body, content type.
  const Case cases[] = {
      {"lower-case delete", request_args("delete", base_, "/echo"), "DELETE", "/echo", std::nullopt,
       std::nullopt, ""},
      {"two trailing slashes", request_args("get", base_ + "//", "/echo?x=1"), "GET", "/echo?x=1",
       std::nullopt, std::nullopt, ""},
      {"path glued on", request_args("GET", base_ + "/ec", "ho"), "GET", "/echo", std::nullopt,
       std::nullopt, ""},
      {"content type without a body", typed_without_body, "POST", "/echo", std::nullopt, "0", ""},
      {"empty body", empty_body, "POST", "/echo", "application/json", "0", ""},
      {"typed body", typed_body, "PUT", "/echo", "text/csv", "8", "a,b\n1,2\n"},
      {"nulls", nulls, "GET", "/echo", std::nullopt, std::nullopt, ""},
      {"array form", json::array({"POST", base_ + "/", kKey, "/echo", "{\"id\":7}", nullptr}),
       "POST", "/echo", "application/json", "8", "{\"id\":7}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json e = echoed(c.args);
    EXPECT_EQ(e["method"], c.method);
    EXPECT_EQ(e["target"], c.target);
    EXPECT_EQ(e["body"], c.body);
    EXPECT_EQ(testing::echoed_header(e, "authorization"), kKey);  // no scheme word added
    EXPECT_EQ(testing::echoed_header(e, "content-type"), c.content_type);
    EXPECT_EQ(testing::echoed_header(e, "content-length"), c.length);
    EXPECT_EQ(testing::echoed_header(e, "user-agent"), std::nullopt);
    EXPECT_EQ(testing::echoed_header(e, "accept"), "*/*");
  }
}

// Reads the raw bytes of the request, so the place of the body after the header block is checked
// too. The closing comparison also rules out chunked coding, which would put a size line before
// the body and an end marker after it.
TEST_F(QrvRequest, GetCarriesTheBodyItWasGiven) {
  RawHttpCapture raw;
  json args = request_args("get", raw.url("/api"), "/search");
  args["body"] = "{\"q\":\"take 3\"}";
  EXPECT_EQ(run(args).answer(), json({{"ok", "ok"}}));
  // Fatal, because the next line indexes the first request.
  ASSERT_EQ(raw.requests().size(), 1u);
  const std::string bytes = raw.requests()[0];
  EXPECT_THAT(bytes, StartsWith("GET /api/search HTTP/1.1\r\n"));
  EXPECT_THAT(bytes, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n{\"q\":\"take 3\"}")) << bytes;
}

TEST_F(QrvRequest, AnswersAndFailureTexts) {
  std::string gone_base;
  {
    TestHttpServer gone([](httplib::Server&) {});
    // Only the URL outlives the block. With its server gone, the address should have no listener,
    // which yields the connection failure expected below.
    gone_base = gone.url("");
  }
  // Sent as it stands, this key would end the Authorization line and start a header of its own,
  // `X-Admin: 1`.
  json bad_key = request_args("GET", base_, "/echo");
  bad_key["apiKey"] = std::string(kKey) + "\r\nX-Admin: 1";
  struct Case {
    const char* name;
    json args;
    json answer;
    bool prefix = false;  // the failure text begins with answer["error"]
  };
  // The texts quote the method in two ways: a refused request keeps the caller's spelling (`get`,
  // `Delete`), while an unsupported method appears upper-cased (`PATCH`). Upper-casing follows
  // Unicode and may lengthen the word, as ß becomes SS.
  const Case cases[] = {
      {"empty success", request_args("GET", base_, "/v1/empty"), {{"ok", ""}}},
      {"not found",
       request_args("get", base_, "/v1/missing"),
       {{"error", "QRV get /v1/missing failed: 404 Not Found \u2014 {\"error\":\"not found\"}"}}},
      {"decoded refusal",
       request_args("Delete", base_ + "/", "/v1/locked"),
       {{"error", "QRV Delete /v1/locked failed: 423 Locked \u2014 locked by r\u00E9gie"}}},
      {"unsupported",
       request_args("Patch", base_, "/echo"),
       {{"error", "Unsupported method: PATCH"}}},
      {"unsupported, upper-cased by Unicode",
       request_args("stra\u00DFe", base_, "/echo"),
       {{"error", "Unsupported method: STRASSE"}}},
      {"no connection",
       request_args("GET", gone_base, "/v1/empty"),
       {{"error", "Couldn't connect to server"}},
       true},
      {"credentials stay home",
       request_args("GET", base_, "/v1/away"),
       {{"error", "refused a redirect to another origin (" + elsewhere_.url("") +
                      "): the request carries credentials"}}},
      {"key with a line break",
       bad_key,
       {{"error",
         "invalid HTTP header value for Authorization: control characters are not "
         "allowed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::HarnessRun r = run(c.args);
    if (c.prefix) {
      EXPECT_THAT(r.answer().value("error", ""), StartsWith(c.answer["error"].get<std::string>()));
    } else {
      EXPECT_EQ(r.answer(), c.answer);
    }
    // The key is neither logged nor quoted.
    EXPECT_EQ(r.stderr_text.find(kKey), std::string::npos);
    // The malformed key begins with `kKey`, so the same search covers that case as well.
    EXPECT_EQ(r.raw_lines.back().find(kKey), std::string::npos);
  }
  // Neither the unsupported methods nor the bad key reached a server; the redirect stopped.
  for (const auto& sent : server_.requests())
    EXPECT_NE(sent.method, "PATCH");
  // Counts connections rather than requests, so even opening one to the redirect's target would
  // fail the test.
  EXPECT_EQ(elsewhere_.accepted_connections(), 0u);
}

// The path is glued on unchanged, so it could name another user, host or port: the key goes
// nowhere but to the base URL's scheme, host and port.
TEST_F(QrvRequest, PathsThatLeaveTheBaseOriginSendNothing) {
  const std::string port = std::to_string(elsewhere_.port());
  const std::pair<std::string, std::string> cases[] = {
      {base_, "@127.0.0.1:" + port + "/echo"},     // the base's host and port become a user name
      {"http://127.0.0", ".1:" + port + "/echo"},  // the host grows
      {"http://127.0.0.1", ":" + port + "/echo"},  // a port appears
  };
  for (const auto& [base, path] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(
        run(request_args("GET", base, path)).answer(),
        json({{"error", "QRV GET " + path + " refused: the URL leaves the base URL's origin"}}));
  }
  EXPECT_EQ(elsewhere_.accepted_connections(), 0u);
  // An @ in the query is no user name: such a path stays home.
  EXPECT_EQ(echoed(request_args("GET", base_ + "/", "/echo?to=@elsewhere"))["target"],
            "/echo?to=@elsewhere");
}

// These failures come from decoding the arguments. A number is not turned into text for `path`,
// and the array form needs its six elements even when the last ones would be null.
TEST_F(QrvRequest, MissingOrMistypedArgumentsFailBeforeAnythingIsSent) {
  json no_key = request_args("GET", base_, "/echo");
  no_key.erase("apiKey");
  json numeric_path = request_args("GET", base_, "/echo");
  numeric_path["path"] = 7;
  const std::pair<json, std::string> cases[] = {
      {no_key, "invalid args `args` for command `qrv_request`: missing field `apiKey`"},
      {numeric_path,
       "invalid args `args` for command `qrv_request`: invalid type: integer `7`, expected a "
       "string"},
      {json::array({"GET", base_, kKey, "/echo"}),
       "invalid args `args` for command `qrv_request`: invalid length 4, expected struct "
       "QrvRequestArgs with 6 elements"},
      {"GET " + base_,
       "invalid args `args` for command `qrv_request`: invalid type: string \"GET " + base_ +
           "\", expected struct QrvRequestArgs"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(run(args).answer(), json({{"error", text}}));
  }
  EXPECT_EQ(server_.accepted_connections(), 0u);
}

}  // namespace
}  // namespace velkora
