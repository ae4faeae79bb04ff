// The Flow Capture login, its command, the token-carrying JSON call and the reply lookup,
// against the stand-in service and plain local routes.

#include "flow_capture/flow_capture_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/flow_capture_stand_in.h"
#include "support/test_http_server.h"

namespace velkora {
namespace {

using testing::DirApp;
using testing::FlowCaptureStandIn;
using ::testing::IsEmpty;
using testing::ScriptedAnswer;
using ::testing::StartsWith;
using testing::TestHttpServer;

// The command takes its request as JSON text inside a string argument, so the record is serialized
// here.
std::string auth_request(const std::string& base, const FlowCaptureStandIn& fc) {
  return to_json_text(
      json{{"baseUrl", base}, {"apiId", fc.account().api_id}, {"apiKey", fc.account().api_key}});
}

// Runs the login through the command dispatcher, as the page would. The app's data folder is a
// path that does not exist, so a login that came to depend on files there would show.
Answer authenticate(const std::string& request) {
  DirApp app("/nonexistent");
  return testing::call_command(app, "flow_capture_authenticate", json{{"request", request}});
}

TEST(FlowCaptureLogin, PostsTheSortedEnvelopeWithoutATokenAndAnswersTheToken) {
  FlowCaptureStandIn fc;
  // The routes refer to fc, so it is declared before the server and destroyed after it.
  TestHttpServer server([&](httplib::Server& s) { fc.install(s, "/api/v2/"); });

  // Every trailing "/" of the base goes; the API id and key go as given.
  const Answer answer = authenticate(auth_request(server.url("/api/v2///"), fc));
  // Stops on a failure and prints its text, which says more than the comparisons that would
  // follow.
  ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.text;
  // The answer is JSON text, so the token arrives inside quotes.
  EXPECT_EQ(answer.text, "\"" + fc.account().token + "\"");
  EXPECT_THAT(fc.faults(), IsEmpty());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v2/authenticate/api");
  // The body is compared as text: keys are sorted at both levels ("data" before "endpoint",
  // "api_id" before "api_key") and there is no spacing.
  EXPECT_EQ(requests[0].body,
            R"({"data":{"api_id":"editor@example.test","api_key":"fck_live_3b9d2a"},)"
            R"("endpoint":"/authenticate/api"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // No token exists before the login, so the header must be absent, not empty.
  EXPECT_FALSE(requests[0].header("X-Token"));

  // The record may also come as an array of its values.
  const Answer positional = authenticate(to_json_text(
      json::array({server.url("/api/v2"), fc.account().api_id, fc.account().api_key})));
  EXPECT_EQ(positional.text, answer.text);
}

// A token must be present under "data", though it may be empty. "authenticated" may be missing,
// null or a boolean, and false rejects the login even when a token comes with it. "expires" may be
// missing, null or a whole number from zero up. Failure texts quote the reply with a long token
// cut to six characters: "fct_8c1f04e7b2a94d6e" shows as "fct_8c…".
TEST(FlowCaptureLogin, ReadsTheReplyStrictlyAndNeverQuotesAWholeToken) {
  struct Case {
    const char* name;
    ScriptedAnswer reply;
    std::string result;  // the token (as a JSON text) or the failure text
  };
  // What follows this prefix names the first problem and then the raw reply, masked in the same
  // way as in a rejection.
  const std::string parse_failure = "Flow Capture auth body didn't parse: ";
  const Case cases[] = {
      {"token only", {200, R"({"data":{"token":"tok-only"}})"}, R"("tok-only")"},
      {"authenticated with expiry",
       {200, R"({"data":{"authenticated":true,"expires":1893456000,"token":"t-1"},"ok":1})"},
       R"("t-1")"},
      {"authenticated and expires null",
       {200, R"({"data":{"authenticated":null,"expires":null,"token":"t-2"}})"},
       R"("t-2")"},
      {"empty token", {200, R"({"data":{"token":""}})"}, R"("")"},
      {"rejected with a token",
       {200, R"({"data":{"authenticated":false,"token":"fct_8c1f04e7b2a94d6e"}})"},
       R"(Flow Capture auth rejected: {"data":{"authenticated":false,"token":"fct_8c…"}})"},
      // The mask reads the text as written: spacing kept, escapes counted as one character,
      // a short token and a "token" inside another string left as they are.
      {"rejected, spaced and escaped",
       {200, "{ \"data\" : { \"authenticated\" : false , \"token\" :\n \"ab\\\"cdefgh\" } }"},
       "Flow Capture auth rejected: { \"data\" : { \"authenticated\" : false , \"token\" :\n "
       "\"ab\\\"cde…\" } }"},
      {"rejected, short token and a quoted name",
       {200,
        R"({"data":{"authenticated":false,"note":"\"token\":\"keep-this-text\"","token":"abc"}})"},
       R"(Flow Capture auth rejected: {"data":{"authenticated":false,"note":"\"token\":\"keep-this-text\"","token":"abc"}})"},
      {"expires a text",
       {200, R"({"data":{"expires":"x","token":"t-3"}})"},
       parse_failure +
           R"(invalid type: string "x", expected u64. Raw: {"data":{"expires":"x","token":"t-3"}})"},
      {"expires negative",
       {200, R"({"data":{"expires":-1,"token":"t-4"}})"},
       parse_failure +
           R"(invalid value: integer `-1`, expected u64. Raw: {"data":{"expires":-1,"token":"t-4"}})"},
      {"expires a fraction",
       {200, R"({"data":{"expires":1.5,"token":"t-5"}})"},
       parse_failure +
           R"(invalid type: floating point `1.5`, expected u64. Raw: {"data":{"expires":1.5,"token":"t-5"}})"},
      {"token at the top level",
       {200, R"({"authenticated":true,"token":"fct_toplevel_0042"})"},
       parse_failure + R"(missing field `data`. Raw: {"authenticated":true,"token":"fct_to…"})"},
      {"no token",
       {200, R"({"data":{"authenticated":true}})"},
       parse_failure + R"(missing field `token`. Raw: {"data":{"authenticated":true}})"},
      {"authenticated a text",
       {200, R"({"data":{"authenticated":"yes","token":"t-6"}})"},
       parse_failure +
           R"(invalid type: string "yes", expected a boolean. Raw: {"data":{"authenticated":"yes","token":"t-6"}})"},
      {"refused",
       {401, R"({"error":"bad key","token":"leaked-token-value"})", "application/json"},
       R"(Flow Capture auth returned 401 Unauthorized: {"error":"bad key","token":"leaked…"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowCaptureStandIn fc;
    TestHttpServer server([&](httplib::Server& s) { fc.install(s); });
    fc.script("/authenticate/api", {c.reply});
    const Answer answer = authenticate(auth_request(server.url(""), fc));
    EXPECT_EQ(answer.text, c.result);
    // Successful answers are JSON strings and begin with a quote, even the empty token; the
    // failure texts here begin with a letter. The first character of the expected text thus gives
    // the expected kind.
    EXPECT_EQ(answer.kind, c.result.starts_with('"') ? Answer::Kind::Json : Answer::Kind::Failure);
  }
}

