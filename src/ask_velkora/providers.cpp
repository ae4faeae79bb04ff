/*
 * Converts the neutral conversation history into one JSON request for Anthropic, Gemini or Grok,
 * sends it and turns the reply back into Text and ToolUse blocks. call_brain drives the path:
 * brain_request joins provider_post's URL and headers with a provider-specific body, post_json
 * yields parsed JSON or a ProviderError, and parse_reply picks the matching reader. The readers
 * reach into a reply through member and element, which pass null along, so a missing level ends as
 * an empty text or a zero count, not an error. Nothing is kept between calls; the provider table
 * is constant, and addresses and time-outs come from the run settings.
 */
#include "ask_velkora/providers.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "build_settings.h"
#include "common/json_record.h"
#include "common/log.h"
#include "common/run_settings.h"
#include "common/text_codec.h"
#include "common/utf8.h"

namespace velkora::ask_velkora {
namespace {

// Sent as max_tokens to Anthropic and Grok and as maxOutputTokens to Gemini, so a change here
// moves the reply limit for all three.
constexpr uint64_t kMaxOutputTokens = 8192;
constexpr size_t kQuotedBodyChars = 300;

struct ProviderRow {
  std::string_view id;
  std::string_view display_name;
  std::string_view default_model;
  std::string_view key_env;
  std::string_view key_prefix;
  // A pointer to member, not an address: the table can stay constexpr while Provider::base_url()
  // reads the value from the run settings at each call.
  std::string RunSettings::*base_url;
};

// Rows stand in the order of Provider::Kind because row() indexes by the enum value: Gemini is 1,
// so it must be the second row. A new Kind needs a row at its own index and a case in
// provider_post, brain_request and parse_reply.
constexpr std::array<ProviderRow, 3> kProviders = {{
    {"anthropic", "Anthropic", "claude-opus-4-8", "ANTHROPIC_API_KEY",
     settings::kAnthropicKeyPrefix, &RunSettings::anthropic_base_url},
    {"gemini", "Gemini", "gemini-3.5-flash", "GEMINI_API_KEY", settings::kGeminiKeyPrefix,
     &RunSettings::gemini_base_url},
    {"grok", "Grok", "grok-4", "XAI_API_KEY", settings::kGrokKeyPrefix,
     &RunSettings::grok_base_url},
}};

const ProviderRow& row(Provider p) {
  return kProviders[p.kind()];
}

// ---- reading replies ------------------------------------------------------------------------

const json* member(const json* value, std::string_view key) {
  // Null in gives null out, and so does a value that is not an object, so lookups can be nested
  // with no checks between them. The result points into the caller's JSON and is valid only as
  // long as that is.
  if (value == nullptr || !value->is_object())
    return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The array counterpart of member: an index past the end gives null, so an empty "candidates" or
// "choices" list reads like an absent one.
const json* element(const json* value, size_t index) {
  if (value == nullptr || !value->is_array() || index >= value->size())
    return nullptr;
  return &(*value)[index];
}

// Points at the string stored inside the JSON value, without a copy. Null means absent or not a
// string, which keeps both apart from a text that is present but empty.
const std::string* text_at(const json* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::string text_or_empty(const json* value) {
  const std::string* text = text_at(value);
  return text != nullptr ? *text : std::string();
}

// A token count: only a non-negative JSON integer counts; anything else is 0.
uint64_t count_at(const json* value) {
  if (value == nullptr)
    return 0;
  if (value->is_number_unsigned())
    return value->get<uint64_t>();
  // Parsed non-negative integers are already stored as unsigned, so this branch serves signed
  // values built in code. A count of -5 falls through to 0, and so does 12.0, which is a
  // floating-point number.
  if (value->is_number_integer() && value->get<int64_t>() >= 0)
    return static_cast<uint64_t>(value->get<int64_t>());
  return 0;
}

// A reply text that is not blank, kept as received.
void add_text(std::vector<NBlock>& blocks, const json* value) {
  const std::string* text = text_at(value);
  // Trimming serves only the test: " \n" adds no block, while " hi " is stored with its spaces.
  if (text != nullptr && !trim_unicode_whitespace(*text).empty())
    blocks.emplace_back(Text{*text});
}

// Only an absent member is replaced. A present value is copied whatever its type, so a JSON null
// stays null.
json value_or_empty_object(const json* value) {
  return value != nullptr ? *value : json::object();
}

// Gemini and Grok include cached tokens in the prompt total, so they are taken out to keep input
// and cache_read from overlapping: a prompt of 1000 with 300 cached gives 700. If cached exceeds
// prompt the result is 0, because the unsigned subtraction would wrap to a huge count.
uint64_t minus_cached(uint64_t prompt, uint64_t cached) {
  return cached > prompt ? 0 : prompt - cached;
}

// Keeps text and tool_use items in reply order and skips other types. The counts need no
// subtraction, since Anthropic reports input_tokens without the tokens read from its cache.
ParsedTurn parse_anthropic(const json& reply) {
  ParsedTurn turn;
  bool read_tool_use = false;
  if (const json* content = member(&reply, "content"); content != nullptr && content->is_array()) {
    for (const json& item : *content) {
      const std::string type = text_or_empty(member(&item, "type"));
      if (type == "text") {
        add_text(turn.blocks, member(&item, "text"));
      } else if (type == "tool_use") {
        read_tool_use = true;
        turn.blocks.emplace_back(ToolUse{.id = text_or_empty(member(&item, "id")),
                                         .name = text_or_empty(member(&item, "name")),
                                         .input = value_or_empty_object(member(&item, "input"))});
      }
    }
  }
  const std::string* stop_reason = text_at(member(&reply, "stop_reason"));
  // Two signs are needed for a further turn: a tool_use item was read and the stop reason says so.
  // With stop_reason "max_tokens" done is true even if a ToolUse stands in turn.blocks, so callers
  // must go by done and not by the blocks alone.
  turn.done = !(read_tool_use && stop_reason != nullptr && *stop_reason == "tool_use");
  const json* usage = member(&reply, "usage");
  turn.input = count_at(member(usage, "input_tokens"));
  turn.output = count_at(member(usage, "output_tokens"));
  turn.cache_read = count_at(member(usage, "cache_read_input_tokens"));
  return turn;
}

// Reads the first candidate only. Whether the turn is done follows from the number of function
// calls found; no finish reason is consulted.
ParsedTurn parse_gemini(const json& reply) {
  ParsedTurn turn;
  // Gemini gives function calls no ids: each reply numbers its own calls from 0.
  size_t calls = 0;
  const json* parts = member(member(element(member(&reply, "candidates"), 0), "content"), "parts");
  if (parts != nullptr && parts->is_array()) {
    for (const json& part : *parts) {
      // A part is checked for text and for a call independently; if it holds both, the text block
      // comes first.
      add_text(turn.blocks, member(&part, "text"));
      const json* call = member(&part, "functionCall");
      if (call == nullptr)
        continue;
      std::string name = text_or_empty(member(call, "name"));
      // The counter runs over the whole reply, not per name: calls to "read" and "list" become
      // "read-0" and "list-1", and two calls to "read" stay distinct. The next reply starts at 0
      // again, so ids are unique only within one reply. This must run before name is moved below.
      std::string id = name + "-" + std::to_string(calls++);
      std::optional<std::string> signature;
      // Without a signature the field stays nullopt, which makes gemini_msg leave the member out.
      if (const std::string* s = text_at(member(&part, "thoughtSignature")))
        signature = *s;
      turn.blocks.emplace_back(ToolUse{.id = std::move(id),
                                       .name = std::move(name),
                                       .input = value_or_empty_object(member(call, "args")),
                                       .thought_signature = std::move(signature)});
    }
  }
  turn.done = calls == 0;
  const json* usage = member(&reply, "usageMetadata");
  const uint64_t cached = count_at(member(usage, "cachedContentTokenCount"));
  turn.input = minus_cached(count_at(member(usage, "promptTokenCount")), cached);
  turn.output = count_at(member(usage, "candidatesTokenCount"));
  turn.cache_read = cached;
  return turn;
}

// Reads the first choice only. Its text and its calls sit in separate members, so the text block
// is placed before the calls.
ParsedTurn parse_grok(const json& reply) {
  ParsedTurn turn;
  const json* message = member(element(member(&reply, "choices"), 0), "message");
  add_text(turn.blocks, member(message, "content"));
  const json* calls = member(message, "tool_calls");
  if (calls != nullptr && calls->is_array()) {
    for (const json& call : *calls) {
      const json* function = member(&call, "function");
      const std::string* arguments = text_at(member(function, "arguments"));
      // Chat completions deliver the arguments as a text that itself holds JSON, hence this second
      // parse. An absent text reads as "{}". With exceptions off, malformed JSON gives a discarded
      // value, which is replaced by an empty object so that the call keeps its id and name and can
      // still be answered.
      json input = json::parse(arguments != nullptr ? *arguments : std::string("{}"), nullptr,
                               /*allow_exceptions=*/false);
      if (input.is_discarded())
        input = json::object();
      turn.blocks.emplace_back(ToolUse{.id = text_or_empty(member(&call, "id")),
                                       .name = text_or_empty(member(function, "name")),
                                       .input = std::move(input)});
    }
  }
  // An absent, null or empty tool_calls all mean that no tool was asked for.
  turn.done = calls == nullptr || !calls->is_array() || calls->empty();
  const json* usage = member(&reply, "usage");
  const uint64_t cached = count_at(member(member(usage, "prompt_tokens_details"), "cached_tokens"));
  turn.input = minus_cached(count_at(member(usage, "prompt_tokens")), cached);
  turn.output = count_at(member(usage, "completion_tokens"));
  turn.cache_read = cached;
  return turn;
}

// ---- building requests ----------------------------------------------------------------------

std::string_view role_text(Role role) {
  return role == Role::User ? "user" : "assistant";
}

// The system text is a top-level member here, not a message, and the tool schemas go out
// unchanged, unlike Gemini's.
json anthropic_body(std::string_view model, std::string_view system,
                    const std::vector<ToolDef>& tools, const std::vector<NMsg>& messages) {
  json body = {{"max_tokens", kMaxOutputTokens},
               {"messages", json::array()},
               {"model", model},
               {"system", system},
               {"tools", json::array()}};
  for (const NMsg& m : messages)
    body["messages"].push_back(anthropic_msg(m));
  for (const ToolDef& t : tools) {
    body["tools"].push_back(
        {{"description", t.description}, {"input_schema", t.input_schema}, {"name", t.name}});
  }
  return body;
}

// Takes no model, because Gemini reads it from the URL that provider_post builds. Schemas pass
// through gemini_schema first.
json gemini_body(std::string_view system, const std::vector<ToolDef>& tools,
                 const std::vector<NMsg>& messages) {
  json declarations = json::array();
  for (const ToolDef& t : tools) {
    declarations.push_back({{"description", t.description},
                            {"name", t.name},
                            {"parameters", gemini_schema(t.input_schema)}});
  }
  json body = {
      {"contents", json::array()},
      {"generationConfig", {{"maxOutputTokens", kMaxOutputTokens}}},
      {"system_instruction", {{"parts", json::array({{{"text", system}}})}}},
      {"tools", json::array({{{"functionDeclarations", std::move(declarations)}}})},
  };
  for (const NMsg& m : messages)
    body["contents"].push_back(gemini_msg(m));
  return body;
}

json grok_body(std::string_view model, std::string_view system, const std::vector<ToolDef>& tools,
               const std::vector<NMsg>& messages) {
  // Chat completions have no separate system member, so the system text must open the list, ahead
  // of the history.
  json list = json::array({{{"content", system}, {"role", "system"}}});
  // openai_push appends by itself because one neutral message can become several entries: two tool
  // results and a text give three.
  for (const NMsg& m : messages)
    openai_push(list, m);
  json offered = json::array();
  for (const ToolDef& t : tools) {
    offered.push_back(
        {{"function",
          {{"description", t.description}, {"name", t.name}, {"parameters", t.input_schema}}},
         {"type", "function"}});
  }
  return {{"max_tokens", kMaxOutputTokens},
          {"messages", std::move(list)},
          {"model", model},
          {"tools", std::move(offered)}};
}

// The texts of a message's Text blocks, each after a line feed once the joined text so far is
// not empty (so empty texts add nothing).
std::string joined_text(const NMsg& message) {
  std::string joined;
  for (const NBlock& block : message.blocks) {
    if (const Text* t = std::get_if<Text>(&block)) {
      // The line feed depends on what is joined so far, not on the block at hand: the texts "a"
      // and "b" give "a\nb", and an empty first text adds no leading line feed.
      if (!joined.empty())
        joined += '\n';
      joined += t->text;
    }
  }
  return joined;
}

// Builds a cleaned copy and leaves the input as it is. For example
// {"type":"object","title":"T","properties":{"n":{"type":"integer","default":1}}} becomes
// {"type":"object","properties":{"n":{"type":"integer"}}}.
json clean_schema(const json& value) {
  static constexpr std::array<std::string_view, 8> kDropped = {
      "$id",   "$schema", "$defs",    "definitions",
      "title", "default", "examples", "additionalProperties"};
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, inner] : value.items()) {
      if (std::find(kDropped.begin(), kDropped.end(), key) == kDropped.end())
        out[key] = clean_schema(inner);
    }
    return out;
  }
  // Arrays are walked too, since lists such as "anyOf" hold schemas of their own. Lists of plain
  // texts such as "required" come out unchanged.
  if (value.is_array()) {
    json out = json::array();
    for (const json& inner : value)
      out.push_back(clean_schema(inner));
    return out;
  }
  return value;
}

// The steady clock keeps the figure right when the system time is adjusted. The cast cuts off
// fractions, so 1.9 ms prints as 1.
std::string elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return std::to_string(ms.count());
}

}  // namespace

