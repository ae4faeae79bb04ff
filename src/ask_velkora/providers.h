#pragma once

// The assistant's model providers: a provider-neutral conversation model that the whole
// assistant keeps, the provider table, and `call_brain`, which sends the neutral history to one
// provider as a single request and parses the reply back into neutral blocks.
//
// Using it (the turn loop):
//
//   HttpClient client(model_client_options());
//   std::vector<NMsg> messages = {{Role::User, {Text{"What is on the timeline?"}}}};
//   ParsedTurn turn = call_brain(client, provider, model, system, tools, messages, key);
//   messages.push_back({Role::Assistant, turn.blocks});
//   if (!turn.done) { ...run each ToolUse, then append one user message holding a ToolResult
//                     per call (same `id` as `tool_use_id`, same `name`)... }
//
// Each call converts the whole history, sends one POST and reads one reply: no streaming, no
// retry, nothing kept between calls. A reply's blocks become history only when the caller
// appends them; blocks must be appended unchanged (Gemini expects the thought signature of a
// function call back exactly as received, in the same part as the call).
//
// Failures: every failure of a call is a ProviderError whose what() is the text the page
// shows, always beginning with the provider's display name:
//   "{name} request: {error}"   nothing could be sent or no answer arrived (connection, TLS,
//                               time-out, a key or model text that a request cannot carry)
//   "{name} {status}: {message}" a status outside 200..299; the message is the service's
//                               `error.message` (or `error.status`) text, else the first 300
//                               characters of the body
//   "{name} decode: {error}"    a 2xx status whose body is not JSON
// A 2xx reply that lacks the expected members is no failure: it parses to whatever was found.
// The provider key never appears in a failure text or a diagnostic line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/command_error.h"
#include "common/http_client.h"
#include "common/json_text.h"

namespace velkora::ask_velkora {

// One of the three model services. A small value type: compare with ==, copy freely.
class Provider {
 public:
  enum Kind : uint8_t { Anthropic, Gemini, Grok };

  constexpr Provider(Kind kind) : kind_(kind) {}  // implicit: Provider p = Provider::Grok

  // Trims white space and lowercases ASCII letters: "xai" or "grok" give Grok, "gemini" or
  // "google" Gemini, anything else (the empty text included) Anthropic. Never fails; every
  // command that takes a provider argument reads it through this.
  static Provider from_id(std::string_view text);

  constexpr Kind kind() const { return kind_; }
  friend constexpr bool operator==(Provider a, Provider b) = default;

  std::string_view id() const;             // "anthropic", "gemini", "grok"
  std::string_view display_name() const;   // "Anthropic", "Gemini", "Grok": begins failure texts
  std::string_view default_model() const;  // used when the page names no model
  std::string_view key_env() const;        // ANTHROPIC_API_KEY, GEMINI_API_KEY, XAI_API_KEY
  std::string_view key_prefix() const;     // how the vendor's keys begin (a setting)
  std::string base_url() const;            // the service's address (a run setting)