// The failures differ by stage, and the prefix tells them apart: the request could not be parsed,
// the call could not be made, or the reply's body could not be read.
TEST(FlowCaptureLogin, FailsBeforeOrWithoutAReply) {
  // The request lacks its key, so parsing fails before the address is used.
  EXPECT_EQ(authenticate(R"({"baseUrl":"http://127.0.0.1:1","apiId":"a"})").text,
            "Failed to parse Flow Capture auth request: missing field `apiKey`");
  EXPECT_EQ(authenticate("not json").kind, Answer::Kind::Failure);
  EXPECT_THAT(authenticate("not json").text,
              StartsWith("Failed to parse Flow Capture auth request: "));
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once and no timeout is waited for.
  EXPECT_THAT(authenticate(R"({"baseUrl":"http://127.0.0.1:1","apiId":"a","apiKey":"k"})").text,
              StartsWith("Flow Capture auth request failed: Couldn't connect to server"));

  // The API key in the body stays with the service's origin, also when it redirects.
  TestHttpServer elsewhere([](httplib::Server& s) { testing::install_echo(s); });
  TestHttpServer service([&](httplib::Server& s) {
    s.Post("/authenticate/api", [&](const httplib::Request&, httplib::Response& res) {
      // 307 keeps the method and the body, so following it would post the API key to the other
      // server.
      res.set_redirect(elsewhere.url("/echo"), 307);
    });
  });
  const Answer moved =
      authenticate(R"({"baseUrl":")" + service.url("") + R"(","apiId":"a","apiKey":"sk-secret"})");
  EXPECT_THAT(moved.text, StartsWith("Flow Capture auth request failed: refused a redirect to "
                                     "another origin"));
  // The error text alone would not prove the point: the other server must not have been contacted.
  EXPECT_TRUE(elsewhere.requests().empty());

  // A reply whose body breaks off.
  TestHttpServer broken([](httplib::Server& s) {
    s.Post("/authenticate/api", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100 bytes but writes 8 at offset 0. The next call has a different offset,
      // returns false and breaks off the reply with 92 bytes missing.
      res.set_content_provider(100, "application/json",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 return offset == 0 && sink.write("{\"data\":", 8);
                               });
    });
  });
  EXPECT_THAT(
      authenticate(R"({"baseUrl":")" + broken.url("") + R"(","apiId":"a","apiKey":"k"})").text,
      StartsWith("Failed to read Flow Capture auth body: "));
}

