// JSON-RPC 2.0 framing: decoding one message and building responses.
#include <array>

#include "base/json.h"
#include "platform/mcp/mcp.h"

namespace vesko::platform::mcp {

namespace {

// The methods and notifications the protocol defines.
constexpr std::array<std::string_view, 26> kProtocolMethods = {
    "completion/complete",
    "elicitation/create",
    "initialize",
    "logging/setLevel",
    "notifications/cancelled",
    "notifications/elicitation/complete",
    "notifications/initialized",
    "notifications/message",
    "notifications/progress",
    "notifications/prompts/list_changed",
    "notifications/resources/list_changed",
    "notifications/resources/updated",
    "notifications/roots/list_changed",
    "notifications/tools/list_changed",
    "ping",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/read",
    "resources/subscribe",
    "resources/templates/list",
    "resources/unsubscribe",
    "roots/list",
    "sampling/createMessage",
    "tools/call",
    "tools/list",
};

}  // namespace

bool IsProtocolMethod(std::string_view method) {
  for (std::string_view m : kProtocolMethods) {
    if (m == method) return true;
  }
  return false;
}

Result<Message> DecodeMessage(std::string_view bytes) {
  if (!JsonDepthWithin(bytes)) return Fail("invalid JSON: " + std::string(kJsonTooDeep));
  Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail("invalid JSON");
  return DecodeMessageValue(value);
}

Result<Message> DecodeMessageValue(const Json& value) {
  if (value.is_array()) return Fail("batches are not supported");
  if (!value.is_object()) return Fail("a message must be a JSON object");
  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return Fail("jsonrpc must be \"2.0\"");
  }
  Message m;
  if (auto id = value.find("id"); id != value.end()) {
    if (!id->is_string() && !id->is_number_integer()) return Fail("id must be a string or an integer");
    m.id = *id;
  }
  if (auto method = value.find("method"); method != value.end()) {
    if (!method->is_string() || method->get_ref<const std::string&>().empty()) {
      return Fail("method must be a non-empty string");
    }
    m.method = method->get<std::string>();
    if (auto params = value.find("params"); params != value.end()) {
      if (!params->is_object() && !params->is_null()) return Fail("params must be an object");
      m.params = *params;
    }
    return m;
  }
  // A response: an id and a result or an error.
  if (!m.id) return Fail("a message needs a method or an id");
  if (!value.contains("result") && !value.contains("error")) return Fail("a response needs a result or an error");
  return m;
}

Json ErrorResponse(const Json& id, const RPCError& err) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  Json e = Json::object();
  e["code"] = err.code;
  e["message"] = err.message;
  out["error"] = std::move(e);
  return out;
}

Json ResultResponse(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

}  // namespace vesko::platform::mcp
