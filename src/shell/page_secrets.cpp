// The page's own secrets (the broker session's token, the Flow Capture API key): one keyring
// item per account, under the application identifier as the service. Only the accounts the page
// is known to keep are accepted, so the page cannot reach any other item of the keyring, and no
// secret ever appears in an answer other than `secret_read`'s or in a failure text.

#include <array>
#include <string>

#include "build_settings.h"
#include "common/keyring.h"
#include "shell/command_routes.h"

namespace velkora {
namespace {

constexpr std::array<std::string_view, 2> kAccounts = {"qrv2-session-token",
                                                       "flow-capture-api-key"};

std::string known_account(const Args& args) {
  auto account = args.get<std::string>("account");
  for (std::string_view known : kAccounts) {
    if (account == known)
      return account;
  }
  throw CommandError("unknown secret account: " + account);
}

Answer secret_save(const Args& args, CommandContext&) {
  const std::string account = known_account(args);
  const auto secret = args.get<std::string>("secret");
  try {
    keyring_save(settings::kIdentifier, account, secret,
                 std::string(settings::kProductName) + " (" + account + ")");
  } catch (const KeyringError& e) {
    throw CommandError(std::string("keyring save failed: ") + e.what());
  }
  return Answer::null();
}

Answer secret_read(const Args& args, CommandContext&) {
  const std::string account = known_account(args);
  try {
    const auto secret = keyring_read(settings::kIdentifier, account);
    return secret ? Answer::of(json(*secret)) : Answer::null();
  } catch (const KeyringError& e) {
    throw CommandError(std::string("keyring read failed: ") + e.what());
  }
}

Answer secret_delete(const Args& args, CommandContext&) {
  const std::string account = known_account(args);
  try {
    keyring_delete(settings::kIdentifier, account);
  } catch (const KeyringError& e) {
    throw CommandError(std::string("keyring delete failed: ") + e.what());
  }
  return Answer::null();
}

}  // namespace

void register_page_secret_commands(CommandTable& table) {
  table.add("secret_save", CommandKind::Sync, secret_save);
  table.add("secret_read", CommandKind::Sync, secret_read);
  table.add("secret_delete", CommandKind::Sync, secret_delete);
}

}  // namespace velkora
