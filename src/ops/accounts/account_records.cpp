/*
 * Turns the agent's id and creation records into text and back, and chooses the next account's id,
 * working only on text and values handed in. A record is a fixed sequence of lines, so the
 * creation parser peels its optional ends off and leaves the first two lines to the id parser. The
 * choice takes the limits from login.defs, finds the highest id in use or recorded, and goes one
 * above it. The same input gives the same id again, so the caller must hold its lock from reading
 * the databases until the new id is recorded.
 */
#include "ops/accounts/account_records.hpp"

#include <cstdint>
#include <algorithm>
#include <vector>

#include "core/process/host_data.hpp"
#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::accounts {
namespace {

// Both ends belong to the range; with `low` above `high` it holds nothing.
struct IdRange {
  std::uint32_t low;
  std::uint32_t high;
  bool holds(std::uint32_t id) const { return id >= low && id <= high; }
};

// The first line of login.defs whose first word is `key` and whose second
// is a decimal number, as the shadow tools read it.
std::optional<std::uint32_t> login_defs_number(std::string_view text, std::string_view key) {
  for (std::string_view line : core::text::lines(text)) {
    const auto words = core::text::words(line, 2);
    if (words.size() == 2 && words[0] == key) {
      if (auto value = core::text::parse_u32(words[1])) return value;
    }
  }
  return std::nullopt;
}

IdRange range(std::string_view defs, std::string_view min_key, std::string_view max_key) {
  const std::uint32_t low = login_defs_number(defs, min_key).value_or(1000);
  const std::uint32_t high = login_defs_number(defs, max_key).value_or(60000);
  // A floor of 0 becomes 1000, which keeps root's id out of the range. The ceiling is taken as it
  // stands: one below the floor leaves next_account_id no id to give.
  return {low == 0 ? 1000 : low, high};
}

// The gid (third field) of every line of the group database that has one.
std::vector<std::uint32_t> group_ids(std::string_view group) {
  std::vector<std::uint32_t> out;
  for (std::string_view line : core::text::lines(group)) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto third = line.find(':', second + 1);
    // For "web:x:1001:a" the colons are at 3, 5 and 10, so the field is the 4 characters from 6,
    // "1001". Without a third colon it runs to the end of the line.
    const auto field = line.substr(second + 1, third == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : third - second - 1);
    if (auto gid = core::text::parse_u32(field)) out.push_back(*gid);
  }
  return out;
}

}  // namespace

std::string format_ids(const AccountIds& ids) {
  return "uid " + std::to_string(ids.uid) + "\ngid " + std::to_string(ids.gid) + "\n";
}

std::optional<AccountIds> parse_ids(std::string_view text) {
  // Each call cuts the line it read off the front of `text`, so the fields must be asked for in
  // the order format_ids writes them.
  auto field = [&](std::string_view key) -> std::optional<std::uint32_t> {
    if (text.substr(0, key.size()) != key) return std::nullopt;
    text.remove_prefix(key.size());
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Checked here so that a sign or a space is refused whatever parse_u32 would accept.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return core::text::parse_u32(digits);
  };
  const auto uid = field("uid ");
  if (!uid) return std::nullopt;
  const auto gid = field("gid ");
  // Text left over after the gid line makes the whole record invalid.
  if (!gid || !text.empty()) return std::nullopt;
  return AccountIds{*uid, *gid};
}

std::string format_creation(const CreationRecord& record) {
  std::string text = format_ids(record.ids);
  if (record.quota_bytes) text += "quota " + std::to_string(*record.quota_bytes) + "\n";
  if (record.finished) text += "finished\n";
  return text;
}

std::optional<CreationRecord> parse_creation(std::string_view text) {
  constexpr std::string_view kFinished = "\nfinished\n";
  if (text.ends_with(kFinished)) {
    // The + 1 keeps the newline that kFinished starts with, since it also ends the line before:
    // "uid 1\ngid 1\nfinished\n" has 21 characters, and 21 - 10 + 1 leaves the 12 of "uid 1\ngid
    // 1\n".
    auto record = parse_creation(text.substr(0, text.size() - kFinished.size() + 1));
    if (!record) return std::nullopt;
    record->finished = true;
    return record;
  }
  constexpr std::string_view kQuota = "\nquota ";
  const auto at = text.find(kQuota);
  if (at == std::string_view::npos) {
    auto ids = parse_ids(text);
    if (!ids) return std::nullopt;
    return CreationRecord{*ids, std::nullopt};
  }
  auto ids = parse_ids(text.substr(0, at + 1));
  std::string_view digits = text.substr(at + kQuota.size());
  if (!ids || !digits.ends_with('\n')) return std::nullopt;
  digits.remove_suffix(1);
  // The largest 64-bit number has 20 digits; one of 20 digits can still be too large, which the
  // loop finds.
  if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t quota = 0;
  for (const char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product would wrap unnoticed: after 1844674407370955161 a
    // last digit of 5 just fits, and a 6 is refused.
    if (quota > (UINT64_MAX - digit) / 10) return std::nullopt;
    quota = quota * 10 + digit;
  }
  return CreationRecord{*ids, quota};
}

std::string deletion_record_name(const core::validation::AccountName& account) {
  return std::string(kDeletionRecordDir) + "/" + account.str();
}

// Start-up lists this directory and parses each file name back into an account, so the last part
// must stay the bare account name.
std::string creation_record_name(const core::validation::AccountName& account) {
  return std::string(kCreationRecordDir) + "/" + account.str();
}

std::optional<std::uint32_t> next_account_id(std::string_view passwd, std::string_view group,
                                             std::string_view login_defs,
                                             const std::optional<AccountIds>& record) {
  const IdRange uids = range(login_defs, "UID_MIN", "UID_MAX");
  const IdRange gids = range(login_defs, "GID_MIN", "GID_MAX");
  // 64 bits, so that a record of 4294967295 cannot wrap to 0.
  std::uint64_t highest = 0;
  // The record counts even outside the ranges: one above a ceiling ends in no id, not in a lower
  // one that may have been handed out.
  if (record) highest = std::max<std::uint64_t>({highest, record->uid, record->gid});
  for (const auto& entry : core::process::system_accounts(passwd)) {
    // Ids outside the range are passed over, or a single high system id such as 65534 would use up
    // the whole range.
    if (uids.holds(entry.uid)) highest = std::max<std::uint64_t>(highest, entry.uid);
  }
  for (const std::uint32_t gid : group_ids(group)) {
    if (gids.holds(gid)) highest = std::max<std::uint64_t>(highest, gid);
  }
  // With a record of 1005, a highest uid of 1003 and a highest gid of 1010, this gives 1011; gaps
  // below are not filled.
  const std::uint64_t next = std::max<std::uint64_t>({highest + 1, uids.low, gids.low});
  if (next > uids.high || next > gids.high) return std::nullopt;
  return static_cast<std::uint32_t>(next);
}

}  // namespace qorin::ops::accounts
