#include "mcp/handler.h"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "core/text.h"
#include "mcp/catalogue.h"
#include "mcp/config.h"
#include "mcp/dispatch.h"
#include "mcp/modern.h"
#include "mcp/tools.h"

namespace tesvo::mcp {
namespace {

constexpr std::string_view kLatestProtocol = "2025-06-18";
constexpr std::array<std::string_view, 3> kKnownProtocols = {"2025-06-18", "2025-03-26",
                                                             "2024-11-05"};
// Hosts that ask for it first and would settle for less still work better when they get it.
constexpr std::string_view kCompatProtocol = "2025-11-25";

// Agrees to the host's version when it is one we speak, otherwise offers our latest.
std::string negotiate_protocol(const Json& message, bool host_compat) {
  const Json* params = find_member(message, "params");
  const std::string* asked = params == nullptr ? nullptr : find_string(*params, "protocolVersion");
  if (asked != nullptr) {
    for (std::string_view known : kKnownProtocols) {
      if (*asked == known) return *asked;
    }
    if (host_compat && *asked == kCompatProtocol) return *asked;
  }
  return std::string(kLatestProtocol);
}

// Some hosts probe these whatever the capabilities say and give up on a server that answers
// "method not found"; the compatible answer is an empty list. nullopt: not such a method.
std::optional<Json> empty_listing(std::string_view method) {
  if (method == "resources/list") return Json{{"resources", Json::array()}};
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (method == "prompts/list") return Json{{"prompts", Json::array()}};
  return std::nullopt;
}

Json initialize_result(std::string version) {
  return {
      {"protocolVersion", std::move(version)},
      {"capabilities", {{"tools", Json::object()}}},
      {"serverInfo", {{"name", kServerName}, {"version", kVersion}}},
  };
}

// Replies that depend only on the settings and the request's id: their result's text is built
// once and the id spliced in front of it, so a catalogue costs what its bytes cost.
const std::string& tools_list_text(bool writes, bool host_compat) {
  static const std::array<std::string, 4> kTexts = [] {
    std::array<std::string, 4> texts;
    for (const bool w : {false, true}) {
      for (const bool c : {false, true}) {
        texts[(w ? 2U : 0U) + (c ? 1U : 0U)] = dump_json(Json{{"tools", list_tools(w, c)}});
      }
    }
    return texts;
  }();
  return kTexts[(writes ? 2U : 0U) + (host_compat ? 1U : 0U)];
}

const std::string& initialize_text(std::string_view version) {
  struct Entry {
    std::string_view version;
    std::string text;
  };
  static const std::array<Entry, kKnownProtocols.size() + 1> kTexts = [] {
    std::array<Entry, kKnownProtocols.size() + 1> texts;
    for (std::size_t i = 0; i < kKnownProtocols.size(); ++i) texts[i].version = kKnownProtocols[i];
    texts.back().version = kCompatProtocol;
    for (Entry& entry : texts)
      entry.text = dump_json(initialize_result(std::string(entry.version)));
    return texts;
  }();
  for (const Entry& entry : kTexts) {
    if (entry.version == version) return entry.text;
  }
  return kTexts.front().text;  // negotiation never yields another version
}

// The stored result text for `method`, or nullptr when its reply is built per request.
const std::string* constant_result(const ServerConfig& settings, std::string_view method,
                                   const Json& message) {
  static const std::string kEmpty = dump_json(Json::object());
  if (method == "ping") return &kEmpty;
  if (method == "tools/list") return &tools_list_text(settings.writes, settings.host_compat);
  if (method == "initialize") {
    return &initialize_text(negotiate_protocol(message, settings.host_compat));
  }
  return nullptr;
}

// Takes the member out of an object we own, leaving null behind.
std::optional<Json> take_member(Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return std::move(*it);
}

Json call_tool(const RequestContext& context, Json id, Json& message) {
  Json params = take_member(message, "params").value_or(Json::object());
  const std::string* name = find_string(params, "name");
  if (name == nullptr) {
    return error_response(std::move(id), kInvalidParams, "tools/call: missing 'name'");
  }
  const Tool* tool = offered_tool(*name, context.settings.writes);
  const Observation& observe = context.observe;
  if (observe.trace != nullptr) {
    observe.trace->tools.push_back(tool != nullptr ? std::string_view(tool->name) : "other");
  }
  if (tool == nullptr) {
    if (observe.metrics != nullptr) observe.metrics->count_tool(nullptr, false, {});
    return error_response(std::move(id), kInvalidParams, "unknown tool: " + *name);
  }
  const Json arguments = take_member(params, "arguments").value_or(Json::object());
  const auto started = std::chrono::steady_clock::now();
  ToolResult result = dispatch_tool(context, *tool, arguments);
  if (observe.metrics != nullptr) {
    observe.metrics->count_tool(tool, !result.is_error, std::chrono::steady_clock::now() - started);
  }
  Json content = Json::array();
  content.push_back({{"type", "text"}, {"text", std::move(result.text)}});
  return success_response(std::move(id),
                          {{"content", std::move(content)}, {"isError", result.is_error}});
}

}  // namespace

Json success_response(Json id, Json result) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response["result"] = std::move(result);
  return response;
}

