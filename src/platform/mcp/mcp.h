// A small Model Context Protocol server: JSON-RPC 2.0 messages, the
// initialize handshake, ping, tool listing and tool calls, and the
// Streamable HTTP transport in its stateless form with every answer sent as
// one JSON body (no event streams, no sessions).
//
// A Server is cheap to build and serves any number of messages; the HTTP
// handler asks for a server per request, so callers may build one for each
// request with tools bound to that request.
#ifndef VESKO_PLATFORM_MCP_MCP_H_
#define VESKO_PLATFORM_MCP_MCP_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/httpd/httpd.h"

namespace vesko::platform::mcp {

// Values keep the order their members were written in.
using Json = nlohmann::ordered_json;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// The transport's refusals of a request it cannot take at all.
inline constexpr int kTransportError = -32000;

// An error answer of a call: its code and message become the JSON-RPC
// error response.
struct RPCError {
  int code = kInternalError;
  std::string message;
  friend bool operator==(const RPCError&, const RPCError&) = default;
};

// One decoded JSON-RPC message.
struct Message {
  std::string method;        // empty for a response
  std::optional<Json> id;    // a string or an integer; absent for a notification
  Json params;               // null when absent
  // A request that expects an answer.
  bool IsCall() const { return id.has_value() && !method.empty(); }
  bool IsNotification() const { return !id.has_value() && !method.empty(); }
  bool IsResponse() const { return id.has_value() && method.empty(); }
};

// Decodes one JSON-RPC 2.0 message (a call, a notification or a response)
// from its text. Batches are refused.
Result<Message> DecodeMessage(std::string_view bytes);
// The same for a value already parsed.
Result<Message> DecodeMessageValue(const Json& value);

// The JSON-RPC error response for `id` (null when unknown).
Json ErrorResponse(const Json& id, const RPCError& err);
// The JSON-RPC success response for `id`.
Json ResultResponse(const Json& id, Json result);

// Whether `method` is one of the protocol's own method or notification
// names (whether or not this server serves it).
bool IsProtocolMethod(std::string_view method);

// The server's name and version as told to clients.
struct Implementation {
  std::string name;
  std::string version;
};

struct ServerOptions {
  // Protocol versions in order of preference; the first is answered to a
  // client that asks for one not listed.
  std::vector<std::string> protocol_versions;
};

// One tool as listed to clients. Both schemas are JSON Schema objects whose
// "type" is "object"; the output schema may be null (none).
struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  Json output_schema;
};

// One block of a tool result's content.
struct ContentBlock {
  std::string type = "text";
  std::string text;
};

// A tool's answer: content blocks and a structured value (null: none).
struct ToolResult {
  std::vector<ContentBlock> content;
  Json structured_content;
  bool is_error = false;
};

// One tool call as its handler receives it.
struct ToolCall {
  std::string name;
  // The raw "arguments" JSON text; empty when the call has none.
  std::string arguments;
};

using ToolHandler = std::function<std::expected<ToolResult, RPCError>(const ToolCall&)>;
// A handler of a custom method: the call's params (null when absent) to a
// result value or an error.
using MethodHandler = std::function<std::expected<Json, RPCError>(const Json& params)>;

class Server {
 public:
  Server(Implementation impl, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a tool; tools are listed in the order they were added. Fails for a
  // nameless tool, a second tool of the same name, or a schema that is not
  // an object of type "object".
  Status AddTool(Tool tool, ToolHandler handler);
  // Adds a method of the caller's own. Fails when `name` is one of the
  // protocol's methods or is already added.
  Status AddReceivingMethod(std::string name, MethodHandler handler);

  // Answers one message: the response for a call; none for a notification
  // or a response.
  std::optional<Json> Handle(const Message& message);

  const std::vector<std::string>& protocol_versions() const { return options_.protocol_versions; }

 private:
  struct toolEntry {
    Tool tool;
    ToolHandler handler;
  };
  std::expected<Json, RPCError> dispatch(const Message& message);
  std::expected<Json, RPCError> initialize(const Json& params);
  std::expected<Json, RPCError> listTools() const;
  std::expected<Json, RPCError> callTool(const Json& params);

  Implementation impl_;
  ServerOptions options_;
  std::vector<toolEntry> tools_;
  std::map<std::string, MethodHandler, std::less<>> methods_;
};

// Options of the HTTP transport. It is always stateless (no session id is
// issued or honoured) and answers each call with one JSON body.
struct HTTPOptions {
  // Largest body read; 0: no limit of the transport's own.
  std::int64_t max_body_bytes = 0;
  // Host names a request's Host header must name (without port); empty:
  // any host. A guard against DNS rebinding for servers that have no
  // other check.
  std::vector<std::string> allowed_hosts;
};

// Serves the protocol over HTTP POST. Refusals, each with a JSON-RPC error
// body: another method 405 (with Allow: POST), a Content-Type other than
// application/json 415, an Accept header that does not name both
// application/json and text/event-stream 406, an MCP-Protocol-Version
// header naming a version the server does not speak 400, a body that is no
// JSON-RPC message 400. Notifications and responses get 202 without a
// body; calls 200 with the JSON response.
class StreamableHTTPHandler {
 public:
  // `get_server` gives the server for a request; null answers 500.
  using ServerFn = std::function<Server*(httpd::Request&)>;
  StreamableHTTPHandler(ServerFn get_server, HTTPOptions options);

  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) const;

 private:
  ServerFn getServer_;
  HTTPOptions options_;
};

}  // namespace vesko::platform::mcp

#endif  // VESKO_PLATFORM_MCP_MCP_H_
