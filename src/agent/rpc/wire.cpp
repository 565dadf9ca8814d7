#include "agent/rpc/wire.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/text/utf8.hpp"

namespace qorin::agent::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using core::text::is_valid_utf8;
using core::text::utf8_lossy;

enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

const char* wire_type_name(int wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

int wire_type_of(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

bool valid_utf8(const std::uint8_t* p, const std::uint8_t* end) {
  return core::text::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
}

// Walks an encoding against a descriptor. Like the reference decoder of the
// protocol, a record's fields are read from the whole remaining input and the
// record's end is checked after each field, so a value that runs past its
// record but not past the input is "delimited length exceeded", while one that
// runs past the input is "buffer underflow" or "invalid varint".
class Checker {
 public:
  Checker(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  // `limit` is the end of the record, or nullptr for the outermost message,
  // which ends with the input. `budget` is the nesting still allowed.
  bool message(const Descriptor& d, const std::uint8_t* limit, int budget) {
    const std::uint8_t* stop = limit ? limit : end_;
    while (p_ < stop) {
      std::uint32_t tag;
      int wt;
      if (!key(tag, wt)) return false;
      const FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(tag));
      if (f == nullptr) {
        saw_unknown_ = true;
        if (!skip(wt, tag, budget)) return false;
        continue;
      }
      if (!field(*f, wt, budget)) {
        const auto* oneof = f->real_containing_oneof();
        path_.emplace_back(d.name(), oneof ? oneof->name() : f->name());
        return false;
      }
    }
    if (limit && p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // Whether protobuf's parser may not be given the bytes as they are: they
  // hold unknown fields, or a key or length longer than five bytes, which
  // protobuf refuses although it is a valid (padded) varint.
  bool needs_rewrite() const { return saw_unknown_ || saw_long_varint_; }

  std::string failure_text() const {
    std::string text(kDecodeFailurePrefix);
    for (const auto& [message, field] : path_) {
      text += message;
      text += '.';
      text += field;
      text += ": ";
    }
    text += description_;
    return text;
  }

 private:
  bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // A varint of at most ten bytes whose tenth byte, if any, is 0 or 1.
  bool varint(std::uint64_t& value, std::size_t* length = nullptr) {
    value = 0;
    const std::uint8_t* start = p_;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b > 1) return fail("invalid varint");
        if (length) *length = static_cast<std::size_t>(p_ - start);
        return true;
      }
    }
    return fail("invalid varint");
  }

  // protobuf's parser reads keys and lengths of at most five bytes.
  static constexpr std::size_t kMaxShortVarint = 5;

  bool key(std::uint32_t& tag, int& wt) {
    std::uint64_t k;
    std::size_t len;
    if (!varint(k, &len)) return false;
    if (k > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", k));
    if (len > kMaxShortVarint) saw_long_varint_ = true;
    wt = static_cast<int>(k & 7);
    if (wt > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wt));
    tag = static_cast<std::uint32_t>(k) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool length(std::uint64_t& len) {
    std::size_t bytes;
    if (!varint(len, &bytes)) return false;
    if (len > remaining()) return fail("buffer underflow");
    if (bytes > kMaxShortVarint) saw_long_varint_ = true;
    return true;
  }

  bool fixed(std::size_t size) {
    if (remaining() < size) return fail("buffer underflow");
    p_ += size;
    return true;
  }

  // One varint or fixed-width value; `wt` is one of those three wire types.
  bool number(int wt) {
    switch (wt) {
      case kVarint: {
        std::uint64_t v;
        return varint(v);
      }
      case kSixtyFourBit:
        return fixed(8);
      default:
        return fixed(4);
    }
  }

  // One value of a scalar field whose wire type has been checked.
  bool scalar(const FieldDescriptor& f, int wt) {
    switch (wt) {
      case kVarint:
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return number(wt);
      default:
        return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt),
                                wire_type_name(wire_type_of(f))));
    }
  }

  bool field(const FieldDescriptor& f, int wt, int budget) {
    const int expected = wire_type_of(f);
    if (f.is_packable() && wt == kLengthDelimited) {
      // A packed run of numbers; accepted whether or not the field is
      // declared packed, and mixed freely with unpacked entries.
      std::uint64_t len;
      if (!length(len)) return false;
      const std::uint8_t* limit = p_ + len;
      while (p_ < limit) {
        if (!scalar(f, expected)) return false;
      }
      if (p_ != limit) return fail("delimited length exceeded");
      return true;
    }
    if (wt != expected) {
      return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt),
                              wire_type_name(expected)));
    }
    switch (f.type()) {
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        std::uint64_t len;
        if (!length(len)) return false;
        const std::uint8_t* start = p_;
        p_ += len;
        if (f.type() == FieldDescriptor::TYPE_STRING && !valid_utf8(start, p_)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        return true;
      }
      case FieldDescriptor::TYPE_MESSAGE: {
        if (budget == 0) return fail("recursion limit reached");
        std::uint64_t len;
        if (!length(len)) return false;
        return message(*f.message_type(), p_ + len, budget - 1);
      }
      case FieldDescriptor::TYPE_GROUP:
        // proto3 has no groups; a legacy one is walked like an unknown group.
        return skip(wt, static_cast<std::uint32_t>(f.number()), budget);
      default:
        return scalar(f, wt);
    }
  }

  bool skip(int wt, std::uint32_t tag, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wt) {
      case kVarint:
      case kSixtyFourBit:
      case kThirtyTwoBit:
        return number(wt);
      case kLengthDelimited:
        if (!length(len)) return false;
        p_ += len;
        return true;
      case kStartGroup:
        for (;;) {
          std::uint32_t inner_tag;
          int inner_wt;
          if (!key(inner_tag, inner_wt)) return false;
          if (inner_wt == kEndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wt, inner_tag, budget - 1)) return false;
        }
      default:
        return fail("unexpected end group tag");
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;  // innermost first
  bool saw_unknown_ = false;
  bool saw_long_varint_ = false;
};

