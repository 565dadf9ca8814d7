#pragma once

// Reading and writing the messages of qorin.agent.v1 on the wire.
//
// protobuf's own parser is lenient where this protocol is strict: a known
// field that arrives with the wrong wire type is kept as an unknown field and
// the caller learns nothing about what was wrong. decode_message therefore
// walks the bytes against the message's descriptor first and refuses such
// input with a precise text; only input that passes is handed to protobuf.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace qorin::agent::rpc {

// The largest message the agent accepts.
inline constexpr std::size_t kMaxMessageBytes = 4194304;

// Nesting of records (and of skipped groups) beyond this depth is refused.
inline constexpr int kRecursionLimit = 100;

// Prefix of every decode failure text.
inline constexpr std::string_view kDecodeFailurePrefix = "failed to decode Protobuf message: ";

// Answer to a unary or server-streaming call that carries no request message.
inline constexpr std::string_view kMissingRequestMessage = "Missing request message.";

// OUT_OF_RANGE for a received message of `len` bytes (beyond kMaxMessageBytes).
grpc::Status message_too_large(std::size_t len);

// The wire-level check alone: nullopt when `bytes` is a well-formed encoding of
// `type`, otherwise the full failure text ("failed to decode Protobuf message: "
// then "{message}.{field}: " from the innermost failing field outwards, then
// the fault). Unknown fields of any wire type, groups included, are skipped.
std::optional<std::string> wire_fault(std::string_view bytes, const google::protobuf::Descriptor& type);

// Decodes one request message: OUT_OF_RANGE when it is longer than
// kMaxMessageBytes, INTERNAL with the failure text when it does not decode,
// OK with `out` holding exactly the known fields otherwise (unknown fields are
// dropped, so a re-encoded message never echoes them).
grpc::Status decode_message(std::string_view bytes, google::protobuf::Message& out);

// Encodes a message by the protocol's writer rules. protobuf's serializer
// already follows them except for one case: it writes a plain double field
// holding -0.0, which the protocol leaves out like 0. Unknown fields are not
// written either.
std::string encode_message(const google::protobuf::Message& m);

}  // namespace qorin::agent::rpc
