// The assistant's tools: the definitions a session offers, where each tool call runs, what the
// model reads of a gateway's answer, and the file upload tool against a stand-in server.

#include "ask_velkora/tools/tools.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

namespace velkora::ask_velkora {
namespace {

using testing::TempDir;

// Counts overlapping hits too, because the search resumes one byte after the start of each match:
// "aa" occurs twice in "aaa".
size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST(ToolDefinitions, TextsAndSchemasAreExact) {
  const ToolDef read = read_track_map_tool();
  const ToolDef layout = get_audio_layout_tool();
  const ToolDef labels = apply_audio_labels_tool();
  EXPECT_EQ(read.name, "read_track_map");
  EXPECT_EQ(layout.name, "get_audio_layout");
  EXPECT_EQ(labels.name, "apply_audio_labels");

  // size() counts bytes, so each em dash adds three. Length, counts of the special marks and one
  // fragment together pin each description without repeating it whole; an edit to a description
  // has to update these numbers.
  EXPECT_EQ(read.description.size(), 430u);
  EXPECT_EQ(layout.description.size(), 308u);
  EXPECT_EQ(labels.description.size(), 233u);
  EXPECT_EQ(occurrences(read.description, "\u2014"), 2u);
  EXPECT_EQ(occurrences(read.description, "\""), 2u);
  EXPECT_NE(read.description.find("prefixed by \"## Sheet: <name>\" \u2014 and plain"),
            std::string::npos);
  EXPECT_EQ(occurrences(labels.description, "\u2014"), 1u);

  // Keys ascending; the order of `required` as given.
  EXPECT_EQ(to_json_text(read.input_schema),
            R"({"properties":{"path":{"description":"Absolute path to the file to read.",)"
            R"("type":"string"}},"required":["path"],"type":"object"})");
  EXPECT_EQ(to_json_text(layout.input_schema), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(to_json_text(labels.input_schema),
            R"({"properties":{"labels":{"description":"Channel labels to write.","items":)"
            R"({"properties":{"angle":{"description":"Angle name exactly as get_audio_layout )"
            R"(returned it, e.g. \"ISO 2\".","type":"string"},"name":{"description":"Label, )"
            R"(e.g. \"Maya Lindqvist\", \"TX (program)\", \"Stage L\".","type":"string"},)"
            R"("track":{"description":"1-based track number (Track 1 = first audio track).",)"
            R"("type":"integer"}},"required":["angle","track","name"],"type":"object"},)"
            R"("type":"array"},"template_name":{"description":"Optional: also save the whole )"
            R"(mapping as a reusable template under this name.","type":"string"}},)"
            R"("required":["labels"],"type":"object"})");
}

// Stand-ins for the gateway and the page, recording what reached them.
class FakeGateway : public GatewayCaller {
 public:
  // The call is recorded before the failure is thrown, so a test can also count calls that failed.
  json call_tool(const std::string& name, const std::optional<json>& arguments) override {
    calls.emplace_back(name, arguments);
    if (failure)
      throw GatewayError(*failure);
    return answer;
  }
  // The second part keeps two cases apart: nullopt when the caller passed no arguments, an empty
  // object when it passed `{}`.
  std::vector<std::pair<std::string, std::optional<json>>> calls;
  // A complete tool result with one text block, which run_tool turns into the outcome "from
  // gateway" without an error.
  json answer = json{{"content", json::array({{{"type", "text"}, {"text", "from gateway"}}})}};
  // Once set, every later call throws GatewayError with this text and `answer` is not used.
  std::optional<std::string> failure;
};

class FakeHost : public HostCaller {
 public:
  // The fixed answer is flagged as an error on purpose unlike the gateway's: an outcome equal to
  // it shows which side ran and that text and flag came back unchanged.
  ToolOutcome call_host(const std::string& name, const json& input) override {
    calls.emplace_back(name, input);
    return {"{\"ok\":false}", true};
  }
  std::vector<std::pair<std::string, json>> calls;
};

