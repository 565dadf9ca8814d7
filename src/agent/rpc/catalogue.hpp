#pragma once

// The method catalogue of qorin.agent.v1 and the routing of request paths.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
}

namespace qorin::agent::rpc {

enum class MethodKind { Unary, ServerStreaming, ClientStreaming };

struct MethodInfo {
  std::string_view service;  // full name, "qorin.agent.v1.SystemService"
  std::string_view method;   // "GetAgentInfo"
  std::string_view path;     // "/qorin.agent.v1.SystemService/GetAgentInfo"
  MethodKind kind;
  // For a streaming side these are the types of each stream item.
  const google::protobuf::Descriptor* request;
  const google::protobuf::Descriptor* response;
};

// All 73 methods: services in registration order, methods in route order.
const std::vector<MethodInfo>& catalogue();

// The 13 full service names in registration order.
const std::vector<std::string_view>& service_names();

// The method whose full path is exactly `path` (byte for byte), or nullptr.
const MethodInfo* find_method(std::string_view path);

// Which service (index into service_names()) the path's service part names.
// The service part is the text between the leading "/" and the next "/"; it
// must equal a full service name exactly. A path that does not start with
// "/" or has no second "/" names no service. Whatever follows the second "/"
// (nothing, a method name, more slashes) is the method part and does not
// matter here: "/qorin.agent.v1.SystemService/" names SystemService (and then
// no method of it), "//qorin.agent.v1.SystemService/X" names none.
std::optional<std::size_t> service_for_path(std::string_view path);

// The path of a request's :path value: the part before any "?"; an empty
// path counts as "/".
std::string_view route_path(std::string_view uri);

}  // namespace qorin::agent::rpc
