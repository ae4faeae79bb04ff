// The ceiling each kind of call puts on a response body it keeps whole, lowered here so that a
// few kilobytes stand for an endless body.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/command_error.h"
#include "common/http_client.h"
#include "common/run_settings.h"
#include "flow_capture/flow_capture_client.h"
#include "signin/auth0_exchange.h"
#include "support/test_http_server.h"
#include "transfers/qrv_request.h"
#include "transfers/text_transfers.h"

namespace velkora {
namespace {

using testing::TestHttpServer;

// Checks that calls which keep a whole response body stop at a configured ceiling, and how each of
// them words that failure. The fixture lowers the five ceilings to `kLimit` through the run
// settings, serves bodies of chosen sizes, and restores the earlier values when it is destroyed.
// The test runs the calls through `failure_of`, which turns an exception into text that can be
// compared.
constexpr uint64_t kLimit = 1024;
constexpr const char* kGroup = "responseBodyLimits";

// Puts the five ceilings under the setting names that `overlay_run_settings` takes. Lowering and
// restoring both go through it, so a ceiling added to one is covered by the other.
json limits(const RunSettings& s) {
  return {{kGroup,
           {{"textTransferBytes", s.text_transfer_body_bytes},
            {"platformApiBytes", s.platform_api_body_bytes},
            {"signInBytes", s.sign_in_body_bytes},
            {"flowCaptureBytes", s.flow_capture_body_bytes},
            {"refusalBytes", s.refusal_body_bytes}}}};
}

class ResponseBodyLimits : public ::testing::Test {
 protected:
  // `saved_` is filled before the constructor body lowers the settings; taken later, it would hold
  // the lowered values.
  ResponseBodyLimits()
      : saved_(run_settings()), server_([](httplib::Server& s) {
          // Every call of this test gets a body just past the limit, or one just at it.
          const auto body = [](size_t size, int status) {
            return [size, status](const httplib::Request&, httplib::Response& res) {
              res.status = status;
              res.set_content(std::string(size, 'x'), "application/json");
            };
          };
          // The longer paths are what the Flow Capture calls request when given `/big` as their
          // base. The body is no valid JSON despite its label, but the ceiling is hit before that
          // could matter.
          for (const char* path : {"/big", "/big/authenticate/api", "/big/upload/asset/init"}) {
            s.Get(path, body(kLimit + 1, 200));
            s.Post(path, body(kLimit + 1, 200));
          }
          s.Get("/fits", body(kLimit, 200));
          s.Put("/refuses", body(4 * kLimit, 500));
        }) {
    RunSettings lowered;
    lowered.text_transfer_body_bytes = lowered.platform_api_body_bytes =
        lowered.sign_in_body_bytes = lowered.flow_capture_body_bytes = lowered.refusal_body_bytes =
            kLimit;
    overlay_run_settings(limits(lowered));
  }
  // The settings outlive the fixture, so without this later tests in the same process would run
  // with the 1024-byte ceilings.
  ~ResponseBodyLimits() override { overlay_run_settings(limits(saved_)); }

  RunSettings saved_;
  TestHttpServer server_;
};

// A call that succeeds yields a fixed text, which then shows up as a mismatch with the expected
// failure.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST_F(ResponseBodyLimits, ABodyPastItsCeilingFailsTheCall) {
  const std::string past = body_limit_text(kLimit);
  // Pins the shared wording once, so the cases below can build on `past`.
  ASSERT_EQ(past, "the response body is larger than the 1024 bytes allowed");
  const std::string big = server_.url("/big");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string failure;
  };
  const Case cases[] = {
      {"text document", [&] { http_get_string(big); }, "GET request failed: " + past},
      {"platform API",
       [&] { qrv_request({.method = "GET", .base_url = big, .api_key = "k", .path = ""}); }, past},
      {"token exchange",
       [&] {
         auth0_token_exchange(json{{"url", big}, {"form", json::object()}}.dump());
       },
       "token request failed: " + past},
      {"profile",
       [&] {
         auth0_userinfo(json{{"url", big}, {"accessToken", "t"}}.dump());
       },
       "userinfo request failed: " + past},
      {"Flow Capture sign-in", [&] { fc_authenticate_internal(big, "id", "key"); },
       "Failed to read Flow Capture auth body: " + past},
      {"Flow Capture call",
       [&] {
         HttpClient client;
         fc_post_json(client, big, "token", "/upload/asset/init", json::object());
       },
       "Read body of /upload/asset/init failed: " + past},
      // A refusal fails on its status: its body is quoted as far as it was kept.
      {"refused write", [&] { http_put_string(server_.url("/refuses"), std::nullopt, "{}"); },
       "PUT HTTP 500 Internal Server Error: " + std::string(kLimit, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.call), c.failure);
  }
  // A body of exactly the ceiling is whole.
  EXPECT_EQ(http_get_string(server_.url("/fits")), std::string(kLimit, 'x'));
}

}  // namespace
}  // namespace velkora