// Owns what a ToolRunners works with. The tests read `host.calls` and `gateway.calls` after
// run_tool returns, so the calls must land in these very objects, and a Runners has to outlive the
// ToolRunners taken from it.
struct Runners {
  HttpClient http;
  FakeHost host;
  FakeGateway gateway;
  ToolRunners runners() { return {http, host, gateway}; }
};

// Description and schema stay empty because the tests using these definitions depend on the names
// alone.
std::vector<ToolDef> offering(std::initializer_list<std::string> names) {
  std::vector<ToolDef> tools;
  for (const auto& name : names)
    tools.push_back({name, "", json::object()});
  return tools;
}

TEST(RunTool, NamesThatAreNotOfferedRunNothing) {
  Runners r;
  const auto session = std::vector<ToolDef>{read_track_map_tool(), get_audio_layout_tool(),
                                            apply_audio_labels_tool()};
  // Near misses of an offered name (other case, a trailing space), names that do run once a
  // session offers them (host_put_file, create_word_playlist), the empty name and an unknown one.
  // The offered list therefore has to be checked, by exact match, before a name is routed.
  for (const std::string name :
       {"READ_TRACK_MAP", "read_track_map ", "host_put_file", "create_word_playlist", "", "x"}) {
    const ToolOutcome out = run_tool(r.runners(), session, name, json{{"path", "/etc/hosts"}});
    EXPECT_TRUE(out.is_error) << name;
    // The refusal quotes the name as received, so a trailing space shows and an empty name reads
    // as "" is not offered.
    EXPECT_NE(out.text.find("\"" + name + "\" is not offered"), std::string::npos) << out.text;
  }
  EXPECT_TRUE(r.host.calls.empty());
  EXPECT_TRUE(r.gateway.calls.empty());
}

// Three destinations: the page for three of the names, the core itself for read_track_map and
// host_put_file, and the gateway for list_projects, a name that neither of the others handles.
TEST(RunTool, EachOfferedNameRunsWhereItLives) {
  Runners r;
  const auto offered = offering({"read_track_map", "host_put_file", "get_audio_layout",
                                 "apply_audio_labels", "create_word_playlist", "list_projects"});
  const json input = {{"labels", json::array()}};
  for (const std::string name : {"get_audio_layout", "apply_audio_labels", "create_word_playlist"})
    EXPECT_EQ(run_tool(r.runners(), offered, name, input), (ToolOutcome{"{\"ok\":false}", true}));
  // ASSERT rather than EXPECT, because the next line indexes the third call and must not run on a
  // shorter list.
  ASSERT_EQ(r.host.calls.size(), 3u);
  EXPECT_EQ(r.host.calls[2], (std::pair<std::string, json>{"create_word_playlist", input}));

  EXPECT_EQ(run_tool(r.runners(), offered, "list_projects", input),
            (ToolOutcome{"from gateway", false}));
  ASSERT_EQ(r.gateway.calls.size(), 1u);
  EXPECT_EQ(r.gateway.calls[0].first, "list_projects");

  // The core's own tools answer without the page or the gateway.
  EXPECT_EQ(run_tool(r.runners(), offered, "read_track_map", json::object()).text,
            R"({"error":"read_track_map needs a non-empty 'path'.","ok":false})");
  // An empty input is enough to prove the route: the refusal is host_put_file's own wording, given
  // before any file or server is touched.
  EXPECT_EQ(run_tool(r.runners(), offered, "host_put_file", json::object()).text,
            "host_put_file: `path` and `url` are required.");
  // Still the counts from before the two core tools ran, so neither of them was passed on.
  EXPECT_EQ(r.host.calls.size(), 3u);
  EXPECT_EQ(r.gateway.calls.size(), 1u);
}

TEST(GatewayCall, ArgumentsOnlyWhenTheInputIsAnObject) {
  FakeGateway gateway;
  // The order matters to the checks below: two objects first, then an array, a text, null and a
  // number.
  for (const json& input :
       {json{{"q", "x"}}, json::object(), json::array({1}), json("text"), json(nullptr), json(5)}) {
    gateway_call(gateway, "search", input);
  }
  ASSERT_EQ(gateway.calls.size(), 6u);
  EXPECT_EQ(gateway.calls[0].second, json({{"q", "x"}}));
  // An empty object is still an object and is passed on as such, not dropped like the four inputs
  // after it.
  EXPECT_EQ(gateway.calls[1].second, json::object());
  for (size_t i = 2; i < 6; ++i)
    EXPECT_EQ(gateway.calls[i].second, std::nullopt) << i;
}

