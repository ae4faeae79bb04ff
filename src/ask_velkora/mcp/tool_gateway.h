#pragma once

// The session's MCP client as the assistant's tools call it (tools/tools.h).

#include "ask_velkora/mcp/client.h"
#include "ask_velkora/tools/tools.h"

namespace velkora::ask_velkora::mcp {

class ToolGateway final : public GatewayCaller {
 public:
  explicit ToolGateway(Client& client) : client_(client) {}

  // The client's tools/call; its failures become GatewayError with the same description.
  json call_tool(const std::string& name, const std::optional<json>& arguments) override;

 private:
  Client& client_;
};

// gateway_call (tools/tools.h) on the client's gateway.
inline ToolOutcome gateway_call(Client& client, const std::string& name, const json& input) {
  ToolGateway gateway(client);
  return ask_velkora::gateway_call(gateway, name, input);
}

}  // namespace velkora::ask_velkora::mcp