// ---- the provider table ---------------------------------------------------------------------

Provider Provider::from_id(std::string_view text) {
  const std::string id = ascii_lower(trim_unicode_whitespace(text));
  if (id == "xai" || id == "grok")
    return Grok;
  if (id == "gemini" || id == "google")
    return Gemini;
  return Anthropic;
}

std::string_view Provider::id() const {
  return row(*this).id;
}
std::string_view Provider::display_name() const {
  return row(*this).display_name;
}
std::string_view Provider::default_model() const {
  return row(*this).default_model;
}
std::string_view Provider::key_env() const {
  return row(*this).key_env;
}
std::string_view Provider::key_prefix() const {
  return row(*this).key_prefix;
}
std::string Provider::base_url() const {
  // The .* operator binds more loosely than the call and the dot, so the row's member pointer is
  // fetched first and then applied to the settings.
  return run_settings().*row(*this).base_url;
}

HttpClientOptions model_client_options() {
  // One copy of the settings supplies both time-outs, so they belong to the same state.
  const RunSettings config = run_settings();
  HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(config.model_connect_timeout_seconds);
  options.total_timeout = std::chrono::seconds(config.model_total_timeout_seconds);
  return options;
}

// ---- conversions ----------------------------------------------------------------------------

json anthropic_msg(const NMsg& message) {
  json content = json::array();
  for (const NBlock& block : message.blocks) {
    if (const auto* t = std::get_if<Text>(&block)) {
      content.push_back({{"text", t->text}, {"type", "text"}});
    } else if (const auto* u = std::get_if<ToolUse>(&block)) {
      content.push_back(
          {{"id", u->id}, {"input", u->input}, {"name", u->name}, {"type", "tool_use"}});
    } else if (const auto* r = std::get_if<ToolResult>(&block)) {
      // Anthropic pairs a result with its call through tool_use_id, so the tool's name is not
      // sent.
      content.push_back({{"content", r->content},
                         {"is_error", r->is_error},
                         {"tool_use_id", r->tool_use_id},
                         {"type", "tool_result"}});
    }
  }
  return {{"content", std::move(content)}, {"role", role_text(message.role)}};
}

