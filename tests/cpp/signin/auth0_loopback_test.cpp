// auth0_loopback_listen, played against by hand over raw sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <variant>

#include "common/command_error.h"
#include "signin/auth0_loopback.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/loopback_socket.h"

namespace velkora {
namespace {

using testing::connect_loopback;
using testing::send_and_read_all;

// Compared byte for byte with everything read until the listener closes, so a changed header, a
// different order or a stray body byte fails the test.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kSignedInPage =
    "<!doctype html><html><body style=\"font-family:-apple-system,sans-serif;"
    "background:#0a0c10;color:#cfd8e3;text-align:center;padding-top:80px\">"
    "<h2>Signed in to Velkora</h2><p>You can close this tab and return to the app.</p>"
    "</body></html>";
// This must stay below kSignedInPage, because strings at namespace scope are built in order of
// definition and this one copies the page. The stated length, 235, is the page's size in bytes, so
// a change to its text needs a new number here.
const std::string kSignedIn =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 235\r\n"
    "Connection: close\r\n\r\n" +
    kSignedInPage;

// What one listen ended with: the result, or the failure text.
using Outcome = std::variant<Auth0LoopbackResult, std::string>;

// Flattens either ending into one string, so a test compares success and failure with the same
// EXPECT_EQ, and a mismatch prints readable text. Quotes around code and state make empty values
// and outer spaces visible.
std::string describe(const Outcome& outcome) {
  if (const auto* r = std::get_if<Auth0LoopbackResult>(&outcome))
    return "code \"" + r->code + "\", state \"" + r->state + "\"";
  return std::get<std::string>(outcome);
}

// Listens in the background, as the command's task would.
std::future<Outcome> listen_in_background(
    uint16_t port, std::string expected_state, std::optional<uint64_t> timeout_secs = 60,
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10)) {
  // Captures by value because the task outlives this call's parameters. The launch policy forces a
  // separate thread, since a deferred task would not listen until someone asked for its result.
  // Only CommandError becomes text; another exception would come out of get() in outcome_of.
  return std::async(std::launch::async, [=]() -> Outcome {
    try {
      return auth0_loopback_listen(Auth0LoopbackRequest{expected_state, port, timeout_secs},
                                   LoopbackListenOptions{read_timeout});
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
  });
}

Outcome outcome_of(std::future<Outcome>& pending) {
  // Bounds the wait, so that a listener that never ends is reported as a mismatch in text instead
  // of blocking in get(). A future from std::async still joins its task when it is destroyed.
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return std::string("the listener did not end");
  return pending.get();
}

// The target goes in unescaped, so each test decides exactly which bytes reach the query parser.
std::string browser_request(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\n"
         "Accept: text/html\r\n\r\n";
}

// One browser request on a connection of its own; answers what came back.
std::string browse(uint16_t port, const std::string& target) {
  const UniqueFd fd = connect_loopback(port);
  // A failed connection gives text that equals neither expected response, so the comparison at the
  // caller fails with a readable reason.
  return fd ? send_and_read_all(fd.get(), browser_request(target)) : "(no listener)";
}

// One listener serves all the connections below: the 404s must leave it waiting, and only the
// callback may end it.
TEST(Auth0Loopback, AnswersOtherRequestsWith404UntilTheCallback) {
  const uint16_t port = testing::unused_loopback_port();
  auto pending = listen_in_background(port, "xyz");
  EXPECT_EQ(browse(port, "/favicon.ico"), kNotFound);
  EXPECT_EQ(browse(port, "/callback"), kNotFound);  // no query: not the callback
  {
    // A client that connects and closes without a word.
    const UniqueFd quiet = connect_loopback(port);
    ::shutdown(quiet.get(), SHUT_WR);
    std::string answer;
    read_all(quiet.get(), answer);
    EXPECT_EQ(answer, kNotFound);
  }
  EXPECT_EQ(browse(port, "/callback?code=abc&state=xyz"), kSignedIn);
  EXPECT_EQ(describe(outcome_of(pending)), "code \"abc\", state \"xyz\"");
  // Closed before answering: the port is free again.
  EXPECT_TRUE(testing::loopback_port_refuses(port));
}

TEST(Auth0Loopback, ReadsTheCallbackQuery) {
  struct Case {
    std::string target;
    std::string expected_state;
    std::string outcome;
  };
  // The rows also fix the order of checks: an error is reported even when the state differs,
  // whereas an empty error counts as none. A missing state reads as empty, so it matches an
  // expected empty state. Of repeated names the last wins, and names are case-sensitive. In
  // "%41%2b%zz+%" the first two escapes become "A+", "%zz" and the lone "%" stay as written, and
  // "+" becomes a space. A decoded byte that is not valid UTF-8, such as %ff, becomes U+FFFD.
  const Case cases[] = {
      {"/callback?code=abc&state=xyz", "xyz", "code \"abc\", state \"xyz\""},
      {"/callback?code=abc&state=xyz", "xy",
       "state mismatch (possible CSRF) \u2014 sign-in aborted"},
      {"/callback?error=access_denied&error_description=User+did+not+consent&state=other", "xyz",
       "Auth0 returned an error: access_denied \u2014 User did not consent"},
      {"/callback?error=x&state=xyz", "xyz", "Auth0 returned an error: x"},
      {"/callback?error=&code=c&state=s", "s", "code \"c\", state \"s\""},
      {"/callback?code=c", "", "code \"c\", state \"\""},
      {"/callback?code=c", "s", "state mismatch (possible CSRF) \u2014 sign-in aborted"},
      {"/callback?state=s", "s", "code \"\", state \"s\""},
      {"/callback?code=1&code=2&Code=3&state=s&extra", "s", "code \"2\", state \"s\""},
      {"/callback?code=%41%2b%zz+%&state=s", "s", "code \"A+%zz %\", state \"s\""},
      {"/callback?code=%\u00e9%C3%A9%ff%2&state=s", "s",
       "code \"%\u00e9\u00e9\ufffd%2\", state \"s\""},
      {"/auth/callback?code=a=b&state=%20s%20", " s ", "code \"a=b\", state \" s \""},
      {"/callback?&&code&state=s", "s", "code \"\", state \"s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each row needs its own listener, because a callback ends the wait even when its outcome is a
    // failure.
    const uint16_t port = testing::unused_loopback_port();
    auto pending = listen_in_background(port, c.expected_state);
    // The browser is shown the page whatever the outcome.
    EXPECT_EQ(browse(port, c.target), kSignedIn);
    EXPECT_EQ(describe(outcome_of(pending)), c.outcome);
  }
}

TEST(Auth0Loopback, LooksOnlyAtTheFirstLineOfTheFirstRead) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  // In the white space row the tab cuts the query to "state=s&code=a". The later "state=t" is
  // never read; otherwise it would replace "s" and cause a mismatch.
  const Case cases[] = {
      {"bare line feeds", "GET /callback?code=lf&state=s HTTP/1.0\nHost: x\n\n",
       "code \"lf\", state \"s\""},
      {"query ends at white space", "GET /callback?state=s&code=a\tb&state=t HTTP/1.1\r\n\r\n",
       "code \"a\", state \"s\""},
      {"no line end", "GET /callback?code=z&state=s", "code \"z\", state \"s\""},
      {"callback on a later line", "GET / HTTP/1.1\r\nReferer: /callback?code=no&state=s\r\n\r\n",
       "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testing::unused_loopback_port();
    auto pending = listen_in_background(port, "s", 60);
    const UniqueFd fd = connect_loopback(port);
    const std::string answer = send_and_read_all(fd.get(), c.bytes);
    // "404" marks a request that is not the callback, so the listener is still waiting afterwards.
    // A real callback then ends it, which also shows that the refused request left no trace in the
    // result.
    if (c.outcome == "404") {
      EXPECT_EQ(answer, kNotFound);
      EXPECT_EQ(browse(port, "/callback?code=after&state=s"), kSignedIn);
      EXPECT_EQ(describe(outcome_of(pending)), "code \"after\", state \"s\"");
    } else {
      EXPECT_EQ(answer, kSignedIn);
      EXPECT_EQ(describe(outcome_of(pending)), c.outcome);
    }
  }
}

TEST(Auth0Loopback, ASilentClientIsAnsweredAfterItsReadTimeout) {
  const uint16_t port = testing::unused_loopback_port();
  // The 200 ms limit applies to one connection and is far below the 60 s for the whole wait, so
  // the silent client is dropped while the listener goes on.
  auto pending = listen_in_background(port, "s", 60, std::chrono::milliseconds(200));
  const UniqueFd silent = connect_loopback(port);
  ASSERT_TRUE(silent);
  std::string answer;
  // Blocks until the listener closes this connection, so the callback below is sent only after the
  // read limit has passed.
  read_all(silent.get(), answer);
  EXPECT_EQ(answer, kNotFound);
  EXPECT_EQ(browse(port, "/callback?code=c&state=s"), kSignedIn);
  EXPECT_EQ(describe(outcome_of(pending)), "code \"c\", state \"s\"");
}

TEST(Auth0Loopback, SilentClientsWaitSideBySideWithTheCallback) {
  const uint16_t port = testing::unused_loopback_port();
  // Silent clients would be given an hour each: none of them may stand before the callback.
  auto pending = listen_in_background(port, "s", 60, std::chrono::hours(1));
  std::vector<UniqueFd> silent;
  // Enough to pass the limit of 64 even before the callback connects. All are kept open in the
  // vector, in order of arrival, so that an index tells a connection's age.
  for (int i = 0; i < 70; ++i) {
    silent.push_back(connect_loopback(port));
    ASSERT_TRUE(silent.back());
  }
  EXPECT_EQ(browse(port, "/callback?code=c&state=s"), kSignedIn);
  EXPECT_EQ(describe(outcome_of(pending)), "code \"c\", state \"s\"");
  // At most 64 wait at once (the callback's connection among them, the last to come): the
  // oldest made room for newer ones with the 404, the others were closed with the listener.
  for (size_t i = 0; i < silent.size(); ++i) {
    std::string answer;
    read_all(silent[i].get(), answer);
    // The 70 silent clients and the callback make 71 connections. Seven must give way to keep 64,
    // which are indices 0 to 6.
    EXPECT_EQ(answer, i < 7 ? kNotFound : "") << i;
  }
}

TEST(Auth0Loopback, OneDeadlineForTheWholeWait) {
  const uint16_t port = testing::unused_loopback_port();
  // The deadline passes while a silent client has the listener's attention.
  auto pending = listen_in_background(port, "s", 1);
  const UniqueFd silent = connect_loopback(port);
  EXPECT_EQ(describe(outcome_of(pending)), "timed out waiting for the Auth0 callback");
  std::string answer;
  read_all(silent.get(), answer);
  EXPECT_EQ(answer, "");  // closed without an answer
  EXPECT_TRUE(testing::loopback_port_refuses(port));

  // A time-out too large to add to the clock means no deadline at all.
  auto unbounded = listen_in_background(port, "s", std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(browse(port, "/callback?code=late&state=s"), kSignedIn);
  EXPECT_EQ(describe(outcome_of(unbounded)), "code \"late\", state \"s\"");
}

TEST(Auth0Loopback, TheCommand) {
  testing::DirApp app(std::filesystem::temp_directory_path());
  // Goes through the dispatcher with the request as a JSON string, so parsing and the form of the
  // answer are tested along with the listener.
  const auto call = [&](const std::string& request) {
    return testing::call_command(app, "auth0_loopback_listen", json{{"request", request}});
  };
  const uint16_t port = testing::unused_loopback_port();
  const std::string p = std::to_string(port);

  // With zero seconds the deadline has passed at the start, so the call returns without a client.
  const Answer zero = call(R"({"expectedState":"s","port":)" + p + R"(,"timeoutSecs":0})");
  EXPECT_EQ(zero.text, "timed out waiting for the Auth0 callback");
  EXPECT_TRUE(testing::loopback_port_refuses(port));

  {
    // A port that something else listens on.
    const UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = testing::loopback_address(port);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    EXPECT_EQ(call(R"({"expectedState":"s","port":)" + p + "}").text,
              "loopback bind 127.0.0.1:" + p + " failed: Address already in use (os error 98)");
  }

  struct Case {
    std::string request;
    std::string failure;
  };
  // A port must fit 16 bits, so 70000 exceeds the maximum of 65535. The time-out is unsigned, so
  // -1 is refused rather than wrapped to a huge wait.
  const Case bad[] = {
      {R"({"expectedState":"s","port":70000})",
       "bad loopback request: invalid value: integer `70000`, expected u16"},
      {R"({"expectedState":"s","port":1,"port":2})",
       "bad loopback request: duplicate field `port`"},
      {R"({"port":1})", "bad loopback request: missing field `expectedState`"},
      {R"({"expectedState":"s","port":1,"timeoutSecs":-1})",
       "bad loopback request: invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : bad)
    EXPECT_EQ(call(c.request).text, c.failure) << c.request;

  // The array form with a null time-out (300 s); the answer's keys in their order.
  auto answered =
      std::async(std::launch::async, [&] { return call(R"(["st\u00e4te",)" + p + ",null]"); });
  EXPECT_EQ(browse(port, "/callback?state=st%C3%A4te&code=4%2F0Ab"), kSignedIn);
  const Answer answer = answered.get();
  EXPECT_EQ(answer.kind, Answer::Kind::Json);
  EXPECT_EQ(answer.text, "{\"code\":\"4/0Ab\",\"state\":\"st\u00e4te\"}");
}

}  // namespace
}  // namespace velkora
