// The keyring and the page's secret commands against a real Secret Service: run under
// tests/with-keyring.sh (a private session bus with an unlocked gnome-keyring).

#include <gtest/gtest.h>

#include "build_settings.h"
#include "common/keyring.h"
#include "common/process.h"
#include "shell/dispatcher.h"
#include "support/command_call.h"
#include "support/dir_app.h"
#include "support/run_harness.h"
#include "support/temp_dir.h"

namespace velkora {
namespace {

using testing::DirApp;
using testing::TempDir;

// What `secret-tool` (another program on the same keyring) finds under the attributes.
std::string secret_tool_lookup(const std::string& service, const std::string& account) {
  const CapturedOutput out =
      run_capture({"secret-tool", {"lookup", "service", service, "account", account}, {}});
  return out.status.success() ? out.stdout_bytes : "<none>";
}

// GoogleTest builds a new fixture for each test, which renews the directory and the app but not
// the keyring: items saved there outlive the test and would leak into the next one.
class SecretCommands : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. Deleting an absent item is fine, so both accounts are
  // cleared whatever the test stored.
  void TearDown() override {
    keyring_delete(settings::kIdentifier, "qrv2-session-token");
    keyring_delete(settings::kIdentifier, "flow-capture-api-key");
  }

  Answer call(const std::string& command, json args) {
    return testing::call_command(app_, command, std::move(args));
  }

  // Must stay above app_, whose initializer reads dir_.path(). Members are destroyed in reverse
  // order, so the app goes before its directory.
  TempDir dir_;
  DirApp app_{dir_.path()};
};

TEST(Keyring, KeepsReplacesAndRemovesOneSecretPerServiceAndAccount) {
  keyring_save("velkora.test.a", "acct", "first", "test item");
  // Same account under another service: if the service were left out of the key, this save would
  // overwrite "first".
  keyring_save("velkora.test.b", "acct", "other service", "test item");
  EXPECT_EQ(keyring_read("velkora.test.a", "acct"), "first");
  // Saving again under the same pair must replace the value, and the non-ASCII text checks that
  // UTF-8 survives the trip.
  keyring_save("velkora.test.a", "acct", "second – ünïcode", "test item");
  EXPECT_EQ(keyring_read("velkora.test.a", "acct"), "second – ünïcode");
  EXPECT_EQ(secret_tool_lookup("velkora.test.a", "acct"), "second – ünïcode");
  EXPECT_EQ(keyring_read("velkora.test.b", "acct"), "other service");

  keyring_delete("velkora.test.a", "acct");
  EXPECT_EQ(keyring_read("velkora.test.a", "acct"), std::nullopt);
  EXPECT_NO_THROW(keyring_delete("velkora.test.a", "acct"));  // nothing there: still fine
  EXPECT_EQ(keyring_read("velkora.test.b", "acct"), "other service");
  // There is no fixture to clean up here, so the test removes its last item itself.
  keyring_delete("velkora.test.b", "acct");
}

TEST_F(SecretCommands, RoundTripUnderTheApplicationIdentifier) {
  // An absent secret is answered with JSON null, not with a failure.
  EXPECT_EQ(call("secret_read", {{"account", "qrv2-session-token"}}).text, "null");
  const Answer saved =
      call("secret_save", {{"account", "qrv2-session-token"}, {"secret", "tok.a+b/c=="}});
  EXPECT_EQ(saved.kind, Answer::Kind::Json) << saved.text;
  EXPECT_EQ(secret_tool_lookup(settings::kIdentifier, "qrv2-session-token"), "tok.a+b/c==");
  // The answer is JSON text, so the quotes belong to the expected value; secret-tool above prints
  // the bare secret.
  EXPECT_EQ(call("secret_read", {{"account", "qrv2-session-token"}}).text, R"("tok.a+b/c==")");
  // Each account is its own item.
  EXPECT_EQ(call("secret_read", {{"account", "flow-capture-api-key"}}).text, "null");

  EXPECT_EQ(call("secret_delete", {{"account", "qrv2-session-token"}}).text, "null");
  EXPECT_EQ(call("secret_read", {{"account", "qrv2-session-token"}}).text, "null");
  EXPECT_EQ(secret_tool_lookup(settings::kIdentifier, "qrv2-session-token"), "<none>");
  EXPECT_EQ(call("secret_delete", {{"account", "qrv2-session-token"}}).text, "null");
}

TEST_F(SecretCommands, RefusesAccountsOutsideTheFixedList) {
  for (const char* command : {"secret_save", "secret_read", "secret_delete"}) {
    // One argument set serves all three commands; the account alone must cause the refusal, with
    // the same text each time.
    const Answer a = call(command, {{"account", "login"}, {"secret", "x"}});
    EXPECT_EQ(a.kind, Answer::Kind::Failure) << command;
    EXPECT_EQ(a.text, "unknown secret account: login") << command;
  }
  EXPECT_EQ(secret_tool_lookup(settings::kIdentifier, "login"), "<none>");
  // An allowed account is not enough: a save without a secret also fails.
  EXPECT_EQ(call("secret_save", {{"account", "qrv2-session-token"}}).kind, Answer::Kind::Failure);
}

// Without a Secret Service every command fails with a text that names the step and never the
// secret, and nothing is written anywhere instead.
TEST(SecretCommandsWithoutKeyring, FailWithoutFallingBackToAFile) {
  TempDir home;
  // The bus address names a socket that does not exist inside the temporary home, so connecting
  // fails. The home and XDG folders point there too, so a fallback file written under them would
  // be found by the scan at the end.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_CONFIG_HOME", (home.path() / "config").string()},
  };
  const auto saved = testing::invoke_harness(
      "secret_save", R"({"account":"qrv2-session-token","secret":"tok-never-kept"})", env);
  // Asserted, not expected, so the test stops here before reading a missing "error" value.
  ASSERT_TRUE(saved.answer().contains("error")) << saved.answer().dump();
  const std::string text = saved.answer()["error"];
  EXPECT_TRUE(text.starts_with("keyring save failed: ")) << text;
  EXPECT_EQ(text.find("tok-never-kept"), std::string::npos) << text;

  const auto read =
      testing::invoke_harness("secret_read", R"({"account":"qrv2-session-token"})", env);
  ASSERT_TRUE(read.answer().contains("error")) << read.answer().dump();
  EXPECT_TRUE(std::string(read.answer()["error"]).starts_with("keyring read failed: "));

  // Nothing landed on disk in place of the keyring.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    // Reached once per entry found, directories included; an empty home passes.
    ADD_FAILURE() << "unexpected file " << entry.path();
  }
}

}  // namespace
}  // namespace velkora