// gateway_call catches the GatewayError and returns its text behind "gateway error: ", so callers
// get an outcome and no exception.
TEST(GatewayCall, AFailedRequestIsAnErrorResult) {
  FakeGateway gateway;
  gateway.failure = "MCP error -32601: Method not found";
  EXPECT_EQ(gateway_call(gateway, "search", json::object()),
            (ToolOutcome{"gateway error: MCP error -32601: Method not found", true}));
}

TEST(GatewayOutcome, WhatTheModelReadsOfAToolResult) {
  const json image = {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}};
  const auto text = [](std::string t) { return json{{"type", "text"}, {"text", t}}; };
  struct Case {
    json result;
    ToolOutcome outcome;
  };
  // Text blocks are joined by a line feed and other blocks skipped, so first, image, second gives
  // "first\nsecond". structuredContent is read only when no text is left, as JSON with its keys
  // ascending. isError counts only as the boolean true, not as the text "true", and a block whose
  // text is the number 7 is skipped while its neighbour is kept.
  const std::vector<Case> cases = {
      {{{"content", {text("first"), image, text("second")}}}, {"first\nsecond", false}},
      {{{"content", {image}}}, {"(empty result)", false}},
      {{{"content", json::array()}}, {"(empty result)", false}},
      {json::object(), {"(empty result)", false}},
      {{{"content", {image, {{"type", "resource_link"}, {"uri", "qrv://x"}}}},
        {"structuredContent", {{"tenant", "Zo\u00eb"}, {"count", 2}}}},
       {"{\"count\":2,\"tenant\":\"Zo\u00eb\"}", false}},
      {{{"content", {text("shown")}}, {"structuredContent", {{"a", 1}}}}, {"shown", false}},
      {{{"content", {text("no such project")}}, {"isError", true}}, {"no such project", true}},
      {{{"content", {text("fine")}}, {"isError", false}}, {"fine", false}},
      {{{"content", {text("fine")}}, {"isError", "true"}}, {"fine", false}},
      {{{"content", {{{"type", "text"}, {"text", 7}}, text("kept")}}}, {"kept", false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gateway_outcome(c.result), c.outcome) << c.result.dump();
  // A result without `content` is merely empty, as in the table above, but a `content` that is no
  // array, or an answer that is no object, is an error.
  for (const json& not_a_result : {json::array(), json("text"), json{{"content", "x"}}}) {
    EXPECT_EQ(gateway_outcome(not_a_result),
              (ToolOutcome{"gateway error: the gateway's answer is not a tool result", true}));
  }
}

// ---- host_put_file ---------------------------------------------------------------------------

class PutServer {
 public:
  // The handler captures `this`, so a PutServer must stay at one address while it serves. `status`
  // and `body` are declared before `server_`: they are set before the server starts and outlive it
  // on destruction. Keep that order.
  PutServer()
      : server_([this](httplib::Server& s) {
          s.Put("/upload", [this](const httplib::Request&, httplib::Response& res) {
            // Read when a request arrives, so a test can change both fields between two uploads.
            res.status = status;
            res.set_content(body, "text/plain; charset=utf-8");
          });
        }) {}
  std::string url(std::string_view path = "/upload") const { return server_.url(path); }
  std::vector<testing::RecordedRequest> requests() const { return server_.requests(); }
  int status = 200;
  std::string body = "stored";

 private:
  testing::TestHttpServer server_;
};

TEST(HostPutFile, SendsTheFileAndReportsTheAnswer) {
  TempDir dir;
  const std::string file = (dir / "take 1.wav").string();
  // The explicit length keeps the zero bytes: 4 + 4 + 4 = 12. Built from the literal alone, the
  // string would end at the first zero, after "RIFF".
  testing::put_file(file, std::string("RIFF\0\0\0\0WAVE", 12));
  PutServer server;
  HttpClient http;

  const ToolOutcome sent = host_put_file(
      http, {{"path", file}, {"url", server.url()}, {"auth_header", "Bearer tok\u00e9n"}});
  EXPECT_EQ(sent,
            (ToolOutcome{R"({"body":"stored","bytes_sent":12,"ok":true,"status":200})", false}));
  // An HTTP refusal still yields the JSON result with status and body, only with `ok` false and
  // the error flag set, unlike the plain texts for uploads that got no answer.
  server.status = 404;
  server.body.clear();
  // Alternates one-byte and two-byte characters so that a limit in characters differs from one in
  // bytes: 300 characters are 150 + 2 * 150 = 450 bytes, while 300 bytes would hold only 200
  // characters.
  for (int i = 0; i < 1000; ++i)
    server.body += i % 2 ? "\u00e9" : "x";
  // This input leaves auth_header out, and the request then carries no Authorization header at
  // all.
  const ToolOutcome refused = host_put_file(http, {{"path", file}, {"url", server.url()}});
  const json result = json::parse(refused.text);
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(result["status"], 404);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["body"], server.body.substr(0, 450));  // 300 characters, 450 bytes

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, std::string("RIFF\0\0\0\0WAVE", 12));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok\u00e9n");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);  // an empty auth_header
}