json gemini_msg(const NMsg& message) {
  json parts = json::array();
  for (const NBlock& block : message.blocks) {
    if (const auto* t = std::get_if<Text>(&block)) {
      parts.push_back({{"text", t->text}});
    } else if (const auto* u = std::get_if<ToolUse>(&block)) {
      json part = {{"functionCall", {{"args", u->input}, {"name", u->name}}}};
      // The signature belongs beside functionCall in the same part, not inside it; Gemini expects
      // it back where it was.
      if (u->thought_signature)
        part["thoughtSignature"] = *u->thought_signature;
      parts.push_back(std::move(part));
    } else if (const auto* r = std::get_if<ToolResult>(&block)) {
      // The made-up call id is not sent; the result is tied to its call by name, which is why
      // ToolResult carries one. The response member must be an object, so the output text is
      // wrapped together with the error flag.
      parts.push_back({{"functionResponse",
                        {{"name", r->name},
                         {"response", {{"is_error", r->is_error}, {"result", r->content}}}}}});
    }
  }
  // Gemini names the assistant's side "model", so role_text does not fit here.
  return {{"parts", std::move(parts)}, {"role", message.role == Role::User ? "user" : "model"}};
}

void openai_push(json& out, const NMsg& message) {
  if (message.role == Role::Assistant) {
    const std::string text = joined_text(message);
    // A message that holds only tool calls has null as its content, not an empty text.
    json item = {{"content", text.empty() ? json(nullptr) : json(text)}, {"role", "assistant"}};
    json calls = json::array();
    for (const NBlock& block : message.blocks) {
      if (const auto* u = std::get_if<ToolUse>(&block)) {
        // The input is written out as JSON text, the reverse of the second parse in parse_grok.
        calls.push_back({{"function", {{"arguments", to_json_text(u->input)}, {"name", u->name}}},
                         {"id", u->id},
                         {"type", "function"}});
      }
    }
    // The member is added only when there are calls, so a plain text answer carries no empty list.
    if (!calls.empty())
      item["tool_calls"] = std::move(calls);
    out.push_back(std::move(item));
    return;
  }
  // The chat-completions API wants each tool answer right after the call it answers, so the
  // tool messages go first and the user's own words after them.
  for (const NBlock& block : message.blocks) {
    if (const auto* r = std::get_if<ToolResult>(&block)) {
      // A tool message has no error flag, so is_error is not passed on and the model can learn of
      // a failure only from content.
      out.push_back({{"content", r->content}, {"role", "tool"}, {"tool_call_id", r->tool_use_id}});
    }
  }
  const std::string text = joined_text(message);
  // A message made of tool results alone ends here without a user entry.
  if (!text.empty())
    out.push_back({{"content", text}, {"role", "user"}});
}

