/*
 * Turns the text of the password and group databases into answers about accounts, and asks the
 * kernel for free space and the process's owner. The database functions open no file: they work on
 * the text handed in, and the records parsed from the one feed the check of the other. Failed
 * kernel calls come back as errors.
 */
#include "core/process/host_data.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <string>

#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"

namespace qorin::core::process {

// ---- system_accounts -----------------------------------------------------------

std::vector<SystemAccount> system_accounts(std::string_view text) {
  std::vector<SystemAccount> records;
  std::size_t start = 0;
  // A final newline yields no empty extra line, since `start` then equals the size and the loop
  // ends.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    std::string_view fields[6];
    std::size_t count = 0;
    std::size_t pos = 0;
    for (;;) {
      std::size_t colon = line.find(':', pos);
      std::string_view field =
          line.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      // Fields past the sixth are counted but not kept: "a:x:7:8:i:/h:/s" gives a count of 7 and
      // "/h" in fields[5].
      if (count < 6) fields[count] = field;
      ++count;
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
    if (count < 6 || fields[0].empty()) continue;
    auto uid = text::parse_u32(fields[2]);
    if (!uid) continue;
    auto gid = text::parse_u32(fields[3]);
    if (!gid) continue;
    records.push_back(SystemAccount{std::string(fields[0]), std::string(fields[5]), *uid, *gid});
  }
  return records;
}

bool primary_group_is_own(const std::vector<SystemAccount>& users, std::string_view group, std::string_view name,
                          std::uint32_t uid, std::uint32_t gid) {
  for (const SystemAccount& entry : users) {
    // One other user with this primary group settles it; an entry with the same uid passes,
    // whatever its name.
    if (entry.gid == gid && entry.uid != uid) return false;
  }
  int named = 0;
  for (std::string_view line : text::lines(group)) {
    // NAME:PASSWORD:GID:MEMBERS
    const std::size_t first = line.find(':');
    // A missing colon carries npos on to `third`, so a short line is skipped before substr could
    // be given npos as its start.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    const std::size_t third = second == std::string_view::npos ? second : line.find(':', second + 1);
    if (third == std::string_view::npos) continue;
    if (text::parse_u32(line.substr(second + 1, third - second - 1)) != gid) continue;
    if (line.substr(0, first) != name || line.substr(third + 1).find_first_not_of(" \t") != std::string_view::npos) {
      return false;
    }
    ++named;
  }
  // Zero means no group has the gid; two lines alike in name and gid also give false.
  return named == 1;
}

// ---- available_bytes, current_uid ------------------------------------------------------

Result<std::uint64_t, IoError> available_from_counts(std::uint64_t available_blocks,
                                                     std::uint64_t fragment_size,
                                                     std::uint64_t block_size) {
  // With 1000 blocks, a fragment size of 0 and a block size of 4096 the result is 4096000.
  const std::uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
  std::uint64_t bytes;
  if (__builtin_mul_overflow(available_blocks, unit, &bytes)) {
    return Err{IoError::custom(IoError::Kind::InvalidData, "filesystem size overflows u64")};
  }
  return bytes;
}

Result<std::uint64_t, IoError> available_bytes(std::string_view path) {
  // c_str() would end at the NUL, and statfs would measure a shorter path.
  if (path.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput,
                               "file name contained an unexpected NUL byte")};
  }
  struct statfs fs {};
  if (::statfs(std::string(path).c_str(), &fs) != 0) return Err{IoError::last()};
  return available_from_counts(static_cast<std::uint64_t>(fs.f_bavail),
                               static_cast<std::uint64_t>(fs.f_frsize),
                               static_cast<std::uint64_t>(fs.f_bsize));
}

Result<std::uint32_t, IoError> current_uid() {
  struct stat st {};
  if (::stat("/proc/self", &st) != 0) return Err{IoError::last()};
  return static_cast<std::uint32_t>(st.st_uid);
}

}  // namespace qorin::core::process
