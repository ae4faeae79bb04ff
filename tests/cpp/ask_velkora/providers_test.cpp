// The model provider adapters: the requests they send (golden files, byte for byte), how they
// read replies and failures, and the diagnostic line of each call.

#include "ask_velkora/providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "ask_velkora/model_stand_in.h"
#include "common/log.h"

namespace velkora::ask_velkora {
namespace {

using testing::ModelStandIn;

constexpr Provider kAllProviders[] = {Provider::Anthropic, Provider::Gemini, Provider::Grok};

std::string test_key(Provider p) {
  switch (p.kind()) {
    case Provider::Anthropic:
      return "sk-ant-api03-test-key-0001";
    case Provider::Gemini:
      return "AIzaSyTestKey0002";
    case Provider::Grok:
      return "xai-test-key-0003";
  }
  return {};
}

const std::string kSystem = "You are the Velkora assistant.\nAnswer briefly.";

ToolDef plain_tool(std::string name, std::string description) {
  return {std::move(name), std::move(description),
          json::parse(R"({"properties":{"path":{"type":"string"}},"required":["path"],)"
                      R"("type":"object"})")};
}

// A schema written the way generators write them: keywords Gemini refuses at every depth,
// two properties named like such keywords, and two schemas without a top-level type.
std::vector<ToolDef> schema_tools() {
  return {
      {"apply_audio_labels", "Apply labels.", json::parse(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "$id": "urn:velkora:labels",
        "title": "Labels",
        "type": "object",
        "additionalProperties": false,
        "$defs": {"item": {"type": "object"}},
        "definitions": {"old": {"type": "string"}},
        "properties": {
          "title": {"type": "string", "title": "Title"},
          "default": {"type": "string"},
          "items": {
            "type": "array",
            "items": {
              "type": "object",
              "title": "Item",
              "additionalProperties": false,
              "default": {},
              "examples": [{"angle": "A"}],
              "properties": {
                "angle": {"type": "string", "description": "Camera angle"},
                "track": {"type": "integer", "minimum": 1}
              },
              "required": ["angle", "track"]
            }
          },
          "mode": {"anyOf": [{"type": "string", "title": "Name"}, {"type": "null"}]}
        },
        "required": ["items"]
      })")},
      {"get_audio_layout", "Read the layout.",
       json::parse(R"({"properties": {"clip": {"type": "string"}}})")},
      {"list_all", "List everything.", json::parse(R"({"title": "Nothing but a title"})")},
  };
}

std::vector<NMsg> text_only() {
  return {{Role::User, {Text{"What is on the timeline?"}}}};
}

// Two rounds of tools: an assistant turn with texts (one empty) and two calls, their two
// results, a turn with a call and no text, and a user message with a result and words.
std::vector<NMsg> conversation() {
  return {
      {Role::User, {Text{"Label the tracks from the map \u2014 please."}}},
      {Role::Assistant,
       {Text{""}, Text{"I'll read the map."}, Text{"Then the layout."},
        ToolUse{"call_1", "read_track_map", json{{"path", "/media/map.xlsx"}}, std::nullopt},
        ToolUse{"call_2", "get_audio_layout", json::object(), std::nullopt}}},
      {Role::User,
       {ToolResult{"call_1", "read_track_map", "## Sheet: Tracks\n1\tBoom\n", false},
        ToolResult{"call_2", "get_audio_layout", R"({"error":"no clip","ok":false})", true}}},
      {Role::Assistant,
       {ToolUse{"call_3", "apply_audio_labels",
                json::parse(R"({"items":[{"angle":"A","name":"Boom","track":1}]})"),
                std::nullopt}}},
      {Role::User,
       {Text{"Thanks."}, ToolResult{"call_3", "apply_audio_labels", "done", false},
        Text{"Now summarise."}}},
  };
}

std::vector<ToolDef> conversation_tools() {
  return {plain_tool("read_track_map", "Read a track map."),
          {"get_audio_layout", "Read the layout.", json::parse(R"({"type":"object"})")}};
}

struct GoldenCase {
  std::string name;
  std::vector<ToolDef> tools;
  std::vector<NMsg> messages;
};

TEST(ProviderRequests, MatchTheGoldenFilesByteForByte) {
  const std::vector<GoldenCase> cases = {
      {"text", {}, text_only()},
      {"conversation", conversation_tools(), conversation()},
      {"schema", schema_tools(), text_only()},
  };
  for (const Provider provider : kAllProviders) {
    for (const GoldenCase& c : cases) {
      ModelStandIn stand_in;
      HttpClient client;
      call_brain(client, provider, provider.default_model(), kSystem, c.tools, c.messages,
                 test_key(provider), stand_in.base_url());
      ASSERT_EQ(stand_in.requests().size(), 1u);
      const std::string name = std::string(provider.id()) + "-" + c.name + ".http";
      const std::string actual = ModelStandIn::wire_text(stand_in.requests()[0]);
      EXPECT_EQ(actual, testing::golden(name, actual)) << name;
    }
  }
}

// Gemini signs its function calls and wants each signature back, unchanged, in the part of
// the call it belongs to; ids are made per reply.
TEST(ProviderRequests, GeminiEchoesThoughtSignaturesAndNumbersCallsPerReply) {
  ModelStandIn stand_in;
  stand_in.script_json(json::parse(R"({
    "candidates": [{"content": {"role": "model", "parts": [
      {"text": "Reading both maps."},
      {"functionCall": {"name": "read_track_map", "args": {"path": "/a.xlsx"}},
       "thoughtSignature": "c2lnbmF0dXJlLW9uZQ=="},
      {"functionCall": {"name": "read_track_map", "args": {"path": "/b.xlsx"}}},
      {"text": " ", "thoughtSignature": "bm90LWtlcHQ="}
    ]}}],
    "usageMetadata": {"promptTokenCount": 120, "cachedContentTokenCount": 20,
                      "candidatesTokenCount": 15}
  })"));
  stand_in.script_json(json::parse(R"({"candidates": [{"content": {"parts": [
      {"functionCall": {"name": "read_track_map"}}]}}]})"));

  HttpClient client;
  const std::vector<ToolDef> tools = {plain_tool("read_track_map", "Read a track map.")};
  std::vector<NMsg> messages = {{Role::User, {Text{"Compare the two maps."}}}};
  const std::string key = test_key(Provider::Gemini);

  const ParsedTurn first = call_brain(client, Provider::Gemini, "gemini-3.5-flash", kSystem, tools,
                                      messages, key, stand_in.base_url());
  const std::vector<NBlock> expected = {
      Text{"Reading both maps."},
      ToolUse{"read_track_map-0", "read_track_map", json{{"path", "/a.xlsx"}},
              "c2lnbmF0dXJlLW9uZQ=="},
      ToolUse{"read_track_map-1", "read_track_map", json{{"path", "/b.xlsx"}}, std::nullopt},
  };
  EXPECT_EQ(first.blocks, expected);
  EXPECT_FALSE(first.done);
  EXPECT_EQ(first.input, 100u);
  EXPECT_EQ(first.output, 15u);
  EXPECT_EQ(first.cache_read, 20u);

  messages.push_back({Role::Assistant, first.blocks});
  messages.push_back({Role::User,
                      {ToolResult{"read_track_map-0", "read_track_map", "A", false},
                       ToolResult{"read_track_map-1", "read_track_map", "file not found", true}}});
  const ParsedTurn second = call_brain(client, Provider::Gemini, "gemini-3.5-flash", kSystem, tools,
                                       messages, key, stand_in.base_url());
  ASSERT_EQ(second.blocks.size(), 1u);
  EXPECT_EQ(std::get<ToolUse>(second.blocks[0]).id, "read_track_map-0");
  EXPECT_EQ(std::get<ToolUse>(second.blocks[0]).input, json::object());

  ASSERT_EQ(stand_in.requests().size(), 2u);
  const std::string actual = ModelStandIn::wire_text(stand_in.requests()[1]);
  EXPECT_EQ(actual, testing::golden("gemini-signature-echo.http", actual));
}

