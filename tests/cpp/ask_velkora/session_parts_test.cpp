// The pieces of an assistant session that need no gateway and no keyring: the texts, the tool
// definitions, transcript entries, the gateway's start specification and the stderr tail.

#include <gtest/gtest.h>

#include "ask_velkora/session.h"
#include "ask_velkora/system_prompt.h"
#include "ask_velkora/tools/tools.h"
#include "common/run_settings.h"
#include "common/utf8.h"

namespace velkora::ask_velkora {
namespace {

TEST(SessionTexts, SystemPromptIsTheRulesFollowedByTheGuide) {
  EXPECT_EQ(rules_text().size(), 1823u);
  EXPECT_EQ(utf8_char_count(rules_text()), 1801u);
  EXPECT_EQ(user_guide().size(), 9040u);
  EXPECT_EQ(utf8_char_count(user_guide()), 8916u);
  EXPECT_TRUE(
      user_guide().starts_with("\n\n===== VELKORA APP USER GUIDE (your only knowledge) =====\n"));
  const std::string prompt = system_prompt();
  EXPECT_EQ(prompt, std::string(rules_text()) + std::string(user_guide()));
  EXPECT_EQ(prompt.size(), 10863u);
  EXPECT_EQ(utf8_char_count(prompt), 10717u);
  // The rules name the three tools that the session offers; the guide has its thirteen sections.
  for (const char* tool : {"get_audio_layout", "read_track_map", "apply_audio_labels"})
    EXPECT_NE(rules_text().find(tool), std::string_view::npos) << tool;
  for (int n = 1; n <= 13; ++n)
    EXPECT_NE(user_guide().find("\n## " + std::to_string(n) + ". "), std::string_view::npos) << n;

  EXPECT_EQ(kGreeting.size(), 122u);
}

TEST(SessionTexts, EntriesCarryATitleOnlyWhenGiven) {
  EXPECT_EQ(to_json_text(entry("assistant", std::nullopt, "Hi")),
            R"({"role":"assistant","text":"Hi"})");
  EXPECT_EQ(to_json_text(entry("tool", "→ read_track_map", "{}")),
            R"({"role":"tool","text":"{}","title":"→ read_track_map"})");
}

TEST(OfferedTools, DefinitionsAreExact) {
  const ToolDef layout = get_audio_layout_tool();
  const ToolDef track_map = read_track_map_tool();
  const ToolDef labels = apply_audio_labels_tool();
  EXPECT_EQ(layout.name, "get_audio_layout");
  EXPECT_EQ(track_map.name, "read_track_map");
  EXPECT_EQ(labels.name, "apply_audio_labels");
  EXPECT_EQ(layout.description.size(), 308u);
  EXPECT_EQ(track_map.description.size(), 430u);
  EXPECT_EQ(labels.description.size(), 233u);
  EXPECT_NE(track_map.description.find("prefixed by \"## Sheet: <name>\" \u2014 and plain"),
            std::string::npos);

  EXPECT_EQ(to_json_text(layout.input_schema), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(to_json_text(track_map.input_schema),
            R"({"properties":{"path":{"description":"Absolute path to the file to read.",)"
            R"("type":"string"}},"required":["path"],"type":"object"})");
  EXPECT_EQ(
      to_json_text(labels.input_schema),
      R"({"properties":{"labels":{"description":"Channel labels to write.","items":{"properties":)"
      R"({"angle":{"description":"Angle name exactly as get_audio_layout returned it, e.g. )"
      R"(\"ISO 2\".","type":"string"},"name":{"description":"Label, e.g. \"Maya Lindqvist\", )"
      R"(\"TX (program)\", \"Stage L\".","type":"string"},"track":{"description":"1-based track )"
      R"(number (Track 1 = first audio track).","type":"integer"}},"required":["angle","track",)"
      R"("name"],"type":"object"},"type":"array"},"template_name":{"description":"Optional: also )"
      R"(save the whole mapping as a reusable template under this name.","type":"string"}},)"
      R"("required":["labels"],"type":"object"})");
}

