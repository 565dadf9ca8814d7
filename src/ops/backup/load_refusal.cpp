#include "ops/backup/load_refusal.hpp"

#include <cstdint>

namespace qorin::ops::backup {

namespace {

// The server's and the client's error numbers a dump's content earns on
// every try. (The database area's server-session code names these too;
// they are spelled here until the backup area reads them from there.)
constexpr std::uint32_t kNetPacketTooLarge = 1153;       // a statement over max_allowed_packet
constexpr std::uint32_t kClientPacketTooLarge = 2020;    // the same, seen by the client
constexpr std::uint32_t kParseError = 1064;
constexpr std::uint32_t kSyntaxError = 1149;
constexpr std::uint32_t kUnknownCharacterSet = 1115;
constexpr std::uint32_t kUnknownCollation = 1273;
constexpr std::uint32_t kCollationCharsetMismatch = 1253;
constexpr std::uint32_t kCantAggregateCollations = 1267;
constexpr std::uint32_t kInvalidCharacterString = 1300;
constexpr std::uint32_t kIncorrectStringValue = 1366;
constexpr std::uint32_t kTooBigRowSize = 1118;
constexpr std::uint32_t kTooLongKey = 1071;

}  // namespace

bool load_refusal_is_final(const BackupError& error) {
  if (error.kind() != BackupError::Kind::LoadFailed) return false;
  switch (error.server_error()) {
    case kNetPacketTooLarge:
    case kClientPacketTooLarge:
    case kParseError:
    case kSyntaxError:
    case kUnknownCharacterSet:
    case kUnknownCollation:
    case kCollationCharsetMismatch:
    case kCantAggregateCollations:
    case kInvalidCharacterString:
    case kIncorrectStringValue:
    case kTooBigRowSize:
    case kTooLongKey:
      return true;
    default:
      return false;
  }
}

}  // namespace qorin::ops::backup