TEST(Providers, FromIdAndTable) {
  const std::vector<std::pair<std::string, Provider>> cases = {
      {" XAI ", Provider::Grok},          {"grok", Provider::Grok},
      {"Google", Provider::Gemini},       {"\tgemini\n", Provider::Gemini},
      {"anthropic", Provider::Anthropic}, {"openai", Provider::Anthropic},
      {"claude", Provider::Anthropic},    {"", Provider::Anthropic},
      {"x ai", Provider::Anthropic},
  };
  for (const auto& [text, provider] : cases)
    EXPECT_EQ(Provider::from_id(text), provider) << "'" << text << "'";

  EXPECT_EQ(Provider(Provider::Grok).id(), "grok");
  EXPECT_EQ(Provider(Provider::Grok).display_name(), "Grok");
  EXPECT_EQ(Provider(Provider::Grok).default_model(), "grok-4");
  EXPECT_EQ(Provider(Provider::Grok).key_env(), "XAI_API_KEY");
  EXPECT_EQ(Provider(Provider::Gemini).default_model(), "gemini-3.5-flash");
  EXPECT_EQ(Provider(Provider::Anthropic).default_model(), "claude-opus-4-8");
}

TEST(GeminiSchema, FallsBackToAnEmptyObjectSchema) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"properties":{"a":{"type":"string"}}})", R"({"properties":{},"type":"object"})"},
      {R"({"title":"T","type":"string"})", R"({"type":"string"})"},
      {R"(true)", R"({"properties":{},"type":"object"})"},
      {R"({"type":null,"$defs":{}})", R"({"type":null})"},
      {R"({"type":"array","items":[{"title":"x","default":1},3]})",
       R"({"items":[{},3],"type":"array"})"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(to_json_text(gemini_schema(json::parse(in))), out) << in;
}

