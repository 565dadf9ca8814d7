/*
 * Hashes a file and counts its bytes in one pass, so the digest and the size describe the same
 * data. A failure at any step, from opening to finishing the digest, gives the same error and no
 * partial result.
 */
#include "ops/backup/archive/checksum_file.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "ops/backup/regular_file.hpp"

namespace qorin::ops::backup {

namespace {

constexpr std::size_t kBlock = 65536;

// Two digits per byte, high half first: 0xA7 gives "a7", and the 32 bytes of a SHA-256 give 64
// digits.
std::string lower_hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

core::Result<FileChecksum, BackupError> checksum_file(const std::filesystem::path& path) {
  const BackupError unreadable(BackupError::Kind::ChecksumUnreadable);
  core::UniqueFd fd = open_regular_file(path);
  if (!fd.valid()) return core::Err{unreadable};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return core::Err{unreadable};
  std::vector<unsigned char> block(kBlock);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    // A read that a signal interrupted before it got data is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Err{unreadable};
    if (n == 0) break;
    // Only the first `n` bytes are hashed: after a short read the rest of the block still holds
    // older data.
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) {
      return core::Err{unreadable};
    }
    total += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return core::Err{unreadable};
  return FileChecksum{lower_hex(digest, length), total};
}

}  // namespace qorin::ops::backup