// Copies an encoding that passed the check without its unknown fields
// (groups included), writing every key and length in its shortest form and
// recomputing the length of every record on the way. protobuf's parser would
// keep each unknown field in an UnknownFieldSet only for it to be dropped
// right after: on a 4 MiB message made of small unknown fields or empty groups
// that costs tens of bytes of heap per input byte and most of a second of CPU,
// where this copy is one more pass. And it refuses keys and lengths padded
// beyond five bytes, which are valid varints that the protocol's readers take.
// The input is trusted to be well formed; every read is still bounded, and
// false means the bytes were not what the check accepted.
class Rewriter {
 public:
  Rewriter(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  bool message(const Descriptor& d, const std::uint8_t* limit, std::string& out) {
    while (p_ < limit) {
      std::uint64_t k;
      if (!varint(k) || k > 0xFFFFFFFFull) return false;
      const int wt = static_cast<int>(k & 7);
      const FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(k >> 3));
      if (f == nullptr) {
        if (!skip(wt)) return false;
        continue;
      }
      if (wt == kLengthDelimited) {
        std::uint64_t len;
        if (!varint(len) || p_ > limit || len > static_cast<std::uint64_t>(limit - p_)) return false;
        put_varint(out, k);
        if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
          std::string inner;
          if (!message(*f->message_type(), p_ + len, inner)) return false;
          put_varint(out, inner.size());
          out += inner;
        } else {
          // Text, bytes or a packed run of numbers: copied as they are.
          put_varint(out, len);
          out.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
          p_ += len;
        }
        continue;
      }
      const std::uint8_t* value = p_;
      if (!skip(wt)) return false;
      put_varint(out, k);
      out.append(reinterpret_cast<const char*>(value), static_cast<std::size_t>(p_ - value));
    }
    return p_ == limit;
  }

 private:
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10 && p_ < end_; ++i) {
      std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }

  bool advance(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  // One value of wire type `wt`; a group is walked to its end without
  // recursion (its nesting was bounded by the check).
  bool skip(int wt) {
    std::uint64_t v;
    switch (wt) {
      case kVarint: return varint(v);
      case kSixtyFourBit: return advance(8);
      case kThirtyTwoBit: return advance(4);
      case kLengthDelimited: return varint(v) && advance(v);
      case kStartGroup:
        for (std::size_t depth = 1; depth > 0;) {
          if (!varint(v)) return false;
          const int inner = static_cast<int>(v & 7);
          if (inner == kStartGroup) {
            ++depth;
          } else if (inner == kEndGroup) {
            --depth;
          } else if (!skip(inner)) {
            return false;
          }
        }
        return true;
      default:
        return false;
    }
  }

  static void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Whether a message holds something protobuf would write against the
// protocol's rules: a plain double or float at negative zero, unknown fields,
// or text that is not UTF-8 (protobuf only logs that and sends it, and the
// client's reader then refuses the whole reply).
bool needs_cleanup(const Message& m) {
  const Reflection* r = m.GetReflection();
  if (!r->GetUnknownFields(m).empty()) return true;
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (!f->is_repeated() && !f->has_presence()) {
          double v = r->GetDouble(m, f);
          if (v == 0 && std::signbit(v)) return true;
        }
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (!f->is_repeated() && !f->has_presence()) {
          float v = r->GetFloat(m, f);
          if (v == 0 && std::signbit(v)) return true;
        }
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        if (f->type() != FieldDescriptor::TYPE_STRING) break;
        if (f->is_repeated()) {
          std::string scratch;
          for (int j = 0, n = r->FieldSize(m, f); j < n; ++j) {
            if (!is_valid_utf8(r->GetRepeatedStringReference(m, f, j, &scratch))) return true;
          }
        } else {
          std::string scratch;
          if (!is_valid_utf8(r->GetStringReference(m, f, &scratch))) return true;
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (f->is_repeated()) {
          for (int j = 0, n = r->FieldSize(m, f); j < n; ++j) {
            if (needs_cleanup(r->GetRepeatedMessage(m, f, j))) return true;
          }
        } else if (r->HasField(m, f) && needs_cleanup(r->GetMessage(m, f))) {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

void clean_up(Message& m) {
  const Reflection* r = m.GetReflection();
  r->MutableUnknownFields(&m)->Clear();
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (!f->is_repeated() && !f->has_presence() && r->GetDouble(m, f) == 0) r->SetDouble(&m, f, 0.0);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (!f->is_repeated() && !f->has_presence() && r->GetFloat(m, f) == 0) r->SetFloat(&m, f, 0.0f);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        if (f->type() != FieldDescriptor::TYPE_STRING) break;
        if (f->is_repeated()) {
          for (int j = 0, n = r->FieldSize(m, f); j < n; ++j) {
            std::string v = r->GetRepeatedString(m, f, j);
            if (!is_valid_utf8(v)) r->SetRepeatedString(&m, f, j, utf8_lossy(v));
          }
        } else {
          std::string v = r->GetString(m, f);
          // Only a field that is set: setting an absent optional would make it present.
          if (!is_valid_utf8(v)) r->SetString(&m, f, utf8_lossy(v));
        }
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (f->is_repeated()) {
          for (int j = 0, n = r->FieldSize(m, f); j < n; ++j) clean_up(*r->MutableRepeatedMessage(&m, f, j));
        } else if (r->HasField(m, f)) {
          clean_up(*r->MutableMessage(&m, f));
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

grpc::Status message_too_large(std::size_t len) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                  len, kMaxMessageBytes));
}

std::optional<std::string> wire_fault(std::string_view bytes, const Descriptor& type) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Checker checker(begin, begin + bytes.size());
  if (checker.message(type, nullptr, kRecursionLimit)) return std::nullopt;
  return checker.failure_text();
}

grpc::Status decode_message(std::string_view bytes, Message& out) {
  if (bytes.size() > kMaxMessageBytes) return message_too_large(bytes.size());
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = begin + bytes.size();
  Checker checker(begin, end);
  if (!checker.message(*out.GetDescriptor(), nullptr, kRecursionLimit)) {
    out.Clear();
    return grpc::Status(grpc::StatusCode::INTERNAL, checker.failure_text());
  }
  bool parsed;
  if (checker.needs_rewrite()) {
    std::string known;
    known.reserve(bytes.size());
    Rewriter rewriter(begin, end);
    parsed = rewriter.message(*out.GetDescriptor(), end, known) &&
             out.ParseFromArray(known.data(), static_cast<int>(known.size()));
  } else {
    parsed = out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  if (!parsed) {
    // The check above is stricter than protobuf's parser everywhere it knows
    // of; reaching this means the two disagree, and the input is refused.
    out.Clear();
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        std::string(kDecodeFailurePrefix) + "the message was refused by the protobuf parser");
  }
  return grpc::Status::OK;
}

grpc::Status decode_message(const grpc::ByteBuffer& buffer, Message& out) {
  if (buffer.Length() > kMaxMessageBytes) return message_too_large(buffer.Length());
  std::vector<grpc::Slice> slices;
  grpc::Status dumped = buffer.Dump(&slices);
  if (!dumped.ok()) return dumped;
  if (slices.size() == 1) {
    return decode_message(
        std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()), out);
  }
  std::string joined;
  joined.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices) {
    joined.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return decode_message(joined, out);
}

grpc::ByteBuffer encode_byte_buffer(const Message& m) {
  grpc::Slice slice(encode_message(m));
  return grpc::ByteBuffer(&slice, 1);
}

std::string encode_message(const Message& m) {
  if (!needs_cleanup(m)) return m.SerializeAsString();
  std::unique_ptr<Message> copy(m.New());
  copy->CopyFrom(m);
  clean_up(*copy);
  return copy->SerializeAsString();
}

}  // namespace qorin::agent::rpc