TEST(HostPutFile, FailuresArePlainTexts) {
  TempDir dir;
  const std::string file = (dir / "a.txt").string();
  testing::put_file(file, "abc");
  const std::string fifo = (dir / "pipe").string();
  // Opening a FIFO to read normally blocks until a writer appears, and none ever does here, so the
  // tool has to find out the file's type without waiting or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PutServer server;
  HttpClient http;
  struct Case {
    json input;
    std::string text;
  };
  // The first four inputs share one refusal: fields missing, empty, of the wrong type, or no
  // object at all. The three file errors name the path. In the PUT errors the URL's query is
  // replaced by <redacted>, so a signature in it does not reach the model's text.
  const std::vector<Case> cases = {
      {json::object(), "host_put_file: `path` and `url` are required."},
      {{{"path", file}, {"url", ""}}, "host_put_file: `path` and `url` are required."},
      {{{"path", 5}, {"url", server.url()}}, "host_put_file: `path` and `url` are required."},
      {json::array({file, server.url()}), "host_put_file: `path` and `url` are required."},
      {{{"path", file + "-gone"}, {"url", server.url()}},
       "host_put_file: read " + file + "-gone: No such file or directory (os error 2)"},
      {{{"path", dir.path().string()}, {"url", server.url()}},
       "host_put_file: read " + dir.path().string() + ": not a regular file"},
      {{{"path", fifo}, {"url", server.url()}},
       "host_put_file: read " + fifo + ": not a regular file"},
      {{{"path", file}, {"url", "ftp://127.0.0.1/x"}}, "host_put_file: PUT ftp://127.0.0.1/x: "},
      {{{"path", file}, {"url", "http://127.0.0.1:1/upload?X-Amz-Signature=secret"}},
       "host_put_file: PUT http://127.0.0.1:1/upload?<redacted>: "},
      {{{"path", file}, {"url", server.url()}, {"auth_header", "a\r\nX-Injected: 1"}},
       "host_put_file: PUT " + server.url() + ": "},
  };
  for (const Case& c : cases) {
    const ToolOutcome out = host_put_file(http, c.input);
    EXPECT_TRUE(out.is_error) << c.input.dump();
    // An expected text ending in ": " is only the beginning of the message. The reason after it is
    // not pinned, but there must be one, hence the comparison of sizes.
    if (c.text.ends_with(": "))
      EXPECT_TRUE(out.text.starts_with(c.text) && out.text.size() > c.text.size()) << out.text;
    else
      EXPECT_EQ(out.text, c.text);
  }
  // Several cases carry this server's valid URL, so an empty list shows they failed before
  // anything was sent, including the auth_header with a line break in it.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velkora::ask_velkora
