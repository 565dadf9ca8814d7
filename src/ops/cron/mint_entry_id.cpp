/*
 * Fills a 16-byte buffer from the kernel's random device, shapes it into UUID text and passes that
 * text through the id parser, so a minted id meets the same rule as one parsed from a crontab
 * marker.
 */
#include "ops/cron/mint_entry_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/process/unique_fd.hpp"

namespace qorin::ops::cron {

std::string uuid_v4_text(const unsigned char (&raw)[16]) {
  unsigned char bytes[16];
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = raw[i];
  // The high four bits become 4 and the low four stay random: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b: 0xFF becomes 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

core::Result<core::validation::CronEntryId, CronError> mint_entry_id() {
  core::UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device) return core::Err{CronError(CronError::Kind::NoEntryId)};
  unsigned char bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::read(device.get(), bytes + have, sizeof bytes - have);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes would never advance `have`, so it ends the loop as an error.
    if (n <= 0) return core::Err{CronError(CronError::Kind::NoEntryId)};
    have += static_cast<std::size_t>(n);
  }
  auto id = core::validation::CronEntryId::parse(uuid_v4_text(bytes));
  if (!id) return core::Err{CronError(CronError::Kind::NoEntryId)};
  return std::move(*id);
}

}  // namespace qorin::ops::cron
