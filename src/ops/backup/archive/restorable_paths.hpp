// Refuses a backup whose archive a restore could not extract whole.
//
// The restore's tar opens each member relative to the staging top by its
// whole path, and the kernel refuses a path of PATH_MAX (4096) bytes or
// more: such a member fails every restore of the archive, which the archiver
// wrote without complaint. The names are checked as the archiver writes
// them (BackupHost::create_archive), so what is checked is exactly what the
// archive holds, whatever the tenant changes in the home meanwhile, and the
// archive is not read a second time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ops/backup/backup_host.hpp"

namespace qorin::ops::backup {

// The longest path below the home, in bytes, a restore's extraction opens.
inline constexpr std::size_t kLongestRestorablePath = 4095;

// The most of one listed name a check keeps, in bytes: any path up to
// kLongestRestorablePath, every byte of it escaped, and more. A refused path
// whose listing is longer is shown cut here; its count stays exact.
inline constexpr std::size_t kKeptListedName = 64 * 1024;

// The bytes of a name as the archiver lists it, counted as the name comes
// in pieces: its escapes (a backslash and one of "abfnrtv\\", or a
// backslash and three octal digits) stand for one byte each.
class ListedBytes {
 public:
  void add(std::string_view piece);
  // The bytes of everything added.
  std::size_t all() const { return bytes_ + pending_; }
  // The same, the slashes it ends with left out.
  std::size_t without_trailing_slashes() const { return all() - slashes_; }

 private:
  void take(char c);

  std::size_t bytes_ = 0;    // of what is settled
  std::size_t pending_ = 0;  // the bytes of an escape not yet settled: "\", "\d" or "\dd"
  std::size_t slashes_ = 0;  // the settled slashes at the end
};

// ListedBytes of one whole listed name.
std::size_t listed_name_bytes(std::string_view listed);

// Takes the names the archiver writes; refuses the first member under
// "home/" whose path below the home (trailing slashes dropped) is longer
// than kLongestRestorablePath, with PathTooLong naming that path (as listed,
// cut at kKeptListedName) and its bytes. One check per archive.
class RestorablePaths final : public MemberNames {
 public:
  void piece(std::string_view bytes) override;
  BackupResult<void> name_end() override;

 private:
  std::string kept_;         // the name's first kKeptListedName bytes
  std::size_t length_ = 0;   // all of the name's bytes, as listed
  std::size_t slashes_ = 0;  // the slashes it ends with, as listed
  ListedBytes below_;        // what the part below "home/" stands for
};

}  // namespace qorin::ops::backup
