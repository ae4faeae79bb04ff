/*
 * Cleans pasted provider keys, keeps them in the keyring and tries them out with one small
 * request. Pasted text passes through normalize_key before it is saved or tested, so both paths
 * work on the same key. Keyring failures become a CommandError on save and clear, but read as "no
 * key" in keychain_get. The commands registered at the end turn a provider id into a Provider and
 * hand over to these functions; the test command uses the key it is given and does not touch the
 * keyring.
 */
#include "ask_velkora/keys.h"

#include <array>

#include "build_settings.h"
#include "common/keyring.h"
#include "common/log.h"
#include "common/text_codec.h"
#include "common/utf8.h"
#include "shell/command_routes.h"

namespace velkora::ask_velkora {
namespace {

// Counted in characters rather than bytes, so the cut made for the log line does not split a
// multi-byte character.
constexpr size_t kLoggedBodyChars = 300;

// What services say in a refusal of a key, whatever its status (Gemini refuses a bad key with
// 400).
constexpr std::array<std::string_view, 6> kRefusalPhrases = {
    "api key not valid", "api_key_invalid",   "invalid x-api-key",
    "invalid api key",   "incorrect api key", "unauthenticated"};

bool is_quote(char c) {
  return c == '"' || c == '\'';
}

// Shared by store and clear, so that a failure to open is worded apart from a failure of the
// operation itself. keychain_get opens the keyring directly because it swallows the error anyway.
void open_keychain() {
  try {
    keyring_ensure_open();
  } catch (const KeyringError& e) {
    throw CommandError(std::string("keychain open: ") + e.what());
  }
}

// Handed to the keyring on save only; reading and deleting go by service and account, so this text
// can change without losing items.
std::string item_label(Provider provider) {
  return "Ask Velkora " + std::string(provider.display_name()) + " API key";
}

// The smallest request that the provider must authenticate: one "ping", one output token.
HttpRequest key_test_request(Provider provider, std::string_view key, std::string_view model,
                             std::string_view base_url) {
  HttpRequest request = provider_post(provider, model, key, base_url);
  const json ping = json::array({{{"content", "ping"}, {"role", "user"}}});
  json body;
  // Gemini's body nests the text in "parts" and the token limit in "generationConfig", and does
  // not name the model; there the model goes only to provider_post.
  if (provider == Provider::Gemini) {
    body = {{"contents",
             json::array({{{"parts", json::array({{{"text", "ping"}}})}, {"role", "user"}}})},
            {"generationConfig", {{"maxOutputTokens", 1}}}};
  } else {
    body = {{"max_tokens", 1}, {"messages", ping}, {"model", model}};
  }
  request.headers.emplace_back("content-type", "application/json");
  request.body = HttpBody::bytes(to_json_text(body));
  return request;
}

// Counts all characters, then takes off the ASCII bytes, each of which is one character. "ключ-1"
// has 6 characters and 2 ASCII bytes, which gives 4. The cast matters where char is signed: bytes
// from 0x80 up would otherwise be negative and pass for ASCII.
size_t non_ascii_chars(std::string_view text) {
  size_t ascii = 0;
  for (const char c : text)
    ascii += static_cast<unsigned char>(c) < 0x80 ? 1 : 0;
  return utf8_char_count(text) - ascii;
}

}  // namespace

std::string normalize_key(Provider provider, std::string_view pasted) {
  std::string_view text = trim_unicode_whitespace(pasted);
  // Each end is stripped on its own, so unpaired, doubled or mixed quotes go too. For "export
  // X='sk-1'" this takes the closing quote, which the prefix search below would otherwise leave on
  // the key.
  while (!text.empty() && is_quote(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back()))
    text.remove_suffix(1);
  // Trims again for white space that stood inside the quotes.
  text = trim_unicode_whitespace(text);

  // A key inside an assignment or a header line ("export X='sk-…'", "x-api-key: sk-…") starts
  // at the vendor's prefix.
  const std::string_view prefix = provider.key_prefix();
  // An empty prefix must skip this branch: find("") gives 0, and the first word would be returned,
  // "Bearer" instead of the key.
  if (const size_t at = prefix.empty() ? std::string_view::npos : text.find(prefix);
      at != std::string_view::npos) {
    const std::string_view from = text.substr(at);
    return std::string(from.substr(0, find_unicode_whitespace(from)));
  }
  // Otherwise the longest word is the key ("Bearer abc…").
  std::string_view best;
  size_t best_chars = 0;
  for (const std::string_view word : split_unicode_whitespace(text)) {
    const size_t chars = utf8_char_count(word);
    // With >= the later of two equally long words wins: in "Bearer abc123" both have 6 characters,
    // and "abc123" is returned. Text without words leaves `best` empty, which the callers check
    // for.
    if (chars >= best_chars) {
      best = word;
      best_chars = chars;
    }
  }
  return std::string(best);
}

// This name and keychain_account together address the item; changing either one leaves keys that
// are already saved unfound.
std::string keychain_service() {
  std::string service = settings::kIdentifier;
  service += ".ask-velkora";
  return service;
}

std::string keychain_account(Provider provider) {
  return std::string(provider.id()) + "-api-key";
}

std::optional<std::string> keychain_get(Provider provider) {
  try {
    keyring_ensure_open();
    const std::optional<std::string> stored =
        keyring_read(keychain_service(), keychain_account(provider));
    if (!stored)
      return std::nullopt;
    // Cleaned again on reading, since keychain_store writes what it is given and the item may hold
    // untidy text.
    std::string key = normalize_key(provider, *stored);
    if (key.empty())
      return std::nullopt;
    return key;
  } catch (const std::exception&) {
    // A locked or failing keyring therefore looks the same as a missing key, and
    // ask_velkora_has_api_key answers false for both.
    return std::nullopt;
  }
}

void keychain_store(Provider provider, std::string_view key) {
  open_keychain();
  try {
    keyring_save(keychain_service(), keychain_account(provider), key, item_label(provider));
  } catch (const KeyringError& e) {
    throw CommandError(std::string("keychain save: ") + e.what());
  }
}

void keychain_clear(Provider provider) {
  open_keychain();
  try {
    keyring_delete(keychain_service(), keychain_account(provider));
  } catch (const KeyringError& e) {
    throw CommandError(std::string("keychain clear: ") + e.what());
  }
}

// Input such as a pair of quotes with nothing between them normalises to nothing and so deletes
// the stored key.
void save_api_key(Provider provider, std::string_view pasted) {
  const std::string key = normalize_key(provider, pasted);
  if (key.empty())
    keychain_clear(provider);
  else
    keychain_store(provider, key);
}

void validate_key(Provider provider, std::string_view key, std::string_view model,
                  std::string_view base_url) {
  const std::string id(provider.id());
  // Describes the key by its shape alone. For a provider with an empty prefix, prefix_ok is true
  // whatever the key is.
  log_info("ask_velkora:test",
           "provider=" + id + " model=" + std::string(model) +
               " key chars=" + std::to_string(utf8_char_count(key)) +
               " prefix_ok=" + (key.starts_with(provider.key_prefix()) ? "true" : "false") +
               " non_ascii=" + std::to_string(non_ascii_chars(key)));

  const HttpRequest request = key_test_request(provider, key, model, base_url);
  HttpResponse response;
  try {
    HttpClient client(model_client_options());
    response = client.fetch(request);
  } catch (const HttpError& e) {
    // A failure while the body was being read still carries the status, and that is enough for a
    // verdict: a 401 whose body broke off is still a refusal. Any other failure says nothing about
    // the key and is reported as unreachable.
    if (e.stage != HttpError::Stage::Body || !e.head)
      throw CommandError("Couldn't reach " + id + ": " + hide_key(e.what(), key));
    // The status arrived; a body that broke off reads as empty.
    response.head = *e.head;
    response.body.clear();
  }
  // Hidden once, ahead of both uses, the log line and the thrown message. Cutting the body first
  // could leave a piece of the key that no longer matches the whole.
  const std::string body = hide_key(http_response_text(response.head, response.body), key);
  const std::string status = std::to_string(response.head.status);
  log_info("ask_velkora:test", id + " status=" + status + " body=" +
                                   std::string(utf8_first_chars(body, kLoggedBodyChars)));
  if (response.head.success())
    return;

  // The phrases are matched against lower-cased text, so a new entry in kRefusalPhrases must be
  // lower case itself or it will not match.
  const std::string lower = ascii_lower(body);
  // These two statuses count as a refusal whatever the body says; any other status needs one of
  // the phrases. A 400 with "API key not valid" is refused, a 429 without a phrase is not.
  bool refused = response.head.status == 401 || response.head.status == 403;
  for (const std::string_view phrase : kRefusalPhrases)
    refused = refused || lower.find(phrase) != std::string::npos;
  // Anything else (a rate limit, a model the service does not offer, a server error) says
  // nothing against the key.
  if (!refused)
    return;
  throw CommandError(id + " " + status + ": " +
                     service_error_message(body).value_or("invalid / unauthorized key"));
}

void test_api_key(Provider provider, const std::optional<std::string>& model,
                  std::string_view pasted, std::string_view base_url) {
  const std::string key = normalize_key(provider, pasted);
  if (key.empty())
    throw CommandError("Enter a key to test.");
  // A blank model counts as none given, so an empty field in the caller's form falls back to the
  // provider's default.
  const bool named = model && !trim_unicode_whitespace(*model).empty();
  validate_key(provider, key, named ? std::string_view(*model) : provider.default_model(),
               base_url);
}

}  // namespace velkora::ask_velkora

