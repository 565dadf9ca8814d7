// Why the distribution could not be told. Either variant stops start-up.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qorin::distro::detection {

class DetectError {
 public:
  // The file could not be read as UTF-8 text; the system's own error is dropped.
  struct Unreadable {
    bool operator==(const Unreadable&) const = default;
  };
  // The ID (unquoted, possibly empty) names no supported distribution.
  struct Unsupported {
    std::string id;
    bool operator==(const Unsupported&) const = default;
  };

  DetectError(Unreadable v) : value_(v) {}              // NOLINT: implicit by design
  DetectError(Unsupported v) : value_(std::move(v)) {}  // NOLINT

  const std::variant<Unreadable, Unsupported>& value() const { return value_; }
  bool is_unreadable() const { return std::holds_alternative<Unreadable>(value_); }
  bool is_unsupported() const { return std::holds_alternative<Unsupported>(value_); }
  // The id of an Unsupported error; empty for Unreadable.
  const std::string& unsupported_id() const;

  // "cannot read /etc/os-release" or "unsupported distro: {id}".
  std::string to_string() const;

  bool operator==(const DetectError&) const = default;

 private:
  std::variant<Unreadable, Unsupported> value_;
};

}  // namespace qorin::distro::detection
