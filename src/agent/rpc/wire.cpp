#include "agent/rpc/wire.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace qorin::agent::rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, const std::uint8_t* end) {
  while (p < end) {
    std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c == 0xE0) {
      n = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = 2;
    } else if (c == 0xED) {
      n = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      n = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = 3;
    } else if (c == 0xF4) {
      n = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n + 1;
  }
  return true;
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

  // protobuf's parser reads keys and lengths of at most five bytes; a longer
  // (padded) form would pass here and then fail there without a reason, so it
  // is refused here as a malformed varint.
  static constexpr std::size_t kMaxShortVarint = 5;

  bool key(std::uint32_t& tag, int& wt) {
    std::uint64_t k;
    std::size_t len;
    if (!varint(k, &len)) return false;
    if (k > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", k));
    if (len > kMaxShortVarint) return fail("invalid varint");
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
    if (bytes > kMaxShortVarint) return fail("invalid varint");
    return true;
  }

  bool fixed(std::size_t size) {
    if (remaining() < size) return fail("buffer underflow");
    p_ += size;
    return true;
  }

  // One value of a scalar field whose wire type has been checked.
  bool scalar(const FieldDescriptor& f, int wt) {
    switch (wt) {
      case kVarint: {
        std::uint64_t v;
        return varint(v);
      }
      case kSixtyFourBit:
        return fixed(8);
      case kThirtyTwoBit:
        return fixed(4);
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
      case kVarint: {
        std::uint64_t v;
        return varint(v);
      }
      case kSixtyFourBit:
        return fixed(8);
      case kThirtyTwoBit:
        return fixed(4);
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
};

// Whether a message holds something protobuf would write against the
// protocol's rules: a plain double or float at negative zero, or unknown fields.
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
  if (auto fault = wire_fault(bytes, *out.GetDescriptor())) {
    out.Clear();
    return grpc::Status(grpc::StatusCode::INTERNAL, *fault);
  }
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The check above is stricter than protobuf's parser everywhere it knows
    // of; reaching this means the two disagree, and the input is refused.
    out.Clear();
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        std::string(kDecodeFailurePrefix) + "the message was refused by the protobuf parser");
  }
  out.DiscardUnknownFields();
  return grpc::Status::OK;
}

std::string encode_message(const Message& m) {
  if (!needs_cleanup(m)) return m.SerializeAsString();
  std::unique_ptr<Message> copy(m.New());
  copy->CopyFrom(m);
  clean_up(*copy);
  return copy->SerializeAsString();
}

}  // namespace qorin::agent::rpc
