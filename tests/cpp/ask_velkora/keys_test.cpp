// Cleaning pasted keys and the key test against a stand-in provider. (The keyring itself is
// tested against a real Secret Service in tests/keyring.)

#include "ask_velkora/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ask_velkora/model_stand_in.h"
#include "build_settings.h"
#include "common/log.h"
#include "support/command_call.h"
#include "support/dir_app.h"

namespace velkora::ask_velkora {
namespace {

using testing::ModelStandIn;

TEST(NormalizeKey, ExtractsTheKeyFromWhatWasPasted) {
  const std::string ant = settings::kAnthropicKeyPrefix;  // "sk-ant-"
  const std::string xai = settings::kGrokKeyPrefix;       // "xai-"
  struct Case {
    Provider provider;
    std::string pasted;
    std::string key;
  };
  const std::vector<Case> cases = {
      {Provider::Anthropic, "  " + ant + "abc123\n", ant + "abc123"},
      {Provider::Anthropic, "\"'" + ant + "abc'\"\"", ant + "abc"},
      {Provider::Anthropic, "export ANTHROPIC_API_KEY='" + ant + "abc123'", ant + "abc123"},
      {Provider::Anthropic, "ANTHROPIC_API_KEY=" + ant + "abc123", ant + "abc123"},
      {Provider::Anthropic, "x-api-key: " + ant + "abc123 (my work key)", ant + "abc123"},
      {Provider::Anthropic, "my key is " + ant + "k1, the old one " + ant + "k2", ant + "k1,"},
      // Quotes inside stay.
      {Provider::Anthropic, "'ab\"c'", "ab\"c"},
      // Without the prefix: the longest word, the last of equally long ones.
      {Provider::Grok, "Bearer 0123456789abcdef", "0123456789abcdef"},
      {Provider::Grok, "first12 second1", "second1"},
      {Provider::Grok, "\u00e9\u00e9\u00e9 abcd", "abcd"},  // longest in characters
      {Provider::Grok, "key:\u3000" + xai + "Zz9\u00a0rest", xai + "Zz9"},
      {Provider::Gemini, "   ", ""},
      {Provider::Gemini, "'\"'\"", ""},
      {Provider::Gemini, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_key(c.provider, c.pasted), c.key) << c.pasted;
}

TEST(KeychainNames, ServiceAndAccounts) {
  EXPECT_EQ(keychain_service(), std::string(settings::kIdentifier) + ".ask-velkora");
  EXPECT_EQ(keychain_account(Provider::Anthropic), "anthropic-api-key");
  EXPECT_EQ(keychain_account(Provider::Gemini), "gemini-api-key");
  EXPECT_EQ(keychain_account(Provider::Grok), "grok-api-key");
}

std::string test_failure(ModelStandIn& stand_in, Provider provider, std::string pasted,
                         std::optional<std::string> model = std::nullopt) {
  try {
    test_api_key(provider, model, pasted, stand_in.base_url());
  } catch (const CommandError& e) {
    return e.what();
  }
  return "<accepted>";
}

// The one-token requests, by provider: path, the key's header, the body.
TEST(KeyTest, SendsTheMinimalRequest) {
  struct Case {
    Provider provider;
    std::string key;
    std::string wire;
  };
  const std::string ant = std::string(settings::kAnthropicKeyPrefix) + "test";
  const std::string goog = std::string(settings::kGeminiKeyPrefix) + "test";
  const std::string xai = std::string(settings::kGrokKeyPrefix) + "test";
  const std::vector<Case> cases = {
      {Provider::Anthropic, ant,
       "POST /v1/messages\naccept: */*\nanthropic-version: 2023-06-01\ncontent-length: 88\n"
       "content-type: application/json\nx-api-key: " +
           ant + "\n\n" +
           R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"claude-opus-4-8"})"
           "\n"},
      {Provider::Gemini, goog,
       "POST /v1beta/models/gemini-3.5-flash:generateContent\naccept: */*\ncontent-length: 97\n"
       "content-type: application/json\nx-goog-api-key: " +
           goog + "\n\n" +
           R"({"contents":[{"parts":[{"text":"ping"}],"role":"user"}],"generationConfig":{"maxOutputTokens":1}})"
           "\n"},
      {Provider::Grok, xai,
       "POST /v1/chat/completions\naccept: */*\nauthorization: Bearer " + xai +
           "\ncontent-length: 79\ncontent-type: application/json\n\n" +
           R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"grok-4"})"
           "\n"},
  };
  for (const Case& c : cases) {
    ModelStandIn stand_in;
    // A blank model means the provider's default.
    EXPECT_EQ(test_failure(stand_in, c.provider, "  '" + c.key + "'\n", " \t"), "<accepted>");
    ASSERT_EQ(stand_in.requests().size(), 1u);
    EXPECT_EQ(ModelStandIn::wire_text(stand_in.requests()[0]), c.wire);
  }
  // A named model is used untrimmed: with a blank inside, it makes no valid address.
  ModelStandIn stand_in;
  EXPECT_THAT(test_failure(stand_in, Provider::Gemini, goog, " gemini-x"),
              ::testing::StartsWith("Couldn't reach gemini: "));
  EXPECT_TRUE(stand_in.requests().empty());
}

