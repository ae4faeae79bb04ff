// auth0_token_exchange and auth0_userinfo through the dispatcher, against the stand-in tenant.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/auth0_stand_in.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/loopback_socket.h"
#include "support/test_http_server.h"

namespace velkora {
namespace {

using testing::Auth0StandIn;
using ::testing::EndsWith;
using testing::Form;
using ::testing::HasSubstr;
using testing::RawHttpCapture;
using ::testing::StartsWith;
using testing::TestHttpServer;

// The request record as the page writes it: JSON text inside the `request` argument.
Answer call(const std::string& command, const std::string& request_json) {
  // Each call gets an application object of its own, so nothing the commands need from one call to
  // the next can rest in it.
  testing::DirApp app(std::filesystem::temp_directory_path());
  return testing::call_command(app, command, json{{"request", request_json}});
}

// Writes the record in its object form. Tests that need a repeated key, a wrong type or the array
// form spell out the JSON themselves.
std::string token_request(const std::string& url, const Form& form) {
  return json{{"url", url}, {"form", form}}.dump();
}

std::string userinfo_request(const std::string& url, const std::string& token) {
  return json{{"url", url}, {"accessToken", token}}.dump();
}

// A refusal reads as the endpoint's name, the status with its reason phrase, and then the body as
// received. Two tests compare against it, for a made-up token and for one the tenant never issued.
const char kInvalidToken[] =
    "userinfo endpoint returned 401 Unauthorized: "
    R"({"error":"invalid_token","error_description":"invalid or expired access token"})";

// Serves the tenant's normal endpoints and a set of odd answers from one local server, new for
// each test. Requests and forms recorded by an earlier test can't show up in a later one.
class Auth0Exchange : public ::testing::Test {
 protected:
  Auth0Exchange()
      : server_([this](httplib::Server& s) {
          tenant_.install(s);
          // Odd answers, on both methods.
          const auto route = [&s](const std::string& path, httplib::Server::Handler handler) {
            // The handler is needed twice, so the first registration copies it and only the second
            // moves it away.
            s.Post(path, handler);
            s.Get(path, std::move(handler));
          };
          const auto answer = [&route](const std::string& path, int status, std::string body) {
            route(path, [status, body](const httplib::Request&, httplib::Response& res) {
              res.status = status;
              // A 204 answer has no body by definition, so setting one is left out even though the
              // helper receives a text.
              if (status != 204)
                res.set_content(body, "application/json");
            });
          };
          answer("/empty", 200, "");
          answer("/no-content", 204, "");
          answer("/array", 200, R"([3,"two",{"b":1,"a":null}])");
          answer("/text", 200, R"("just text")");
          answer("/number", 200, "12.5");
          // Two JSON values in one body. A reader that stops after the first would take this for a
          // success.
          answer("/trailing", 200, R"({"access_token":"x"} {"again":1})");
          // The blanks lie outside the value and z comes before a, so the test can tell trimming
          // the body from writing it anew with sorted keys.
          answer("/blank-around", 200, " \n{\"z\":1,\"a\":2}\n ");
          // Bodies announced longer than they are.
          for (const int status : {200, 500}) {
            route("/broken-" + std::to_string(status),
                  [status](const httplib::Request&, httplib::Response& res) {
                    res.status = status;
                    // Announces 100 bytes, sends 8 and then returns false, which makes the server
                    // give up the answer. The client sees the connection end in the middle of the
                    // body.
                    res.set_content_provider(100, "application/json",
                                             [](size_t, size_t, httplib::DataSink& sink) {
                                               sink.write("{\"access", 8);
                                               return false;
                                             });
                  });
          }
        }) {}

