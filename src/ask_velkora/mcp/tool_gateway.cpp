/*
 * Turns the MCP client's typed tool result back into a JSON object with content and isError,
 * adding structuredContent only when the result carries it.
 */
#include "ask_velkora/mcp/tool_gateway.h"

namespace velkora::ask_velkora::mcp {

json ToolGateway::call_tool(const std::string& name, const std::optional<json>& arguments) {
  ToolCallResult result;
  try {
    result = client_.call_tool(name, arguments);
  } catch (const McpError& e) {
    throw GatewayError(e.what());
  }
  json value = {{"content", std::move(result.content)}, {"isError", result.is_error}};
  if (result.structured_content)
    value["structuredContent"] = std::move(*result.structured_content);
  return value;
}

}  // namespace velkora::ask_velkora::mcp