TEST(KeyTest, OnlyARefusalOfTheKeyFails) {
  struct Case {
    Provider provider;
    int status;
    std::string body;
    std::string content_type;
    std::string result;
  };
  const std::vector<Case> cases = {
      {Provider::Anthropic, 200, R"({"content":[]})", "application/json", "<accepted>"},
      {Provider::Anthropic, 429, R"({"error":{"message":"rate limited"}})", "application/json",
       "<accepted>"},
      {Provider::Grok, 404, R"({"error":{"message":"model grok-9 does not exist"}})",
       "application/json", "<accepted>"},
      {Provider::Gemini, 500, "Internal error", "text/plain", "<accepted>"},
      {Provider::Gemini, 400,
       R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",)"
       R"("status":"INVALID_ARGUMENT"}})",
       "application/json", "gemini 400: API key not valid. Please pass a valid API key."},
      {Provider::Grok, 401, "<html>Unauthorized</html>", "text/html",
       "grok 401: invalid / unauthorized key"},
      {Provider::Anthropic, 403, R"({"error":{"status":"PERMISSION_DENIED"}})", "application/json",
       "anthropic 403: PERMISSION_DENIED"},
      {Provider::Anthropic, 401, R"({"error":{"message":null,"status":"UNAUTHENTICATED"}})",
       "application/json", "anthropic 401: invalid / unauthorized key"},
      {Provider::Grok, 400, "Incorrect API Key provided", "text/plain",
       "grok 400: invalid / unauthorized key"},
      {Provider::Gemini, 400, R"({"error":{"details":[{"reason":"API_KEY_INVALID"}]}})",
       "application/json", "gemini 400: invalid / unauthorized key"},
  };
  for (const Case& c : cases) {
    ModelStandIn stand_in;
    stand_in.script({{c.status, c.body, c.content_type}});
    EXPECT_EQ(test_failure(stand_in, c.provider, "some-long-test-key"), c.result)
        << c.status << " " << c.body;
  }
}

TEST(KeyTest, NothingIsSentWithoutAKey) {
  ModelStandIn stand_in;
  for (const std::string pasted : {"", "   ", "''", "\"'\""})
    EXPECT_EQ(test_failure(stand_in, Provider::Anthropic, pasted), "Enter a key to test.");
  EXPECT_TRUE(stand_in.requests().empty());

  testing::DirApp app("/nonexistent");
  const Answer answer =
      testing::call_command(app, "ask_velkora_test_api_key",
                            json{{"provider", "xai"}, {"model", nullptr}, {"apiKey", " "}});
  EXPECT_EQ(answer.kind, Answer::Kind::Failure);
  EXPECT_EQ(answer.text, "Enter a key to test.");
}

TEST(KeyTest, UnreachableProvider) {
  std::string text;
  try {
    validate_key(Provider::Grok, "xai-key", "grok-4", "http://127.0.0.1:9");
  } catch (const CommandError& e) {
    text = e.what();
  }
  EXPECT_THAT(text, ::testing::StartsWith("Couldn't reach grok: Couldn't connect to server"));
}

TEST(KeyTest, DiagnosticLinesDescribeTheKeyWithoutShowingIt) {
  const std::string key = std::string(settings::kAnthropicKeyPrefix) + "\u00e9t\u00e9-secret";
  std::string long_body(400, 'x');
  long_body.replace(10, key.size(), key);  // a service that echoes the key
  ModelStandIn stand_in;
  stand_in.script({{429, long_body, "text/plain"}});
  const LogLevel saved = log_threshold();
  set_log_threshold(LogLevel::Info);
  ::testing::internal::CaptureStderr();
  test_failure(stand_in, Provider::Anthropic, key, "claude-x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_log_threshold(saved);

  std::string shown = long_body;
  shown.replace(10, key.size(), "[key hidden]");
  EXPECT_EQ(err, "[ask_velkora:test] provider=anthropic model=claude-x key chars=" +
                     std::to_string(key.size() - 2) +
                     " prefix_ok=true non_ascii=2\n"
                     "[ask_velkora:test] anthropic status=429 body=" +
                     shown.substr(0, 300) + "\n");
  EXPECT_EQ(err.find(key), std::string::npos);
}

}  // namespace
}  // namespace velkora::ask_velkora