 private:
  Kind kind_;
};

enum class Role { User, Assistant };

// The three kinds of content block.
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

struct ToolUse {
  std::string id;    // the provider's call id (Gemini: "{name}-{k}", k counting within a reply)
  std::string name;  // the tool's name
  json input;        // the tool's arguments, any JSON value
  // Gemini's opaque signature of a function call, sent back unchanged; never set for the
  // other providers.
  std::optional<std::string> thought_signature;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};

struct ToolResult {
  std::string tool_use_id;  // the `id` of the ToolUse it answers
  std::string name;         // the tool's name
  std::string content;      // the tool's output
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

using NBlock = std::variant<Text, ToolUse, ToolResult>;

// One message of the history.
struct NMsg {
  Role role = Role::User;
  std::vector<NBlock> blocks;
  friend bool operator==(const NMsg&, const NMsg&) = default;
};

// A tool offered to the model.
struct ToolDef {
  std::string name;
  std::string description;
  json input_schema;  // a JSON Schema object describing the arguments
};

// One parsed reply.
struct ParsedTurn {
  std::vector<NBlock> blocks;  // the reply's Text and ToolUse blocks in reply order
  uint64_t input = 0;          // input tokens billed (without the cached ones for Gemini, Grok)
  uint64_t output = 0;         // output tokens
  uint64_t cache_read = 0;     // input tokens served from the provider's prompt cache
  bool done = true;            // the reply asks for no tool call
};

// A failed model call; what() is the whole failure text. A CommandError, so a command that
// lets it pass fails with exactly that text.
class ProviderError : public CommandError {
 public:
  using CommandError::CommandError;
};

// The HTTP client options for model calls: the connect and total time-outs of the settings,
// so that a provider that never answers cannot hold the assistant forever.
HttpClientOptions model_client_options();

// Sends the whole history to `provider` and parses the reply; throws ProviderError. Writes one
// line to standard error:
//   "[ask_velkora:call] {id} {model} {ms}ms text={n} tools={n} done={bool}
//   in/out/cache={i}/{o}/{c}"
// or "[ask_velkora:call] {id} {model} {ms}ms ERROR: {failure text}".
// `base_url` is where the provider's service is reached (Provider::base_url() unless a test
// points it at a stand-in).
ParsedTurn call_brain(HttpClient& client, Provider provider, std::string_view model,
                      std::string_view system, const std::vector<ToolDef>& tools,
                      const std::vector<NMsg>& messages, std::string_view key,
                      std::string_view base_url);
inline ParsedTurn call_brain(HttpClient& client, Provider provider, std::string_view model,
                             std::string_view system, const std::vector<ToolDef>& tools,
                             const std::vector<NMsg>& messages, std::string_view key) {
  return call_brain(client, provider, model, system, tools, messages, key, provider.base_url());
}

// ---- the pieces of call_brain, each usable on its own --------------------------------------

// A POST to the provider's one endpoint ("/v1/messages", "/v1beta/models/{model}:
// generateContent" with the model inserted unchanged, "/v1/chat/completions" under
// `base_url`) carrying `key` in the provider's own header; no body yet.
HttpRequest provider_post(Provider provider, std::string_view model, std::string_view key,
                          std::string_view base_url);

// The request that call_brain sends (method, URL, headers, body), built without sending.
HttpRequest brain_request(Provider provider, std::string_view model, std::string_view system,
                          const std::vector<ToolDef>& tools, const std::vector<NMsg>& messages,
                          std::string_view key, std::string_view base_url);

// Parses a provider's JSON reply.
ParsedTurn parse_reply(Provider provider, const json& reply);

// Adds "content-type: application/json", sends, and answers the JSON body of a 2xx reply;
// every failure is a ProviderError beginning with `display_name` (forms above). Any text equal
// to `key` in a quoted service message is hidden.
json post_json(HttpClient& client, HttpRequest request, std::string_view display_name,
               std::string_view key = {});

// The conversions (pure).
json anthropic_msg(const NMsg& message);
json gemini_msg(const NMsg& message);
// Appends zero or more chat-completions messages for `message` to `out` (a JSON array).
void openai_push(json& out, const NMsg& message);
// The schema as Gemini accepts it: "$id", "$schema", "$defs", "definitions", "title",
// "default", "examples" and "additionalProperties" removed from every object at every depth
// (property names included); a result that is no object with a `type` becomes
// {"properties": {}, "type": "object"}.
json gemini_schema(const json& schema);

// The JSON error message of a failed reply: `error.message`, or (only when `message` is absent)
// `error.status`, when that is a JSON text; nullopt otherwise.
std::optional<std::string> service_error_message(std::string_view body);

// `text` with every occurrence of `key` replaced by "[key hidden]", for texts that quote what a
// service sent back. Texts shorter than 8 characters are no real key and are left alone.
std::string hide_key(std::string text, std::string_view key);

// The address of a service path: `base_url` without trailing slashes, then `path`.
std::string service_url(std::string_view base_url, std::string_view path);

}  // namespace velkora::ask_velkora
