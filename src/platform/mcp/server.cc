// The protocol server: the handshake, ping, tool listing and calls, and the
// caller's own methods.
#include <algorithm>

#include "platform/mcp/mcp.h"

namespace vesko::platform::mcp {

namespace {

// The order of the tests matters: get_ref throws when the value is not a string, so is_string
// comes before it. A type given as a list, such as ["object","null"], does not pass.
bool objectSchema(const Json& schema) {
  if (!schema.is_object()) return false;
  auto type = schema.find("type");
  return type != schema.end() && type->is_string() && type->get_ref<const std::string&>() == "object";
}

RPCError invalidParams(std::string message) { return RPCError{kInvalidParams, std::move(message)}; }

}  // namespace

Server::Server(Implementation impl, ServerOptions options) : impl_(std::move(impl)), options_(std::move(options)) {}

// All checks run before tools_ is touched, so a failed call leaves the server as it was. Names are
// compared exactly, so "Echo" and "echo" are two tools, and the order of adding is the order
// listTools reports.
Status Server::AddTool(Tool tool, ToolHandler handler) {
  if (tool.name.empty()) return Fail("tool needs a name");
  if (!objectSchema(tool.input_schema)) return Fail("tool " + tool.name + ": input schema must be an object schema");
  // A null output schema means the tool declares none; listTools then leaves the field out.
  if (!tool.output_schema.is_null() && !objectSchema(tool.output_schema)) {
    return Fail("tool " + tool.name + ": output schema must be an object schema");
  }
  if (!handler) return Fail("tool " + tool.name + ": no handler");
  for (const toolEntry& t : tools_) {
    if (t.tool.name == tool.name) return Fail("duplicate tool " + tool.name);
  }
  tools_.push_back(toolEntry{std::move(tool), std::move(handler)});
  return Ok();
}

// Protocol names are turned away because dispatch compares its built-in names first: a custom
// "ping" could be added but no call would ever reach it.
Status Server::AddReceivingMethod(std::string name, MethodHandler handler) {
  if (name.empty()) return Fail("method needs a name");
  if (IsProtocolMethod(name)) return Fail("method " + name + " is defined by the protocol");
  if (!handler) return Fail("method " + name + ": no handler");
  if (methods_.contains(name)) return Fail("duplicate method " + name);
  methods_.emplace(std::move(name), std::move(handler));
  return Ok();
}

// Gives an answer for a call, be it a result or an error, and nullopt for a response or a
// notification, which the transport turns into 202. A notification goes past dispatch, so one
// named "tools/call" runs no tool.
std::optional<Json> Server::Handle(const Message& message) {
  if (message.IsResponse()) return std::nullopt;  // this server sends no requests
  if (message.IsNotification()) {
    // notifications/initialized, cancellations and progress change nothing
    // for a server that answers every call at once; a custom method may
    // still want to see its notifications.
    if (auto it = methods_.find(message.method); it != methods_.end()) (void)it->second(message.params);
    return std::nullopt;
  }
  auto result = dispatch(message);
  // The id is read without a check: it relies on a message that is neither response nor
  // notification having one.
  if (!result) return ErrorResponse(*message.id, result.error());
  return ResultResponse(*message.id, std::move(*result));
}

// Failures come back as RPCError values, and Handle adds the id and the envelope. Custom methods
// are looked up last, after the built-in names.
std::expected<Json, RPCError> Server::dispatch(const Message& message) {
  const std::string& m = message.method;
  if (m == "initialize") return initialize(message.params);
  if (m == "ping") return Json::object();
  if (m == "tools/list") return listTools();
  if (m == "tools/call") return callTool(message.params);
  if (auto it = methods_.find(m); it != methods_.end()) return it->second(message.params);
  return std::unexpected(RPCError{kMethodNotFound, "method not found: " + m});
}

std::expected<Json, RPCError> Server::initialize(const Json& params) {
  // Points into params instead of copying, and stays null when the field is missing, so one test
  // below covers both a missing and a mistyped version.
  const Json* requested = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("protocolVersion"); it != params.end()) requested = &*it;
  }
  if (requested == nullptr || !requested->is_string()) {
    return std::unexpected(invalidParams("invalid initialize params: protocolVersion must be a string"));
  }
  const auto& versions = options_.protocol_versions;
  // The fallback is the first listed version, so the order of protocol_versions matters. With
  // {"2025-06-18"} a request for "2099-01-01" gets "2025-06-18". With an empty list the requested
  // version is echoed, which also keeps front() from being called on nothing.
  std::string chosen = versions.empty() ? requested->get<std::string>() : versions.front();
  if (std::find(versions.begin(), versions.end(), requested->get_ref<const std::string&>()) != versions.end()) {
    chosen = requested->get<std::string>();
  }
  Json out = Json::object();
  out["protocolVersion"] = std::move(chosen);
  Json capabilities = Json::object();
  // Tools are announced only if at least one has been added by the time of the handshake, so add
  // them before serving.
  if (!tools_.empty()) capabilities["tools"] = Json{{"listChanged", false}};
  out["capabilities"] = std::move(capabilities);
  out["serverInfo"] = Json{{"name", impl_.name}, {"version", impl_.version}};
  return out;
}

