// Why a backup cannot be read, as its listing reports it.
#pragma once

#include <cstdint>

namespace qorin::ops::backup {

class UnreadableReason {
 public:
  enum class Kind : std::uint8_t {
    Corrupt = 0,          // the sidecar is missing, unreadable or does not parse
    UnknownVersion = 1,   // the sidecar's version is not 1; carries the number found
    NotARegularFile = 2,  // the artifact's directory entry is not a regular file
  };

  UnreadableReason(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  static UnreadableReason unknown_version(std::uint32_t version) {
    UnreadableReason r(Kind::UnknownVersion);
    r.version_ = version;
    return r;
  }

  Kind kind() const { return kind_; }
  // The version found (UnknownVersion only; 0 otherwise).
  std::uint32_t version() const { return version_; }

  bool operator==(const UnreadableReason&) const = default;

 private:
  Kind kind_;
  std::uint32_t version_ = 0;
};

}  // namespace qorin::ops::backup