  // Must be declared before the server: members are built in this order and destroyed in reverse,
  // so the tenant exists before the first request and is still there while the server shuts down.
  Auth0StandIn tenant_;
  TestHttpServer server_;
};

// The verifier and the redirect address contain characters that form encoding treats specially, so
// the usual sign-in also tests the encoding.
const Form kSignInForm{{"grant_type", "authorization_code"},
                       {"client_id", "velkora-desktop"},
                       {"code", "kX9-code"},
                       {"code_verifier", "v3r1f1er~with.odd_chars-*"},
                       {"redirect_uri", "velkora://auth/callback?from=desktop"}};

TEST_F(Auth0Exchange, SignInTradesTheCodeThenReadsTheProfile) {
  // Makes the code known to the tenant together with its verifier, and returns the access token
  // that trading the code will yield.
  const std::string access_token = tenant_.issue_code("kX9-code", "v3r1f1er~with.odd_chars-*");
  const Answer tokens =
      call("auth0_token_exchange", token_request(server_.url("/oauth/token"), kSignInForm));
  ASSERT_EQ(tokens.kind, Answer::Kind::Json) << tokens.text;
  // The tenant's answer reaches the page as it was written, key order included.
  ASSERT_EQ(tenant_.token_answers().size(), 1u);
  // Compared as text and not as parsed JSON, because parsing would hide a changed key order or
  // changed spacing.
  EXPECT_EQ(tokens.text, tenant_.token_answers()[0]);
  EXPECT_EQ(tenant_.token_forms(), std::vector<Form>{kSignInForm});

  // The newest request is the one just made. It must carry no Authorization header and no user
  // agent, since the form alone identifies the sign-in.
  const auto sent = server_.requests().back();
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.header("Accept"), "*/*");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.user_agent, std::nullopt);

  const Answer profile =
      call("auth0_userinfo", userinfo_request(server_.url("/userinfo"), access_token));
  ASSERT_EQ(profile.kind, Answer::Kind::Json) << profile.text;
  EXPECT_EQ(profile.text, Auth0StandIn::kProfile);
  const auto read = server_.requests().back();
  // The profile is read with a GET without a body, so there must be no content type; the token
  // travels in the header.
  EXPECT_EQ(read.method, "GET");
  EXPECT_EQ(read.header("Authorization"), "Bearer " + access_token);
  EXPECT_EQ(read.header("Content-Type"), std::nullopt);
  EXPECT_EQ(read.user_agent, std::nullopt);

  // The code was used up: trading it again gets the tenant's refusal, body and all.
  EXPECT_EQ(
      call("auth0_token_exchange", token_request(server_.url("/oauth/token"), kSignInForm)).text,
      "token endpoint returned 403 Forbidden: "
      R"({"error":"invalid_grant","error_description":"Invalid authorization code"})");
  EXPECT_EQ(call("auth0_userinfo", userinfo_request(server_.url("/userinfo"), "at.forged")).text,
            kInvalidToken);
}

// Checks the form twice: once as the tenant decodes it, which proves that nothing is lost, and
// once as raw bytes, which proves which encoding was used.
TEST_F(Auth0Exchange, FormValuesArriveUnchanged) {
  const Form form{{"note", "a b&c=d/\u00e9"},
                  {"every sign", "~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}\t\x7f\u2014"},
                  {"", "empty name"},
                  {"empty value", ""}};
  // The answer is ignored, because this form is no valid sign-in. Only what reached the tenant
  // matters, including the pair with an empty name and the one with an empty value.
  call("auth0_token_exchange", token_request(server_.url("/oauth/token"), form));
  EXPECT_EQ(tenant_.token_forms(), std::vector<Form>{form});

  // The exact encoding of one pair, and of no pairs at all.
  RawHttpCapture raw;
  call("auth0_token_exchange",
       token_request(raw.url("/oauth/token"), {{"note", "a b&c=d/\u00e9~*-._+%"}}));
  call("auth0_token_exchange", token_request(raw.url("/oauth/token"), {}));
  // The capture keeps each request as raw text, in the order of the two calls: first the form with
  // one pair, then the empty one.
  const auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], StartsWith("POST /oauth/token HTTP/1.1\r\n"));
  // A space becomes + and a real + becomes %2B, so the two stay distinct. The letter é is two
  // bytes in UTF-8 and gives %C3%A9. Of the other signs, * - . and _ stay as they are, while ~ is
  // escaped as %7E.
  EXPECT_THAT(requests[0], EndsWith("\r\n\r\nnote=a+b%26c%3Dd%2F%C3%A9%7E*-._%2B%25"));
  EXPECT_THAT(requests[1], HasSubstr("Content-Type: application/x-www-form-urlencoded\r\n"));
  // Even without pairs the request says that it is a form and that its length is 0, and nothing
  // follows the blank line.
  EXPECT_THAT(requests[1], HasSubstr("Content-Length: 0\r\n"));
  EXPECT_THAT(requests[1], EndsWith("\r\n\r\n"));
}