namespace velkora {

void register_ask_velkora_key_commands(CommandTable& table) {
  using namespace ask_velkora;
  table.add("ask_velkora_has_api_key", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const Provider provider = Provider::from_id(args.get<std::string>("provider"));
    // Answers with a boolean only; the key itself is not part of the answer.
    return Answer::of(json(keychain_get(provider).has_value()));
  });
  table.add("ask_velkora_save_api_key", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const Provider provider = Provider::from_id(args.get<std::string>("provider"));
    save_api_key(provider, args.get<std::string>("key"));
    return Answer::null();
  });
  table.add("ask_velkora_clear_api_key", CommandKind::Sync, [](const Args& args, CommandContext&) {
    keychain_clear(Provider::from_id(args.get<std::string>("provider")));
    return Answer::null();
  });
  // Asynchronous because it waits for the provider over the network. Its key argument is called
  // "apiKey", while the save command takes "key".
  table.add("ask_velkora_test_api_key", CommandKind::Async, [](const Args& args, CommandContext&) {
    const Provider provider = Provider::from_id(args.get<std::string>("provider"));
    const auto model = args.get<std::optional<std::string>>("model");
    const auto api_key = args.get<std::string>("apiKey");
    test_api_key(provider, model, api_key, provider.base_url());
    return Answer::null();
  });
}

}  // namespace velkora
