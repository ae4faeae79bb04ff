#pragma once

// The user's provider keys: one keyring item per provider (service "{app identifier}
// .ask-velkora", account "{provider id}-api-key", so `secret-tool lookup service … account …`
// finds it), the cleaning of pasted keys, and the key test. Nothing is kept in memory: every
// call opens the item anew. No key ever appears in a log line or a failure text.
//
// Commands: ask_velkora_has_api_key, ask_velkora_save_api_key, ask_velkora_clear_api_key
// (synchronous) and ask_velkora_test_api_key (asynchronous).

#include <optional>
#include <string>
#include <string_view>

#include "ask_velkora/providers.h"

namespace velkora::ask_velkora {

// The key inside whatever the user pasted: surrounding white space and quotes removed; then,
// when the provider's key prefix occurs, from its first occurrence to the next white space;
// otherwise the longest word (the last of equally long ones). Possibly empty.
std::string normalize_key(Provider provider, std::string_view pasted);

std::string keychain_service();                   // "{app identifier}.ask-velkora"
std::string keychain_account(Provider provider);  // "anthropic-api-key", …

// The stored key, normalised; nothing when the keyring cannot be used, holds no item, or the
// item normalises to nothing.
std::optional<std::string> keychain_get(Provider provider);

// Stores `key` (already normalised) as the provider's item. Throws CommandError with
// "keychain open: {e}" or "keychain save: {e}".
void keychain_store(Provider provider, std::string_view key);

// Removes the provider's item; a missing item is success. Throws CommandError with
// "keychain open: {e}" or "keychain clear: {e}".
void keychain_clear(Provider provider);

// The save command: stores the normalised key, or removes the item when it normalises to
// nothing.
void save_api_key(Provider provider, std::string_view pasted);

// The key test command: normalises the pasted key (an empty one fails with "Enter a key to
// test." and sends nothing), picks the model (`model` when not blank, else the default) and
// runs validate_key against `base_url`.
void test_api_key(Provider provider, const std::optional<std::string>& model,
                  std::string_view pasted, std::string_view base_url);

// One minimal request (at most one output token) with `key`; returns when the provider did not
// refuse the key (a rate limit, an unknown model or a server error are no refusal). Throws
// CommandError with "Couldn't reach {id}: {error}" or, for a refused key, "{id} {status}:
// {message}" (the service's message, else "invalid / unauthorized key"). Writes two lines to
// standard error, with the key's length and shape but never the key.
void validate_key(Provider provider, std::string_view key, std::string_view model,
                  std::string_view base_url);

}  // namespace velkora::ask_velkora