TEST_F(Auth0Exchange, RequestRecordsAreReadStrictly) {
  // A name given twice inside the form keeps its last value; the record's own keys may not
  // repeat.
  RawHttpCapture raw;
  // Written by hand, since a JSON object built in code can't hold the same key twice.
  call("auth0_token_exchange",
       R"({"url":")" + raw.url("/t") + R"(","form":{"code":"first","code":"second"}})");
  ASSERT_EQ(raw.requests().size(), 1u);
  EXPECT_THAT(raw.requests()[0], EndsWith("\r\n\r\ncode=second"));

  const std::string url = server_.url("/oauth/token");
  struct Case {
    const char* command;
    std::string request;
    std::string failure;
  };
  // Between them the cases cover a repeated key, a missing key, a wrong value type inside the
  // form, a wrong type for the form itself, and text that isn't JSON. The prefix of the message
  // names the kind of request, so it differs between the two commands.
  const Case cases[] = {
      {"auth0_token_exchange", R"({"url":")" + url + R"(","url":"x","form":{}})",
       "bad token request: duplicate field `url`"},
      {"auth0_token_exchange", R"({"url":")" + url + R"("})",
       "bad token request: missing field `form`"},
      {"auth0_token_exchange", R"({"url":")" + url + R"(","form":{"n":1}})",
       "bad token request: invalid type: integer `1`, expected a string"},
      {"auth0_token_exchange", R"({"url":")" + url + R"(","form":["a"]})",
       "bad token request: invalid type: sequence, expected a map"},
      {"auth0_userinfo", R"({"url":")" + url + R"("})",
       "bad userinfo request: missing field `accessToken`"},
      {"auth0_userinfo", "not json", "bad userinfo request: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Answer answer = call(c.command, c.request);
    // The tenant would answer in its own words, so a failure with this text shows that the record
    // was turned down while it was being read.
    ASSERT_EQ(answer.kind, Answer::Kind::Failure);
    // Only the beginning is compared, as the reader may add details such as a position after it.
    EXPECT_THAT(answer.text, StartsWith(c.failure));
  }

  // Extra keys are ignored, and the array form reads the same record.
  const std::string token = tenant_.issue_code("c2", "v2");
  // In the array form the position decides: the address comes first and the form second. The same
  // holds for the profile request below, with the token in second place.
  const Answer traded =
      call("auth0_token_exchange", json::array({url, Form{{"grant_type", "authorization_code"},
                                                          {"client_id", "velkora-desktop"},
                                                          {"code", "c2"},
                                                          {"code_verifier", "v2"}}})
                                       .dump());
  ASSERT_EQ(traded.kind, Answer::Kind::Json) << traded.text;
  EXPECT_EQ(json::parse(traded.text)["access_token"], token);
  // The token stands before the address here and an unknown key follows, so neither the order nor
  // extra keys may matter in the object form.
  EXPECT_EQ(call("auth0_userinfo", R"({"accessToken":")" + token + R"(","url":")" +
                                       server_.url("/userinfo") + R"(","extra":[1]})")
                .text,
            Auth0StandIn::kProfile);
  EXPECT_EQ(
      call("auth0_userinfo", json::array({server_.url("/userinfo"), "at.unknown"}).dump()).text,
      kInvalidToken);
}