Json error_response(Json id, std::int64_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response["error"] = std::move(error);
  return response;
}

namespace {

std::optional<Json> answer_message(const RequestContext& context, Json message) {
  if (!message.is_object()) {
    return error_response(nullptr, kInvalidRequest, "invalid request: no method");
  }
  // A present null id still makes a request, not a notification.
  std::optional<Json> id = take_member(message, "id");
  const std::string* method = find_string(message, "method");
  if (method == nullptr) {
    return error_response(id ? std::move(*id) : Json(nullptr), kInvalidRequest,
                          "invalid request: no method");
  }
  // Notifications are never carried out, whatever their method.
  if (!id) return std::nullopt;
  if (*method == "ping") return success_response(std::move(*id), Json::object());
  if (*method == "initialize") {
    return success_response(std::move(*id), initialize_result(negotiate_protocol(
                                                message, context.settings.host_compat)));
  }
  if (*method == "tools/list") {
    return success_response(
        std::move(*id),
        {{"tools", list_tools(context.settings.writes, context.settings.host_compat)}});
  }
  if (*method == "tools/call") return call_tool(context, std::move(*id), message);
  if (context.settings.host_compat) {
    if (std::optional<Json> listing = empty_listing(*method)) {
      return success_response(std::move(*id), std::move(*listing));
    }
  }
  return error_response(std::move(*id), kMethodNotFound, "method not found: " + *method);
}

void count_rpc(const Observation& observe, std::size_t slot, bool ok) {
  if (observe.metrics != nullptr) observe.metrics->count_rpc(slot, ok);
  if (observe.trace != nullptr) observe.trace->methods.push_back(rpc_label(slot));
}

}  // namespace

std::optional<Json> handle_message(const RequestContext& context, Json message) {
  const Observation& observe = context.observe;
  if (observe.metrics == nullptr && observe.trace == nullptr) {
    return answer_message(context, std::move(message));
  }
  const std::string* method = find_string(message, "method");
  const std::size_t slot = method != nullptr ? rpc_slot(*method) : kRpcMethods.size();
  std::optional<Json> response = answer_message(context, std::move(message));
  count_rpc(observe, slot, !response || !response->contains("error"));
  return response;
}

TextKind classify_text(std::string_view text) {
  if (!is_valid_utf8(text)) return TextKind::kNotUtf8;
  if (is_all_white_space(text)) return TextKind::kBlank;
  return TextKind::kMessage;
}

namespace {

// Appends the reply to one message; false when it has none.
bool append_reply(const RequestContext& context, Json&& message, std::string& out,
                  HttpExchange* http = nullptr) {
  if (context.settings.protocol_2026 && is_modern_message(message)) {
    return append_modern_reply(context, std::move(message), out, http);
  }
  const Json* id = find_member(message, "id");
  const std::string* method = find_string(message, "method");
  if (id != nullptr && method != nullptr) {
    if (const std::string* result = constant_result(context.settings, *method, message)) {
      // The members of success_response, in the order it serialises them.
      out += "{\"id\":";
      dump_json_to(*id, out);
      out += ",\"jsonrpc\":\"2.0\",\"result\":";
      out += *result;
      out += '}';
      count_rpc(context.observe, rpc_slot(*method), true);
      return true;
    }
  }
  std::optional<Json> reply = handle_message(context, std::move(message));
  if (!reply) return false;
  dump_json_to(*reply, out);
  return true;
}

bool answer_text(const RequestContext& context, std::string_view text, std::string& reply,
                 HttpExchange* http) {
  Expected<Json> message = parse_json(text);
  if (!message) {
    count_rpc(context.observe, kRpcMethods.size(), false);
    dump_json_to(error_response(nullptr, kParseError, "parse error: " + message.error()), reply);
    return true;
  }
  // Headers mirror one request; a batch is answered inline, each element in its own era.
  if (!message->is_array()) return append_reply(context, std::move(*message), reply, http);
  // A batch: elements are handled one by one, nested arrays included (they are not flattened);
  // the reply is the array of the replies there are, or nothing.
  const std::size_t start = reply.size();
  reply += '[';
  bool any = false;
  for (Json& element : message->get_ref<Json::array_t&>()) {
    const std::size_t mark = reply.size();
    if (any) reply += ',';
    if (append_reply(context, std::move(element), reply)) {
      any = true;
    } else {
      reply.resize(mark);
    }
  }
  if (!any) {
    reply.resize(start);
    return false;
  }
  reply += ']';
  return true;
}

}  // namespace

bool handle_text(const RequestContext& context, std::string_view text, std::string& reply) {
  return answer_text(context, text, reply, nullptr);
}

bool handle_text(const RequestContext& context, std::string_view text, std::string& reply,
                 HttpExchange& http) {
  return answer_text(context, text, reply, &http);
}

}  // namespace tesvo::mcp