json gemini_schema(const json& schema) {
  json cleaned = clean_schema(schema);
  // A tool without arguments may come with the schema {}, which has no type; it is sent as an
  // object with no properties.
  if (!cleaned.is_object() || !cleaned.contains("type"))
    return {{"properties", json::object()}, {"type", "object"}};
  return cleaned;
}

// ---- requests and replies -------------------------------------------------------------------

std::string service_url(std::string_view base_url, std::string_view path) {
  // Paths begin with a slash, so the base must not end in one: "base//" with "/v1/messages" gives
  // "base/v1/messages". An empty base ends the loop at once.
  while (base_url.ends_with('/'))
    base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

// Each provider has its own header for the key. The model matters only for Gemini, where it is
// part of the path; the other two carry it in the body.
HttpRequest provider_post(Provider provider, std::string_view model, std::string_view key,
                          std::string_view base_url) {
  HttpRequest request{.method = HttpMethod::Post, .carries_credentials = true};
  switch (provider.kind()) {
    case Provider::Anthropic:
      request.url = service_url(base_url, "/v1/messages");
      request.headers = {{"x-api-key", std::string(key)}, {"anthropic-version", "2023-06-01"}};
      break;
    case Provider::Gemini:
      request.url =
          service_url(base_url, "/v1beta/models/" + std::string(model) + ":generateContent");
      request.headers = {{"x-goog-api-key", std::string(key)}};
      break;
    case Provider::Grok:
      request.url = service_url(base_url, "/v1/chat/completions");
      request.headers = {{"authorization", "Bearer " + std::string(key)}};
      break;
  }
  return request;
}

HttpRequest brain_request(Provider provider, std::string_view model, std::string_view system,
                          const std::vector<ToolDef>& tools, const std::vector<NMsg>& messages,
                          std::string_view key, std::string_view base_url) {
  HttpRequest request = provider_post(provider, model, key, base_url);
  json body;
  switch (provider.kind()) {
    case Provider::Anthropic:
      body = anthropic_body(model, system, tools, messages);
      break;
    case Provider::Gemini:
      body = gemini_body(system, tools, messages);
      break;
    case Provider::Grok:
      body = grok_body(model, system, tools, messages);
      break;
  }
  // The body is serialized only after the provider's builder has finished, and post_json later
  // adds the matching content type.
  request.body = HttpBody::bytes(to_json_text(body));
  return request;
}

ParsedTurn parse_reply(Provider provider, const json& reply) {
  switch (provider.kind()) {
    case Provider::Anthropic:
      return parse_anthropic(reply);
    case Provider::Gemini:
      return parse_gemini(reply);
    case Provider::Grok:
      return parse_grok(reply);
  }
  // Reached only by a kind outside the three named values; the empty turn counts as done, which
  // ends the turn loop.
  return {};
}

std::optional<std::string> service_error_message(std::string_view body) {
  // A body that is not JSON, such as an HTML error page, parses to a discarded value. That is no
  // object, so the lookups below give null and the result is nullopt.
  const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  const json* error = member(&parsed, "error");
  const json* message = member(error, "message");
  // The status is consulted only when message is absent. A message that is present but not a text
  // gives nullopt, and post_json then quotes the body.
  const json* chosen = message != nullptr ? message : member(error, "status");
  if (const std::string* text = text_at(chosen))
    return *text;
  return std::nullopt;
}

std::string hide_key(std::string text, std::string_view key) {
  return hide_secret(std::move(text), key, "[key hidden]");
}

json post_json(HttpClient& client, HttpRequest request, std::string_view display_name,
               std::string_view key) {
  const std::string name(display_name);
  // The request was taken by value, so this header does not reach the caller's copy.
  request.headers.emplace_back("content-type", "application/json");
  HttpResponse response;
  try {
    response = client.fetch(request);
  } catch (const HttpError& e) {
    // Without a response head there is no status to judge, so the failure is reported as a request
    // that got no answer.
    if (e.stage != HttpError::Stage::Body || !e.head)
      throw ProviderError(name + " request: " + hide_key(e.what(), key));
    // The answer arrived but its body broke off: judged as an empty body.
    response.head = *e.head;
    // Any partial body is dropped. A broken 500 reply is still reported with its status, and a
    // broken 2xx reply goes on to the decode step with nothing to parse.
    response.body.clear();
  }
  const std::string text = http_response_text(response.head, response.body);
  if (response.head.success()) {
    try {
      return parse_json_document(text).value;
    } catch (const JsonReadError& e) {
      // The parser's description may quote the text it stumbled over.
      throw ProviderError(name + " decode: " + hide_key(e.what(), key));
    }
  }
  // The key is hidden before the cut: were the body cut first, a key lying across the 300th
  // character would leave a fragment that no longer matches. The cut counts characters, not bytes,
  // so no UTF-8 sequence is split.
  std::string message = service_error_message(text).value_or(
      std::string(utf8_first_chars(hide_key(text, key), kQuotedBodyChars)));
  // Hiding again covers the other source of the message, the service's own error text, which has
  // not been through hide_key yet.
  throw ProviderError(name + " " + std::to_string(response.head.status) + ": " +
                      hide_key(std::move(message), key));
}

ParsedTurn call_brain(HttpClient& client, Provider provider, std::string_view model,
                      std::string_view system, const std::vector<ToolDef>& tools,
                      const std::vector<NMsg>& messages, std::string_view key,
                      std::string_view base_url) {
  // Taken before the request is built, so the logged time covers conversion, transfer and parsing.
  const auto start = std::chrono::steady_clock::now();
  const std::string head = std::string(provider.id()) + " " + std::string(model) + " ";
  try {
    const json reply =
        post_json(client, brain_request(provider, model, system, tools, messages, key, base_url),
                  provider.display_name(), key);
    ParsedTurn turn = parse_reply(provider, reply);
    size_t texts = 0;
    for (const NBlock& b : turn.blocks)
      texts += std::holds_alternative<Text>(b) ? 1 : 0;
    // The readers produce only Text and ToolUse blocks, so whatever is not a text counts as a tool
    // call: three blocks with one text log text=1 tools=2.
    log_info("ask_velkora:call",
             head + elapsed_ms(start) + "ms text=" + std::to_string(texts) +
                 " tools=" + std::to_string(turn.blocks.size() - texts) + " done=" +
                 (turn.done ? "true" : "false") + " in/out/cache=" + std::to_string(turn.input) +
                 "/" + std::to_string(turn.output) + "/" + std::to_string(turn.cache_read));
    return turn;
  } catch (const ProviderError& e) {
    // Only ProviderError is logged here; other exceptions pass through without a line. The bare
    // throw hands the same exception on, so the caller sees the text that was logged.
    log_info("ask_velkora:call", head + elapsed_ms(start) + "ms ERROR: " + e.what());
    throw;
  }
}

}  // namespace velkora::ask_velkora
