#pragma once

// A Model Context Protocol client over a child process's standard streams: one JSON-RPC 2.0
// message per line (compact JSON, UTF-8), requests with increasing numeric ids.
//
// Using it:
//
//   ProcessSpec spec{"/path/to/server", {}, {{"VAR", "value"}}};
//   std::unique_ptr<mcp::Client> server = mcp::Client::start(spec, {std::chrono::seconds(60)});
//   // the handshake is done: server->server_info(), server->protocol_version()
//   mcp::ToolCallResult r = server->call_tool("echo", json{{"message", "hi"}});
//   server.reset();  // stops the server process
//
// What runs where:
// - One reader thread reads the server's standard output and hands each response to the call
//   waiting for its id. A server's `ping` request is answered with an empty result, every other
//   request with the error -32601 (this client offers nothing of its own); notifications are
//   ignored. When the output ends, every waiting call and every later one fails with "connection
//   closed". A message line longer than the options allow, or any failure of the reader (out of
//   memory), ends the connection instead: the server is killed, and the calls fail with that
//   reason.
// - One thread reads the server's standard error from the moment it starts, so that a server
//   that writes a lot there can never stall on a full pipe. During the handshake the lines are
//   kept (the last 256 KiB of them); once the handshake is done they, and every later line, are
//   written to our standard error as "[{stderr_tag}] {line}", until the stream ends.
// - Calls block their own thread until the answer arrives; several threads may call at once.
//
// The server process lives exactly as long as the Client: destroying it closes the server's
// standard input, sends SIGTERM, allows 2 seconds, then SIGKILL (to the server's process group)
// and reaps it. Destroy a Client only when no call on it is in progress.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "common/process.h"

namespace velkora::ask_velkora::mcp {

// A failed request; what() is the client's description of the failure:
//   "connection closed"                        the server's output ended
//   "message from the server longer than {n} bytes"
//   "reading the server's messages failed: {e}"
//   "server error {code}: {message}"           the server answered with a JSON-RPC error
//   "unexpected response: {what}"              an answer of the wrong shape
//   "write to server: {os error}"              the request could not be sent
//   "no answer to initialize within {n} seconds"
//   "unsupported protocol version {version}"
class McpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The handshake failed; the server has been stopped. what() is the failure's description (as
// McpError); `stderr_text` what the server wrote to its standard error until it ended or 3
// seconds after the failure (lines joined by "\n", lossily decoded, at most its last 256 KiB).
class HandshakeError : public McpError {
 public:
  HandshakeError(const std::string& description, std::string stderr_text)
      : McpError(description), stderr_text(std::move(stderr_text)) {}
  std::string stderr_text;
};

// The server's name and version from the initialize result.
struct ServerInfo {
  std::string name;
  std::string version;
};

// One tool of tools/list.
struct Tool {
  std::string name;
  std::string description;  // empty when the server gives none
  json input_schema;        // the tool's `inputSchema` as given
};

// The answer of tools/call.
struct ToolCallResult {
  json content = json::array();            // the content items, as received
  std::optional<json> structured_content;  // `structuredContent`, when present
  bool is_error = false;                   // `isError`
};

struct ClientOptions {
  std::chrono::milliseconds handshake_timeout{60'000};
  // The longest message line that the server may send (its ending aside): a tool result is
  // far smaller, and a server that goes past it is not read any further.
  size_t message_limit = 16 * 1024 * 1024;
  std::string stderr_tag = "qrv-mcp-gateway";  // the tag of the echoed standard error lines
  // A secret that the server was given (its token): never echoed or kept as it is, but shown
  // as `secret_shown_as` wherever a standard error line holds it.
  std::string secret;
  std::string secret_shown_as = "[hidden]";
  std::string client_name = "velkora-desktop";
  std::string client_version = "0";
};

// The protocol revisions this client speaks; it asks for the first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

class Client {
 public:
  // Starts the server (`spec` with its three standard streams piped; its other stream settings
  // are ignored) and runs the handshake: `initialize` with our client information, then
  // `notifications/initialized`. Throws SpawnError when the server cannot be started and
  // HandshakeError when the handshake fails or takes longer than the options allow.
  static std::unique_ptr<Client> start(ProcessSpec spec, const ClientOptions& options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  pid_t pid() const;
  // The server's information from the handshake; none when its initialize result held none.
  const std::optional<ServerInfo>& server_info() const { return server_info_; }
  // The protocol revision that the server chose.
  const std::string& protocol_version() const { return protocol_version_; }

  // tools/list, following its pages. Throws McpError.
  std::vector<Tool> list_tools();

  // tools/call of `name`, with `arguments` when given (an object), and a progress token of its
  // own in the request's `_meta`. Waits without a time limit. Throws McpError, also when the
  // answer is not a tool result.
  ToolCallResult call_tool(std::string_view name, const std::optional<json>& arguments);

 private:
  struct Connection;
  explicit Client(std::shared_ptr<Connection> connection);
  void handshake(const ClientOptions& options);
  json request(std::string_view method, json params);

  std::shared_ptr<Connection> connection_;
  std::optional<ServerInfo> server_info_;
  std::string protocol_version_;
};

}  // namespace velkora::ask_velkora::mcp