// Returns the whole list in one answer, with no paging. The description and the output schema are
// left out when unset instead of being sent as empty or null.
std::expected<Json, RPCError> Server::listTools() const {
  Json list = Json::array();
  for (const toolEntry& t : tools_) {
    Json entry = Json::object();
    entry["name"] = t.tool.name;
    if (!t.tool.description.empty()) entry["description"] = t.tool.description;
    entry["inputSchema"] = t.tool.input_schema;
    if (!t.tool.output_schema.is_null()) entry["outputSchema"] = t.tool.output_schema;
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["tools"] = std::move(list);
  return out;
}

// Bad params and unknown tools become kInvalidParams, while an error returned by the handler
// passes through with its own code. A tool that ran but reports failure through is_error still
// yields a result, not an RPC error.
std::expected<Json, RPCError> Server::callTool(const Json& params) {
  if (!params.is_object()) return std::unexpected(invalidParams("invalid tools/call params: name is required"));
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return std::unexpected(invalidParams("invalid tools/call params: name must be a string"));
  }
  const std::string& tool_name = name->get_ref<const std::string&>();
  auto entry = std::find_if(tools_.begin(), tools_.end(), [&](const toolEntry& t) { return t.tool.name == tool_name; });
  if (entry == tools_.end()) return std::unexpected(invalidParams("unknown tool \"" + tool_name + "\""));
  ToolCall call;
  call.name = tool_name;
  // Missing and null arguments both leave call.arguments at its default. Otherwise the value is
  // written as compact text, so { "a": 1 } arrives as {"a":1}. The replace handler substitutes
  // bytes that are not valid UTF-8, where the default one would throw.
  if (auto args = params.find("arguments"); args != params.end() && !args->is_null()) {
    call.arguments = args->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  auto result = entry->handler(call);
  if (!result) return std::unexpected(std::move(result).error());
  Json content = Json::array();
  // The blocks are taken by non-const reference so their strings can be moved out; result->content
  // must not be read after this loop.
  for (ContentBlock& b : result->content) {
    Json block = Json::object();
    block["type"] = std::move(b.type);
    block["text"] = std::move(b.text);
    content.push_back(std::move(block));
  }
  Json out = Json::object();
  out["content"] = std::move(content);
  // Both fields appear just when they say something: no structuredContent for null, and no isError
  // for a success.
  if (!result->structured_content.is_null()) out["structuredContent"] = std::move(result->structured_content);
  if (result->is_error) out["isError"] = true;
  return out;
}

}  // namespace vesko::platform::mcp
