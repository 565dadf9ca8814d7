#pragma once

// Helpers for tests that look at encoded bytes.

#include <cctype>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "agent/rpc/catalogue.hpp"

namespace qorin::agent::rpc::testing {

// "0A 05" -> the two bytes 0x0A 0x05.
inline std::string B(std::string_view hex) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("bad hex");
    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10));
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  if (nibbles != 0) throw std::invalid_argument("odd hex");
  return out;
}

// Bytes as upper-case hex pairs separated by blanks, for readable failures.
inline std::string H(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A fresh generated message of the given short name in qorin.agent.v1.
inline std::unique_ptr<google::protobuf::Message> make(const std::string& name) {
  // The catalogue names every generated file, so all of them are linked in.
  (void)catalogue();
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("qorin.agent.v1." + name);
  if (d == nullptr) throw std::invalid_argument("unknown message " + name);
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

}  // namespace qorin::agent::rpc::testing