// ---- replies --------------------------------------------------------------------------------

struct ReplyCase {
  Provider provider;
  const char* reply;
  std::vector<NBlock> blocks;
  bool done;
};

TEST(ProviderReplies, BlocksAndDone) {
  const std::vector<ReplyCase> cases = {
      // Anthropic: a call read and stop_reason "tool_use" are both needed to go on.
      {Provider::Anthropic,
       R"({"content":[{"type":"text","text":"  Checking.  "},{"type":"tool_use","id":"tu_1",
          "name":"read_track_map","input":{"path":"/m.csv"}},{"type":"thinking","text":"x"}],
          "stop_reason":"tool_use"})",
       {Text{"  Checking.  "}, ToolUse{"tu_1", "read_track_map", json{{"path", "/m.csv"}}, {}}},
       false},
      {Provider::Anthropic,
       R"({"content":[{"type":"tool_use","id":"tu_1","name":"n","input":{}}],
          "stop_reason":"max_tokens"})",
       {ToolUse{"tu_1", "n", json::object(), {}}},
       true},
      {Provider::Anthropic,
       R"({"content":[{"type":"text","text":"Done."}],"stop_reason":"tool_use"})",
       {Text{"Done."}},
       true},
      {Provider::Anthropic,
       R"({"content":[{"type":"tool_use","id":7}],"stop_reason":"tool_use"})",
       {ToolUse{"", "", json::object(), {}}},
       false},
      {Provider::Anthropic,
       R"({"content":[{"type":"text","text":" \n\t"},{"type":"text"}]})",
       {},
       true},
      {Provider::Anthropic, R"({"content":"not a list"})", {}, true},
      // Gemini: a part with words and a call gives both, words first.
      {Provider::Gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"Let me look.","functionCall":{"name":"f",
          "args":[1]}},{"functionCall":{}}]}}]})",
       {Text{"Let me look."}, ToolUse{"f-0", "f", json::array({1}), {}},
        ToolUse{"-1", "", json::object(), {}}},
       false},
      {Provider::Gemini, R"({"candidates":[{"content":{"parts":[{"text":"\u3000"}]}}]})", {}, true},
      {Provider::Gemini, R"({"candidates":[]})", {}, true},
      // Grok: arguments that are not JSON give {} and the turn goes on.
      {Provider::Grok,
       R"({"choices":[{"message":{"content":"On it.","tool_calls":[
          {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},
          {"id":"c2","function":{"name":"g","arguments":"{not json"}},
          {"id":"c3","function":{"name":"h","arguments":{"a":1}}},
          {"function":null}]}}]})",
       {Text{"On it."}, ToolUse{"c1", "f", json{{"a", 1}}, {}},
        ToolUse{"c2", "g", json::object(), {}}, ToolUse{"c3", "h", json::object(), {}},
        ToolUse{"", "", json::object(), {}}},
       false},
      {Provider::Grok, R"({"choices":[{"message":{"content":null,"tool_calls":[]}}]})", {}, true},
      {Provider::Grok, R"({"choices":[{"message":{"content":" ","tool_calls":{}}}]})", {}, true},
      {Provider::Grok, R"({})", {}, true},
  };
  for (const ReplyCase& c : cases) {
    const ParsedTurn turn = parse_reply(c.provider, json::parse(c.reply));
    EXPECT_EQ(turn.blocks, c.blocks) << c.reply;
    EXPECT_EQ(turn.done, c.done) << c.reply;
  }
}

