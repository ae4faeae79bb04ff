// The assistant's provider keys in a real Secret Service: run under tests/with-keyring.sh.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ask_velkora/keys.h"
#include "common/keyring.h"
#include "common/process.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora::ask_velkora {
namespace {

using testing::DirApp;
using testing::TempDir;

// What another program on the same keyring finds under the item's attributes.
std::string secret_tool_lookup(Provider provider) {
  const CapturedOutput out =
      run_capture({"secret-tool",
                   {"lookup", "service", keychain_service(), "account", keychain_account(provider)},
                   {}});
  return out.status.success() ? out.stdout_bytes : "<none>";
}

class ProviderKeys : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const Provider p : {Provider::Anthropic, Provider::Gemini, Provider::Grok})
      keyring_delete(keychain_service(), keychain_account(p));
  }

  Answer call(const std::string& command, json args) {
    return testing::call_command(app_, command, std::move(args));
  }
  std::string has(const std::string& provider) {
    return call("ask_velkora_has_api_key", {{"provider", provider}}).text;
  }

  TempDir dir_;
  DirApp app_{dir_.path()};
};

TEST_F(ProviderKeys, SaveStoresTheCleanedKeyUnderTheProvidersAccount) {
  EXPECT_EQ(has("anthropic"), "false");
  const Answer saved = call("ask_velkora_save_api_key",
                            {{"provider", " Anthropic "}, {"key", "export K='sk-ant-abc123'\n"}});
  EXPECT_EQ(saved.text, "null");
  EXPECT_EQ(has("anthropic"), "true");
  EXPECT_EQ(secret_tool_lookup(Provider::Anthropic), "sk-ant-abc123");
  EXPECT_EQ(keychain_get(Provider::Anthropic), "sk-ant-abc123");
  // Each provider is its own item; an unknown provider text means Anthropic.
  EXPECT_EQ(has("gemini"), "false");
  EXPECT_EQ(has("openai"), "true");

  // Saving again replaces the key.
  call("ask_velkora_save_api_key", {{"provider", "anthropic"}, {"key", "sk-ant-second"}});
  EXPECT_EQ(secret_tool_lookup(Provider::Anthropic), "sk-ant-second");
}

TEST_F(ProviderKeys, SavingNothingDeletesAndClearingTwiceSucceeds) {
  for (const std::string blank : {"   ", "''", "\"'\"'"}) {
    call("ask_velkora_save_api_key", {{"provider", "grok"}, {"key", "xai-abc"}});
    ASSERT_EQ(has("grok"), "true");
    EXPECT_EQ(call("ask_velkora_save_api_key", {{"provider", "grok"}, {"key", blank}}).text,
              "null");
    EXPECT_EQ(has("grok"), "false") << blank;
    EXPECT_EQ(secret_tool_lookup(Provider::Grok), "<none>");
  }
  // Nothing stored: saving nothing and clearing still succeed.
  EXPECT_EQ(call("ask_velkora_save_api_key", {{"provider", "grok"}, {"key", ""}}).text, "null");

  call("ask_velkora_save_api_key", {{"provider", "gemini"}, {"key", "AIzaKey"}});
  EXPECT_EQ(call("ask_velkora_clear_api_key", {{"provider", "google"}}).text, "null");
  EXPECT_EQ(has("gemini"), "false");
  const Answer again = call("ask_velkora_clear_api_key", {{"provider", "gemini"}});
  EXPECT_EQ(again.kind, Answer::Kind::Json);
  EXPECT_EQ(again.text, "null");
}

// A stored item is cleaned again whenever it is read.
TEST_F(ProviderKeys, StoredTextIsNormalisedOnRead) {
  keyring_save(keychain_service(), keychain_account(Provider::Grok), "  'xai-stored' ", "test");
  EXPECT_EQ(keychain_get(Provider::Grok), "xai-stored");
  keyring_save(keychain_service(), keychain_account(Provider::Grok), "'\"", "test");
  EXPECT_EQ(keychain_get(Provider::Grok), std::nullopt);
  EXPECT_EQ(has("grok"), "false");
}

TEST_F(ProviderKeys, AKeyOnlyInTheEnvironmentCountsAsAbsent) {
  ::setenv("GEMINI_API_KEY", "AIzaFromTheEnvironment", 1);
  EXPECT_EQ(has("gemini"), "false");
  ::unsetenv("GEMINI_API_KEY");
}

// Without a Secret Service: `has` answers false, the others fail at opening, and nothing is
// written anywhere instead.
TEST(ProviderKeysWithoutKeyring, FailAtOpening) {
  TempDir home;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
  };
  const auto has =
      testing::invoke_harness("ask_velkora_has_api_key", R"({"provider":"grok"})", env);
  EXPECT_EQ(has.answer().dump(), R"({"ok":false})");
  const auto saved = testing::invoke_harness("ask_velkora_save_api_key",
                                             R"({"provider":"grok","key":"xai-never-kept"})", env);
  ASSERT_TRUE(saved.answer().contains("error")) << saved.answer().dump();
  const std::string text = saved.answer()["error"];
  EXPECT_TRUE(text.starts_with("keychain open: ")) << text;
  EXPECT_EQ(text.find("xai-never-kept"), std::string::npos);
  EXPECT_EQ(saved.stderr_text.find("xai-never-kept"), std::string::npos);
  const auto cleared =
      testing::invoke_harness("ask_velkora_clear_api_key", R"({"provider":"grok"})", env);
  EXPECT_TRUE(std::string(cleared.answer().value("error", "")).starts_with("keychain open: "))
      << cleared.answer().dump();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
    ADD_FAILURE() << "unexpected file " << entry.path();
}

// A locked keyring would raise an unlock prompt that holds the worker: the commands fail at
// once instead. (Runs in a keyring session of its own: the keyring stays locked.)
TEST(LockedKeyring, CommandsFailWithoutAPrompt) {
  DirApp app("/nonexistent");
  ASSERT_EQ(testing::call_command(app, "ask_velkora_save_api_key",
                                  json{{"provider", "grok"}, {"key", "xai-before"}})
                .text,
            "null");
  // (secret-tool's own "lock" is broken in this libsecret version.)
  const CapturedOutput locked =
      run_capture({"gdbus",
                   {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                    "['/org/freedesktop/secrets/aliases/default']"},
                   {}});
  ASSERT_TRUE(locked.status.success()) << locked.stderr_bytes;

  EXPECT_EQ(testing::call_command(app, "ask_velkora_has_api_key", json{{"provider", "grok"}}).text,
            "false");
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"ask_velkora_save_api_key", {{"provider", "grok"}, {"key", "xai-after"}}},
           {"ask_velkora_save_api_key", {{"provider", "grok"}, {"key", ""}}},
           {"ask_velkora_clear_api_key", {{"provider", "grok"}}}}) {
    const Answer a = testing::call_command(app, command, args);
    EXPECT_EQ(a.kind, Answer::Kind::Failure) << command;
    EXPECT_EQ(a.text, "keychain open: the default keyring is locked") << command;
  }
}

}  // namespace
}  // namespace velkora::ask_velkora
