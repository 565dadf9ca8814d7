/*
 * Gives a file error its text and its protocol reply code. Both switches name every Kind and have
 * no default, so a compiler that warns of unhandled enumerators points here when one is added.
 * message() builds a heap string, unlike the error value itself, so it belongs outside the forked
 * child.
 */
#include "ops/files/files_op_error.hpp"

namespace qorin::ops::files {

std::string FilesOpError::message() const {
  switch (kind_) {
    case Kind::Privilege:
      return "privileged work as the account failed: " + privilege_.message();
    case Kind::HomeNotUsable:
      return "the account's home is not a directory the account owns";
    case Kind::ParentNotUsable:
      return "a directory on the way to the file is not usable";
    case Kind::EscapesHome:
      return "the path escapes the account's home";
    case Kind::NoSuchEntry:
      return "no such entry";
    case Kind::NotOwnedRegularFile:
      return "the entry is not a regular file the account owns";
    case Kind::WriteFailed:
      return "the file could not be written";
    case Kind::RemoveFailed:
      return "the entry could not be removed";
  }
  // Reached only when kind_ holds none of the enumerators.
  return "unknown file operation error";
}

FilesReplyCode reply_code(const FilesOpError& error) noexcept {
  switch (error.kind()) {
    case FilesOpError::Kind::Privilege:
    case FilesOpError::Kind::WriteFailed:
    case FilesOpError::Kind::RemoveFailed:
      return FilesReplyCode::HostFailure;
    case FilesOpError::Kind::NoSuchEntry:
      return FilesReplyCode::NotFound;
    case FilesOpError::Kind::HomeNotUsable:
    case FilesOpError::Kind::ParentNotUsable:
    case FilesOpError::Kind::EscapesHome:
    case FilesOpError::Kind::NotOwnedRegularFile:
      // The state of the home or the path is the cause here, not a failed host operation.
      return FilesReplyCode::Rejected;
  }
  return FilesReplyCode::HostFailure;
}

}  // namespace qorin::ops::files
