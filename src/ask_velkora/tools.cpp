/*
 * Describes the three audio tools to the model and passes a tool call on to the gateway. Each
 * definition is plain data: a name, a description for the model, and a JSON Schema of the
 * arguments, which nothing here checks a call against. gateway_call turns the reply, or an
 * exception from the request, into text and an error flag, so the model gets something to read
 * either way.
 */
#include "ask_velkora/tools.h"

namespace velkora::ask_velkora {

ToolDef get_audio_layout_tool() {
  // json::object() gives a tool without arguments an empty object; bare braces would make null.
  return {"get_audio_layout",
          "Return the currently-loaded shoot's audio structure for labelling: the rushes "
          "folder, each video angle, its embedded audio channel count, and any existing channel "
          "labels. Call this FIRST when mapping audio so you map to the REAL angles + counts. "
          "See the Audio channel mapping skill. Runs on the desktop host.",
          {{"properties", json::object()}, {"type", "object"}}};
}

ToolDef read_track_map_tool() {
  // json::array keeps "required" a list even though it holds one name.
  return {
      "read_track_map",
      "Read a local track-map / audio-map document from an ABSOLUTE file path and return "
      "its contents as text. Supports Excel (.xlsx/.xlsm/.xlsb/.xls) and OpenDocument "
      "(.ods) \u2014 every sheet is returned as a tab-separated grid prefixed by \"## "
      "Sheet: <name>\" \u2014 and plain .csv/.tsv/.txt. Use this when the user points you "
      "at a spreadsheet or file to map audio from, INSTEAD of asking them to paste its "
      "contents. Runs on the desktop host.",
      {{"properties",
        {{"path", {{"description", "Absolute path to the file to read."}, {"type", "string"}}}}},
       {"required", json::array({"path"})},
       {"type", "object"}}};
}

ToolDef apply_audio_labels_tool() {
  const json label = {
      {"properties",
       {{"angle",
         {{"description", "Angle name exactly as get_audio_layout returned it, e.g. \"ISO 2\"."},
          {"type", "string"}}},
        {"track",
         {{"description", "1-based track number (Track 1 = first audio track)."},
          {"type", "integer"}}},
        {"name",
         {{"description", "Label, e.g. \"Maya Lindqvist\", \"TX (program)\", \"Stage L\"."},
          {"type", "string"}}}}},
      {"required", json::array({"angle", "track", "name"})},
      {"type", "object"}};
  // template_name is not among the required names, so labels can be written without saving a
  // template.
  return {"apply_audio_labels",
          "Write human labels onto the loaded rushes' audio channels (display names only "
          "\u2014 nothing is moved or exported). Optionally save the whole mapping as a reusable "
          "template. See the Audio channel mapping skill. Runs on the desktop host.",
          {{"properties",
            {{"labels",
              {{"description", "Channel labels to write."}, {"items", label}, {"type", "array"}}},
             {"template_name",
              {{"description",
                "Optional: also save the whole mapping as a reusable template under this name."},
               {"type", "string"}}}}},
           {"required", json::array({"labels"})},
           {"type", "object"}}};
}

ToolOutcome gateway_call(mcp::Client& gateway, std::string_view name, const json& input) {
  mcp::ToolCallResult result;
  try {
    result = gateway.call_tool(
        name, input.is_object() ? std::optional<json>(input) : std::optional<json>());
  } catch (const std::exception& e) {
    return {std::string("gateway error: ") + e.what(), true};
  }
  std::string text;
  bool first = true;
  for (const json& item : result.content) {
    // value() throws on anything but an object, so that test comes first. An item without a type
    // compares as null and is skipped.
    if (!item.is_object() || item.value("type", json()) != "text")
      continue;
    const auto t = item.find("text");
    if (t == item.end() || !t->is_string())
      continue;
    // A flag, not text.empty(), decides on the separator, so an empty first item still counts: ""
    // and "a" give "\na".
    if (!first)
      text += '\n';
    text += t->get_ref<const std::string&>();
    first = false;
  }
  // This tests the joined text, so a single empty text item also falls back to the structured
  // content.
  if (text.empty())
    text = result.structured_content ? to_json_text(*result.structured_content) : "(empty result)";
  return {std::move(text), result.is_error};
}

}  // namespace velkora::ask_velkora