TEST(ProviderReplies, UsageCounts) {
  struct UsageCase {
    Provider provider;
    const char* reply;
    uint64_t input, output, cache_read;
  };
  const std::vector<UsageCase> cases = {
      {Provider::Anthropic,
       R"({"usage":{"input_tokens":1200,"output_tokens":80,"cache_read_input_tokens":1000}})", 1200,
       80, 1000},
      // Only non-negative integers count.
      {Provider::Anthropic,
       R"({"usage":{"input_tokens":-5,"output_tokens":2.5,"cache_read_input_tokens":"7"}})", 0, 0,
       0},
      {Provider::Anthropic, R"({"usage":{"input_tokens":3.0,"output_tokens":null}})", 0, 0, 0},
      {Provider::Anthropic, R"({"usage":{"input_tokens":18446744073709551615}})",
       18446744073709551615u, 0, 0},
      {Provider::Anthropic, R"({"usage":[]})", 0, 0, 0},
      // Gemini and Grok bill cached tokens apart: input is the prompt without them.
      {Provider::Gemini,
       R"({"usageMetadata":{"promptTokenCount":500,"cachedContentTokenCount":120,
          "candidatesTokenCount":42}})",
       380, 42, 120},
      {Provider::Gemini,
       R"({"usageMetadata":{"promptTokenCount":10,"cachedContentTokenCount":30}})", 0, 0, 30},
      {Provider::Grok,
       R"({"usage":{"prompt_tokens":900,"completion_tokens":33,
          "prompt_tokens_details":{"cached_tokens":600}}})",
       300, 33, 600},
      {Provider::Grok,
       R"({"usage":{"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":6}}})", 0, 0, 6},
      {Provider::Grok, R"({"usage":{"prompt_tokens":5,"prompt_tokens_details":null}})", 5, 0, 0},
  };
  for (const UsageCase& c : cases) {
    const ParsedTurn turn = parse_reply(c.provider, json::parse(c.reply));
    EXPECT_EQ(turn.input, c.input) << c.reply;
    EXPECT_EQ(turn.output, c.output) << c.reply;
    EXPECT_EQ(turn.cache_read, c.cache_read) << c.reply;
  }
}

// ---- failures -------------------------------------------------------------------------------

std::string failure_of(ModelStandIn& stand_in, Provider provider, const std::string& model = "m",
                       std::string key = {}) {
  HttpClient client;
  if (key.empty())
    key = test_key(provider);
  try {
    call_brain(client, provider, model, kSystem, {}, text_only(), key, stand_in.base_url());
  } catch (const ProviderError& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(ProviderFailures, ServiceMessagesAndQuotedBodies) {
  // 320 characters of 2 bytes each: the cut counts characters.
  std::string long_body;
  for (int i = 0; i < 320; ++i)
    long_body += i < 299 ? "\u00e9" : "\u00fc";
  const std::string first_300 = long_body.substr(0, 299 * 2) + "\u00fc";

  struct FailureCase {
    Provider provider;
    int status;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const std::vector<FailureCase> cases = {
      {Provider::Anthropic, 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "application/json", "Anthropic 401: invalid x-api-key"},
      {Provider::Gemini, 429, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})",
       "application/json", "Gemini 429: RESOURCE_EXHAUSTED"},
      // A message that is no text is not used, and the status is then not tried.
      {Provider::Grok, 500, R"({"error":{"message":42,"status":"INTERNAL"}})", "application/json",
       R"(Grok 500: {"error":{"message":42,"status":"INTERNAL"}})"},
      {Provider::Grok, 400, R"({"error":"bad request"})", "application/json",
       R"(Grok 400: {"error":"bad request"})"},
      {Provider::Anthropic, 502, long_body, "text/html; charset=utf-8",
       "Anthropic 502: " + first_300},
      {Provider::Gemini, 503, "", "text/plain", "Gemini 503: "},
  };
  for (const FailureCase& c : cases) {
    ModelStandIn stand_in;
    stand_in.script({{c.status, c.body, c.content_type}});
    EXPECT_EQ(failure_of(stand_in, c.provider), c.expected);
  }
}

TEST(ProviderFailures, DecodeAndRequestTexts) {
  {
    ModelStandIn stand_in;
    stand_in.script({{200, "", "application/json"}});
    EXPECT_THAT(failure_of(stand_in, Provider::Grok),
                ::testing::StartsWith("Grok decode: parse error at line 1, column 1"));
  }
  {
    ModelStandIn stand_in;
    stand_in.script({{201, "<html>ok</html>", "text/html"}});
    EXPECT_THAT(failure_of(stand_in, Provider::Anthropic),
                ::testing::StartsWith("Anthropic decode: "));
  }
  {
    // A key that a header cannot carry fails before anything is sent.
    ModelStandIn stand_in;
    EXPECT_EQ(failure_of(stand_in, Provider::Anthropic, "m", "sk-ant-abc\r\nx-evil: 1"),
              "Anthropic request: invalid HTTP header value for x-api-key: control characters "
              "are not allowed");
    EXPECT_THAT(failure_of(stand_in, Provider::Gemini, "bad model"),
                ::testing::StartsWith("Gemini request: "));
    EXPECT_TRUE(stand_in.requests().empty());
  }
  {
    HttpClient client;
    std::string text;
    try {
      // Port 9 (discard) of the loopback: nothing listens there.
      call_brain(client, Provider::Grok, "m", kSystem, {}, text_only(), test_key(Provider::Grok),
                 "http://127.0.0.1:9");
    } catch (const ProviderError& e) {
      text = e.what();
    }
    EXPECT_THAT(text, ::testing::StartsWith("Grok request: Couldn't connect to server"));
  }
}

// A service that quotes the key back does not get it into the failure text.
TEST(ProviderFailures, NeverQuoteTheKey) {
  const std::string key = test_key(Provider::Grok);
  ModelStandIn stand_in;
  stand_in.script({{401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})"},
                   {403, "no access for " + key, "text/plain"},
                   {200, "{" + key, "application/json"}});
  EXPECT_EQ(failure_of(stand_in, Provider::Grok),
            "Grok 401: Incorrect API key provided: [key hidden]");
  EXPECT_EQ(failure_of(stand_in, Provider::Grok), "Grok 403: no access for [key hidden]");
  EXPECT_EQ(failure_of(stand_in, Provider::Grok).find(key), std::string::npos);
}