TEST(GatewayStart, RunsTheConfiguredExecutableWithTheTokenAndWithoutProviderKeys) {
  RunSettings settings = run_settings();
  settings.gateway_path = "/opt/qrv/qrv-mcp-gateway";
  settings.broker_endpoint = "https://broker.example";
  const ProcessSpec spec = gateway_spec(settings, "tok en");
  EXPECT_EQ(spec.program, "/opt/qrv/qrv-mcp-gateway");
  EXPECT_TRUE(spec.args.empty());
  EXPECT_EQ(spec.env, (std::vector<std::pair<std::string, std::string>>{
                          {"QRV_BROKER_HTTP", "https://broker.example"}, {"QRV_TOKEN", "tok en"}}));
  EXPECT_EQ(spec.env_remove,
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "GEMINI_API_KEY", "XAI_API_KEY"}));
  EXPECT_TRUE(spec.own_process_group);
}

TEST(GatewayStart, StderrTailIsTheLastEightLinesOfTheTrimmedText) {
  std::string twenty;
  for (int n = 1; n <= 20; ++n)
    twenty += "line " + std::to_string(n) + "\r\n";
  const struct {
    std::string stderr_text;
    std::string tail;
  } cases[] = {
      {"", ""},
      {" \n\t\n  ", ""},
      {"  only one  \n\n", "\n\n\u2014 gateway stderr \u2014\nonly one"},
      {twenty,
       "\n\n\u2014 gateway stderr \u2014\nline 13\nline 14\nline 15\nline 16\nline 17\nline "
       "18\nline 19\nline 20"},
      // Blank lines inside count as lines; a carriage return alone stays in its line.
      {"a\n\n\nb\rc\n", "\n\n\u2014 gateway stderr \u2014\na\n\n\nb\rc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gateway_stderr_tail(c.stderr_text), c.tail) << c.stderr_text;
}

TEST(RunSettingsOverlay, ReplacesNamedSettingsAndRefusesOthers) {
  const RunSettings before = run_settings();
  const struct {
    const char* overlay;
    const char* failure;
  } refusals[] = {
      {R"([])", "the settings overlay must be a JSON object"},
      {R"({"askVelkora": 3})", "settings group askVelkora must be a JSON object"},
      {R"({"askVelkora": {"gatewayPth": "/x"}})", "unknown setting askVelkora.gatewayPth"},
      {R"({"askVelkora": {"gatewayPath": 5}})", "setting askVelkora.gatewayPath must be a text"},
      {R"({"askVelkora": {"gatewayPath": "/x", "gatewayHandshakeTimeoutSeconds": 0}})",
       "setting askVelkora.gatewayHandshakeTimeoutSeconds must be a whole number of seconds"},
  };
  for (const auto& r : refusals) {
    try {
      overlay_run_settings(json::parse(r.overlay));
      ADD_FAILURE() << r.overlay;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), r.failure);
    }
    EXPECT_EQ(run_settings().gateway_path, before.gateway_path) << "nothing changes";
  }

  overlay_run_settings(json::parse(R"({"askVelkora": {"gatewayPath": "/stand/in",
      "anthropicBaseUrl": "http://127.0.0.1:1", "gatewayHandshakeTimeoutSeconds": 2},
      "page": {"brokerEndpoint": "https://127.0.0.1:2"}})"));
  const RunSettings after = run_settings();
  EXPECT_EQ(after.gateway_path, "/stand/in");
  EXPECT_EQ(after.gateway_handshake_timeout_seconds, 2);
  EXPECT_EQ(after.broker_endpoint, "https://127.0.0.1:2");
  EXPECT_EQ(Provider(Provider::Anthropic).base_url(), "http://127.0.0.1:1");
  EXPECT_EQ(after.gemini_base_url, before.gemini_base_url);
  overlay_run_settings(
      json{{"askVelkora",
            {{"gatewayPath", before.gateway_path},
             {"anthropicBaseUrl", before.anthropic_base_url},
             {"gatewayHandshakeTimeoutSeconds", before.gateway_handshake_timeout_seconds}}},
           {"page", {{"brokerEndpoint", before.broker_endpoint}}}});
}

}  // namespace
}  // namespace velkora::ask_velkora
