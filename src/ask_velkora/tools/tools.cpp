/*
 * Takes one tool call from the model to the place where it runs and turns the result or failure
 * into a text and an error flag. The call's name is first checked against the session's offer,
 * then matched to a local function, to the page's host channel or, when neither knows it, to the
 * MCP gateway. The definitions tell the model which arguments to send, but nothing here checks the
 * input against those schemas, so the local runners test each member they read.
 */
#include "ask_velkora/tools/tools.h"

#include <algorithm>
#include <array>

#include "common/fd_io.h"
#include "common/path_names.h"
#include "common/process.h"
#include "common/utf8.h"

namespace velkora::ask_velkora {
namespace {

// The tools that run in the page.
constexpr std::array<std::string_view, 3> kHostTools = {"get_audio_layout", "apply_audio_labels",
                                                        "create_word_playlist"};

constexpr size_t kPutBodyChars = 300;
// Enough of a response body for its first 300 characters in any encoding.
constexpr uint64_t kPutBodyBytes = 4096;

// A member of `input` as a text; the empty text when it is missing or no text.
std::string text_member(const json& input, const char* key) {
  if (!input.is_object())
    return {};
  // The type test must come before get<std::string>(), which throws on other types: {"path": 5}
  // reads as a missing path.
  const auto member = input.find(key);
  return member != input.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

// The name must stay equal to the literal that run_tool compares with; otherwise the call would
// fall through to the gateway.
ToolDef read_track_map_tool() {
  return {
      "read_track_map",
      "Read a local track-map / audio-map document from an ABSOLUTE file path and return its "
      "contents as text. Supports Excel (.xlsx/.xlsm/.xlsb/.xls) and OpenDocument (.ods) "
      "\u2014 every sheet is returned as a tab-separated grid prefixed by \"## Sheet: "
      "<name>\" \u2014 and plain .csv/.tsv/.txt. Use this when the user points you at a "
      "spreadsheet or file to map audio from, INSTEAD of asking them to paste its contents. "
      "Runs on the desktop host.",
      json{
          {"type", "object"},
          {"properties",
           {{"path", {{"type", "string"}, {"description", "Absolute path to the file to read."}}}}},
          {"required", json::array({"path"})}},
  };
}

// The tool takes no arguments, hence the empty `properties` object. Its name must also stand in
// kHostTools for the call to reach the page.
ToolDef get_audio_layout_tool() {
  return {
      "get_audio_layout",
      "Return the currently-loaded shoot's audio structure for labelling: the rushes folder, "
      "each video angle, its embedded audio channel count, and any existing channel labels. "
      "Call this FIRST when mapping audio so you map to the REAL angles + counts. See the "
      "Audio channel mapping skill. Runs on the desktop host.",
      json{{"type", "object"}, {"properties", json::object()}},
  };
}

// The schema of one label is built first and then nested as the `items` of `labels`, so its three
// required members apply to every array element.
ToolDef apply_audio_labels_tool() {
  const json label = {
      {"type", "object"},
      {"required", json::array({"angle", "track", "name"})},
      {"properties",
       {{"angle",
         {{"type", "string"},
          {"description", "Angle name exactly as get_audio_layout returned it, e.g. \"ISO 2\"."}}},
        {"track",
         {{"type", "integer"},
          {"description", "1-based track number (Track 1 = first audio track)."}}},
        {"name",
         {{"type", "string"},
          {"description", "Label, e.g. \"Maya Lindqvist\", \"TX (program)\", \"Stage L\"."}}}}},
  };
  return {
      "apply_audio_labels",
      "Write human labels onto the loaded rushes' audio channels (display names only \u2014 "
      "nothing is moved or exported). Optionally save the whole mapping as a reusable template. "
      "See the Audio channel mapping skill. Runs on the desktop host.",
      json{{"type", "object"},
           {"required", json::array({"labels"})},
           {"properties",
            {{"labels",
              {{"type", "array"}, {"description", "Channel labels to write."}, {"items", label}}},
             {"template_name",
              {{"type", "string"},
               {"description",
                "Optional: also save the whole mapping as a reusable template under this "
                "name."}}}}}},
  };
}

ToolOutcome run_tool(const ToolRunners& runners, const std::vector<ToolDef>& offered,
                     std::string_view name, const json& input) {
  // This comes before any dispatch, so even a tool with a runner here, such as host_put_file, runs
  // only when the session lists it.
  const bool is_offered = std::any_of(offered.begin(), offered.end(),
                                      [&](const ToolDef& tool) { return tool.name == name; });
  if (!is_offered) {
    return {"The tool \"" + std::string(name) +
                "\" is not offered in this session, so nothing was run.",
            true};
  }
  const std::string tool(name);
  try {
    // Local names are matched first, then the page's, and the gateway takes the rest. A gateway
    // tool that shares one of the earlier names is therefore not reachable from here.
    if (name == "read_track_map")
      return read_track_map(input);
    if (name == "host_put_file")
      return host_put_file(runners.http, input);
    if (std::find(kHostTools.begin(), kHostTools.end(), name) != kHostTools.end())
      return runners.host.call_host(tool, input);
    return gateway_call(runners.gateway, tool, input);
  } catch (const std::exception& e) {
    // Nothing above is meant to throw; should it, the model still gets an answer.
    return {tool + ": " + e.what(), true};
  } catch (...) {
    return {tool + ": the tool call ended abnormally", true};
  }
}

// The file is read whole into memory before the request is built, so one that cannot be read
// causes no network traffic. `auth_header` is optional; a value that is no string counts as not
// given.
ToolOutcome host_put_file(HttpClient& http, const json& input) {
  const std::string path = text_member(input, "path");
  const std::string url = text_member(input, "url");
  const std::string auth_header = text_member(input, "auth_header");
  if (path.empty() || url.empty())
    return {"host_put_file: `path` and `url` are required.", true};

  std::string bytes;
  UniqueFd fd;
  int err = open_regular_file(path, fd);
  if (err == 0)
    err = read_all(fd.get(), bytes);
  if (err != 0) {
    // kNotRegularFile is told apart first because it has its own wording; other codes get the
    // system's error text.
    const std::string why = err == kNotRegularFile ? "not a regular file" : os_error_text(err);
    return {"host_put_file: read " + shown_path(path) + ": " + why, true};
  }
  // Taken before the bytes move into the request body, after which `bytes` can no longer be relied
  // on for the size.
  const uint64_t size = bytes.size();

  HttpRequest request;
  request.url = url;
  request.method = HttpMethod::Put;
  request.body = HttpBody::bytes(std::move(bytes));
  if (!auth_header.empty()) {
    request.headers.emplace_back("Authorization", auth_header);
    request.carries_credentials = true;
  }
  HttpResponseHead head;
  std::string body;
  try {
    HttpResponse response = http.fetch(request, kPutBodyBytes);
    head = std::move(response.head);
    body = http_response_text(head, response.body);
  } catch (const HttpError& e) {
    // A failure while the body arrives still leaves a status to judge the upload by: a 200 whose
    // body breaks off gives "ok": true with an empty "body". Without a head there is no answer to
    // report, so the call ends as a plain failure text.
    if (e.stage != HttpError::Stage::Body || !e.head)
      return {"host_put_file: PUT " + url_for_message(url) + ": " + e.what(), true};
    head = *e.head;  // the body broke off: it counts as empty
  }
  const bool ok = head.success();
  // The body is cut by characters, so no UTF-8 sequence is split. A negative status becomes 0
  // before the cast, which would otherwise wrap it to a huge number.
  const json result = {{"body", std::string(utf8_first_chars(body, kPutBodyChars))},
                       {"bytes_sent", size},
                       {"ok", ok},
                       {"status", static_cast<uint64_t>(std::max(head.status, 0L))}};
  // A refused upload, say with status 403, still returns this JSON, so the model sees the status
  // and the start of the body along with the flag.
  return {to_json_text(result), !ok};
}

ToolOutcome gateway_call(GatewayCaller& gateway, const std::string& name, const json& input) {
  // An empty object is still an object and is sent as empty arguments; null, an array or a plain
  // value is sent as none.
  const std::optional<json> arguments =
      input.is_object() ? std::optional<json>(input) : std::nullopt;
  json result;
  try {
    result = gateway.call_tool(name, arguments);
  } catch (const std::exception& e) {
    return {std::string("gateway error: ") + e.what(), true};
  }
  return gateway_outcome(result);
}

ToolOutcome gateway_outcome(const json& result) {
  const auto content = result.is_object() ? result.find("content") : result.end();
  // A missing `content` is accepted and leads to the fallback below; only a `content` that is not
  // an array is refused.
  if (!result.is_object() || (content != result.end() && !content->is_array()))
    return {"gateway error: the gateway's answer is not a tool result", true};
  std::string text;
  bool first = true;
  if (content != result.end()) {
    for (const json& item : *content) {
      // A missing `type` reads as null, which differs from "text", so such an item is skipped like
      // an image would be.
      if (!item.is_object() || item.value("type", json()) != "text")
        continue;
      const auto item_text = item.find("text");
      if (item_text == item.end() || !item_text->is_string())
        continue;
      // Testing `first` instead of an empty `text` keeps the line feed after an empty first item:
      // "" and "a" give "\na".
      if (!first)
        text += '\n';
      first = false;
      text += item_text->get_ref<const std::string&>();
    }
  }
  // A single text item that is empty also ends up here, so the structured content can still
  // replace it.
  if (text.empty()) {
    const auto structured = result.find("structuredContent");
    text = structured != result.end() && !structured->is_null() ? to_json_text(*structured)
                                                                : "(empty result)";
  }
  const auto is_error = result.find("isError");
  // The comparison is with the JSON value true, so a string "true" or a number 1 leaves the flag
  // unset and does not throw.
  return {std::move(text), is_error != result.end() && *is_error == true};
}

}  // namespace velkora::ask_velkora
