// The error of writes and removals inside an account's home.
//
// A small value without heap text, so that the walks running in the forked
// child may return one without allocating.
#pragma once

#include <cstdint>
#include <string>

#include "core/priv/privs.hpp"

namespace qorin::ops::files {

class FilesOpError {
 public:
  enum class Kind {
    Privilege,  // carries a PrivError
    HomeNotUsable,
    ParentNotUsable,
    EscapesHome,
    NoSuchEntry,
    NotOwnedRegularFile,
    WriteFailed,
    RemoveFailed,
  };

  constexpr FilesOpError(Kind kind) noexcept  // NOLINT: implicit from a plain variant
      : kind_(kind), privilege_(core::privs::PrivError::Kind::NoSuchAccount) {}
  static constexpr FilesOpError privilege(core::privs::PrivError error) noexcept {
    FilesOpError e(Kind::Privilege);
    e.privilege_ = error;
    return e;
  }

  constexpr Kind kind() const noexcept { return kind_; }
  // The privilege layer's error; meaningful for Kind::Privilege only.
  constexpr const core::privs::PrivError& privilege_error() const noexcept { return privilege_; }
  std::string message() const;

  constexpr bool operator==(const FilesOpError& other) const noexcept {
    return kind_ == other.kind_ && (kind_ != Kind::Privilege || privilege_ == other.privilege_);
  }

 private:
  Kind kind_;
  core::privs::PrivError privilege_;
};

// The reply code each variant is answered with; the numbers are those of
// the protocol's AgentErrorCode.
enum class FilesReplyCode : std::int32_t {
  NotFound = 3,
  Rejected = 4,
  HostFailure = 5,
};

FilesReplyCode reply_code(const FilesOpError& error) noexcept;

}  // namespace qorin::ops::files