// Sends both commands to the same odd answers, because they have to treat a success body alike and
// differ only in the prefix of their failures.
TEST_F(Auth0Exchange, SuccessBodiesMustBeOneJsonValue) {
  struct Case {
    const char* path;
    std::optional<std::string> value;  // the answer's JSON text, or none for a failure
    const char* detail;                // part of the reader's description of the fault
  };
  // A bare string, number or array is a valid answer, since the only demand is exactly one JSON
  // value. Bodies that are empty or break off end too early, while text after the value is
  // reported as something left over.
  const Case cases[] = {
      {"/array", R"([3,"two",{"b":1,"a":null}])", ""},
      {"/text", R"("just text")", ""},
      {"/number", "12.5", ""},
      {"/blank-around", R"({"z":1,"a":2})", ""},
      {"/empty", std::nullopt, "unexpected end of input"},
      {"/no-content", std::nullopt, "unexpected end of input"},
      {"/broken-200", std::nullopt, "unexpected end of input"},
      {"/trailing", std::nullopt, "expected end of input"},
  };
  for (const auto& [command, prefix] : {std::pair{"auth0_token_exchange", "parse token json: "},
                                        std::pair{"auth0_userinfo", "parse userinfo json: "}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.path);
      const std::string url = server_.url(c.path);
      // The odd routes look at neither form nor token, so an empty form and a dummy token will do.
      const Answer answer =
          call(command, std::string(command) == "auth0_userinfo" ? userinfo_request(url, "t")
                                                                 : token_request(url, {}));
      if (c.value) {
        // The ASSERT matters for the message: when the command fails, its failure text is printed
        // and the value comparison is skipped.
        ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.text;
        EXPECT_EQ(answer.text, *c.value);
      } else {
        ASSERT_EQ(answer.kind, Answer::Kind::Failure);
        // The prefix tells which command failed to read its answer, and the detail tells why. They
        // are checked apart because other words may stand between them.
        EXPECT_THAT(answer.text, StartsWith(prefix));
        EXPECT_THAT(answer.text, HasSubstr(c.detail));
      }
    }
  }
}

TEST_F(Auth0Exchange, TransportFailuresAndBrokenRefusals) {
  // Nothing listens on this port, so the connection fails and there is no status to report. The
  // text therefore speaks of a failed request and not of an endpoint's answer.
  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/oauth/token";
  EXPECT_THAT(call("auth0_token_exchange", token_request(nowhere, kSignInForm)).text,
              StartsWith("token request failed: "));
  EXPECT_THAT(call("auth0_userinfo", userinfo_request(nowhere, "t")).text,
              StartsWith("userinfo request failed: "));

  // A token that would break the header line is refused before anything is sent, and the text
  // does not repeat it.
  const size_t seen = server_.requests().size();
  // Sent as it is, the line break in this token would end the Authorization header and start a
  // second one.
  const Answer injected =
      call("auth0_userinfo", userinfo_request(server_.url("/userinfo"), "t\r\nX-Evil: 1"));
  EXPECT_THAT(injected.text, StartsWith("userinfo request failed: "));
  // Error texts may end up in logs or on screen, so no part of the token may appear in them.
  EXPECT_THAT(injected.text, ::testing::Not(HasSubstr("X-Evil")));
  EXPECT_EQ(server_.requests().size(), seen);

  // A refusal whose body breaks off is reported with an empty body.
  EXPECT_EQ(call("auth0_token_exchange", token_request(server_.url("/broken-500"), {})).text,
            "token endpoint returned 500 Internal Server Error: ");
}

// The code and its verifier travel in the form, the token in a header: neither follows a
// redirect to another origin.
TEST_F(Auth0Exchange, SecretsFollowRedirectsOnlyWithinTheirOrigin) {
  // The target would answer if it were reached, so following the redirect would end in a normal
  // reply and not in some other failure.
  TestHttpServer elsewhere([](httplib::Server& s) { testing::install_echo(s); });
  TestHttpServer moving([&elsewhere](httplib::Server& s) {
    const auto moved = [&elsewhere](const httplib::Request&, httplib::Response& res) {
      // 307 tells a client to repeat the same method and body at the new address, so following it
      // would send the form with the code and verifier there. A 302 is often followed with a GET,
      // which would not put the form to the test.
      res.status = 307;
      res.set_header("Location", elsewhere.url("/echo"));
    };
    s.Post("/oauth/token", moved);
    s.Get("/userinfo", moved);
  });
  // The other server differs only in its port, which is enough to make it another origin.
  const std::string refused = "refused a redirect to another origin (" + elsewhere.url("") +
                              "): the request carries credentials";
  EXPECT_EQ(
      call("auth0_token_exchange", token_request(moving.url("/oauth/token"), kSignInForm)).text,
      "token request failed: " + refused);
  EXPECT_EQ(call("auth0_userinfo", userinfo_request(moving.url("/userinfo"), "t0k3n")).text,
            "userinfo request failed: " + refused);
  // Counts connections and not requests: the refusal has to come before the client even connects
  // to the other server.
  EXPECT_EQ(elsewhere.accepted_connections(), 0u);
}

}  // namespace
}  // namespace velkora
