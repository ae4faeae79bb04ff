// The assistant's one event and the payload of each of its kinds, as the page receives them.

#include "ask_velkora/events.h"

#include <gtest/gtest.h>

#include "support/dir_app.h"

namespace velkora::ask_velkora {
namespace {

using testing::DirApp;

// The payloads of the events sent, as JSON text, checking that each went out under the
// assistant's event name.
std::vector<std::string> sent(const DirApp& app) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "ask-velkora-event");
    out.push_back(to_json_text(payload));
  }
  return out;
}

TEST(AskVelkoraEvents, PayloadIsAlwaysAnObjectWithItsKind) {
  DirApp app("/nonexistent");
  emit(app, "status", "plain text");
  emit(app, "x", json::array({1, 2}));
  emit(app, "final", json{{"kind", "other"}, {"text", "t"}, {"b", 1}});
  emit(app, "y", json(nullptr));
  EXPECT_EQ(sent(app), (std::vector<std::string>{
                           R"({"kind":"status","value":"plain text"})",
                           R"({"kind":"x","value":[1,2]})",
                           R"({"b":1,"kind":"final","text":"t"})",
                           R"({"kind":"y","value":null})",
                       }));
}

TEST(AskVelkoraEvents, EveryKindsPayload) {
  DirApp app("/nonexistent");
  emit_status(app, "Connecting\u2026");
  emit_ready(app, "qrv-mcp-gateway", {"get_audio_layout", "read_track_map"}, "1.4.0");
  emit_assistant(app, "Here it is.");
  emit_tool_call(app, "read_track_map", json{{"path", "/m.xlsx"}});
  emit_tool_result(app, "read_track_map", true, "file not found: /m.xlsx");
  emit_usage(app, {.provider = Provider::Gemini,
                   .model = "gemini-3.5-flash",
                   .input = 1000,
                   .output = 200,
                   .cache_read = 50,
                   .gbp = 0.0,
                   .session_total = 4250,
                   .session_gbp = 0.012});
  emit_final(app, "Here it is.");
  emit_host_call(app, "hc_0", "get_audio_layout", json::object());
  EXPECT_EQ(sent(app),
            (std::vector<std::string>{
                R"({"kind":"status","text":"Connecting…"})",
                R"({"gateway":"qrv-mcp-gateway","kind":"ready",)"
                R"("tools":["get_audio_layout","read_track_map"],"version":"1.4.0"})",
                R"({"kind":"assistant","text":"Here it is."})",
                R"({"input":{"path":"/m.xlsx"},"kind":"tool_call","name":"read_track_map"})",
                R"({"is_error":true,"kind":"tool_result","name":"read_track_map",)"
                R"("text":"file not found: /m.xlsx"})",
                R"({"cache_read":50,"gbp":0.0,"input":1000,"kind":"usage",)"
                R"("model":"gemini-3.5-flash","output":200,"provider":"gemini",)"
                R"("session_gbp":0.012,"session_total":4250,"total":1250})",
                R"({"kind":"final","text":"Here it is."})",
                R"({"args":{},"call_id":"hc_0","kind":"host_call","tool":"get_audio_layout"})",
            }));
}

TEST(AskVelkoraEvents, AFailedDeliveryIsIgnored) {
  struct BrokenApp : AppHandle {
    std::filesystem::path app_data_dir() const override { return {}; }
    void emit(std::string_view, const json&) override { throw std::runtime_error("gone"); }
  } app;
  EXPECT_NO_THROW(emit_final(app, "x"));
}

}  // namespace
}  // namespace velkora::ask_velkora
