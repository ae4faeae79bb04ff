#pragma once

// The system keyring: one secret per (service, account), kept by the platform's secret store
// (the Secret Service on this platform). There is no fallback: without a reachable keyring
// every call fails, and nothing is ever written anywhere else.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkora {

// A keyring failure; what() is the store's own reason and never contains a secret.
class KeyringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes sure that the keyring answers without asking the user anything: the secret store is
// reachable and its default collection exists and is unlocked. Throws KeyringError at once
// otherwise. (Storing into or reading from a locked keyring would raise an unlock prompt and
// hold the calling thread until someone answers it, or for ever where no prompt can show.)
void keyring_ensure_open();

// Keeps `secret` under (service, account), replacing an earlier item; `label` is what keyring
// managers show for it.
void keyring_save(std::string_view service, std::string_view account, std::string_view secret,
                  std::string_view label);

// The secret under (service, account), or nullopt when there is none.
std::optional<std::string> keyring_read(std::string_view service, std::string_view account);

// Removes the item under (service, account); a missing item counts as success.
void keyring_delete(std::string_view service, std::string_view account);

}  // namespace velkora
