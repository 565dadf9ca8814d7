#include "ops/backup/load_refusal.hpp"

#include <cstdint>

#include "ops/db/server_sessions.hpp"

namespace qorin::ops::backup {

bool load_refusal_is_final(const BackupError& error) {
  if (error.kind() != BackupError::Kind::LoadFailed) return false;
  // The load's own error number decides: only what the dump's content earns
  // on every try is final.
  using db::ServerError;
  switch (static_cast<ServerError>(error.server_error())) {
    case ServerError::NetPacketTooLarge:
    case ServerError::ClientPacketTooLarge:
    case ServerError::ParseError:
    case ServerError::SyntaxError:
    case ServerError::UnknownCharacterSet:
    case ServerError::UnknownCollation:
    case ServerError::CollationCharsetMismatch:
    case ServerError::CantAggregateCollations:
    case ServerError::InvalidCharacterString:
    case ServerError::IncorrectStringValue:
    case ServerError::TooBigRowSize:
    case ServerError::TooLongKey:
      return true;
    default:
      return false;
  }
}

}  // namespace qorin::ops::backup