// Keys travel in headers: a redirect to another origin must not carry them there.
TEST(ProviderFailures, RedirectsToAnotherOriginAreRefused) {
  ModelStandIn elsewhere;
  for (const Provider provider : kAllProviders) {
    const std::string target = elsewhere.base_url() + "/v1/messages";
    testing::TestHttpServer redirecting([&](httplib::Server& s) {
      s.Post(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", target);
      });
    });
    HttpClient client;
    std::string text;
    try {
      call_brain(client, provider, "m", kSystem, {}, text_only(), test_key(provider),
                 redirecting.url(""));
    } catch (const ProviderError& e) {
      text = e.what();
    }
    EXPECT_THAT(text, ::testing::HasSubstr("refused a redirect to another origin")) << text;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(ProviderCalls, OneDiagnosticLinePerCallWithoutTheKey) {
  ModelStandIn stand_in;
  stand_in.script_json(json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"text",
      "text":"b"},{"type":"tool_use","id":"t","name":"n","input":{}}],"stop_reason":"tool_use",
      "usage":{"input_tokens":10,"output_tokens":4,"cache_read_input_tokens":2}})"));
  stand_in.script({{401, R"({"error":{"message":"invalid x-api-key"}})"}});
  const std::string key = test_key(Provider::Anthropic);
  HttpClient client;
  const LogLevel saved = log_threshold();
  set_log_threshold(LogLevel::Info);
  ::testing::internal::CaptureStderr();
  call_brain(client, Provider::Anthropic, "claude-x", kSystem, {}, text_only(), key,
             stand_in.base_url());
  EXPECT_THROW(call_brain(client, Provider::Anthropic, "claude-x", kSystem, {}, text_only(), key,
                          stand_in.base_url()),
               ProviderError);
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_log_threshold(saved);
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\[ask_velkora:call\] anthropic claude-x \d+ms text=2 tools=1 )"
                      R"(done=false in/out/cache=10/4/2\n)"
                      R"(\[ask_velkora:call\] anthropic claude-x \d+ms ERROR: )"
                      R"(Anthropic 401: invalid x-api-key\n)")))
      << err;
  EXPECT_EQ(err.find(key), std::string::npos);
}

TEST(ProviderConversions, GrokJoinsTextsAndOrdersToolMessages) {
  json out = json::array();
  openai_push(out, {Role::Assistant, {Text{""}, Text{"a"}, Text{"b"}}});
  openai_push(out, {Role::Assistant, {ToolUse{"c", "f", json{{"x", 1}}, {}}}});
  openai_push(out, {Role::User, {}});  // adds nothing
  openai_push(out, {Role::User,
                    {Text{"see"}, ToolResult{"c", "f", "r", false},
                     ToolUse{"ignored", "g", json::object(), {}}}});
  openai_push(out, {Role::Assistant, {ToolResult{"c", "f", "dropped", false}}});
  EXPECT_EQ(to_json_text(out),
            R"([{"content":"a\nb","role":"assistant"},)"
            R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":)"
            R"("{\"x\":1}","name":"f"},"id":"c","type":"function"}]},)"
            R"({"content":"r","role":"tool","tool_call_id":"c"},)"
            R"({"content":"see","role":"user"},)"
            R"({"content":null,"role":"assistant"}])");
}

}  // namespace
}  // namespace velkora::ask_velkora