// Slashes at the end of the base and the start of the path collapse into one: "/api///" and
// "//upload/asset/part" give "/api/upload/asset/part". The "endpoint" member of the body keeps the
// path as the caller wrote it, extra slashes included.
TEST(FlowCaptureJsonCall, JoinsTheUrlAndWrapsThePayloadWithTheToken) {
  TestHttpServer server([](httplib::Server& s) {
    // This route answers with a JSON description of the request it received, so the call's return
    // value shows what was sent.
    testing::install_echo(s, "/api/upload/asset/part");
    s.Post("/api/fails", [](const httplib::Request&, httplib::Response& res) {
      // The error body is sent in Latin-1, where 0xE9 is é. The message below shows é, so error
      // bodies are decoded by their charset.
      res.status = 500;
      res.set_content("boom \xE9", "text/plain; charset=iso-8859-1");
    });
  });
  HttpClient client;
  struct Case {
    std::string base;
    std::string path;
  };
  const Case cases[] = {
      {server.url("/api"), "/upload/asset/part"},
      {server.url("/api/"), "upload/asset/part"},
      {server.url("/api///"), "//upload/asset/part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.path);
    // The payload's keys are given out of order at both levels to show that they are sorted when
    // written.
    const std::string reply = fc_post_json(client, c.base, "fct_token", c.path,
                                           json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
    const json echo = json::parse(reply);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["target"], "/api/upload/asset/part");
    // Compared as text: "a" comes before "z", and inside it "b" before "y".
    EXPECT_EQ(echo["body"], R"({"data":{"a":{"b":3,"y":2},"z":1},"endpoint":")" + c.path + "\"}");
    EXPECT_EQ(testing::echoed_header(echo, "x-token"), "fct_token");
    EXPECT_EQ(testing::echoed_header(echo, "content-type"), "application/json");
  }

  // Gives back the message of a FlowCaptureError. Another exception type is not caught and fails
  // the test, and a call that succeeds yields a text that no expectation matches.
  const auto failure = [&](const std::string& base, const std::string& path) {
    try {
      fc_post_json(client, base, "t", path, json::object());
    } catch (const FlowCaptureError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  // The message repeats the path as given, here without a leading slash, although the URL was
  // joined with one.
  EXPECT_EQ(failure(server.url("/api"), "fails"),
            "POST fails returned 500 Internal Server Error: boom é");
  EXPECT_THAT(failure("http://127.0.0.1:1", "/x"), StartsWith("POST /x failed: Couldn't connect"));
  // The reply has no body, so the message ends right after the colon and space.
  EXPECT_EQ(failure(server.url("/api"), "/missing"), "POST /missing returned 404 Not Found: ");
}

// Once a reply has a "data" member, the lookup stays there, even when it is null or a string, and
// does not fall back to the top level. A reply that is not an object or not JSON gives nullopt
// instead of an error.
TEST(FlowCaptureJsonCall, ReadsATextFromTheDataMemberWhenThereIsOne) {
  // The order is the precedence, whatever the order in the reply. A key whose value is not a
  // string is skipped: with "upload_id" 7, "uploadId" is used.
  const std::initializer_list<std::string_view> upload_keys{"upload_id", "uploadId"};
  struct Case {
    const char* reply;
    // An empty string counts as found and differs from nullopt.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"({"data":{"upload_id":"inner"},"upload_id":"outer"})", "inner"},
      {R"({"upload_id":"top"})", "top"},
      {R"({"data":null,"upload_id":"top"})", std::nullopt},
      {R"({"data":"upload_id","upload_id":"top"})", std::nullopt},
      {R"({"data":{"upload_id":7,"uploadId":"camel"}})", "camel"},
      {R"({"data":{"upload_id":null,"uploadId":{"id":"x"}}})", std::nullopt},
      {R"({"data":{"uploadId":"second","upload_id":"first"}})", "first"},
      {R"({"data":{"upload_id":""}})", ""},
      {R"(["upload_id"])", std::nullopt},
      {"<html>busy</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(fc_data_str(c.reply, upload_keys), c.value);
  }
}

}  // namespace
}  // namespace velkora
