/*
 * Reads the command, output and exit files of an account's cron entries. Every read settles the
 * account's ids, opens its cron directory and ends in read_in, which checks the opened file and
 * returns at most its last bytes. Single reads open the directory each time, while the two bulk
 * reads open it once and reach each file relative to it. A missing directory or file is an empty
 * result and not an error, so callers must tell the two apart.
 */
#include "ops/cron/entry_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "core/paths.hpp"
#include "core/priv/privs.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "ops/cron/open_cron_directory.hpp"

namespace qorin::ops::cron {

namespace {

using core::Err;
using core::agent_paths::AgentPaths;
namespace privs = core::privs;

CronError unreadable() { return CronError(CronError::Kind::FilesUnreadable); }

}  // namespace

// Accepts one optional sign and then at least one digit, after trimming: "+5" gives 5 and "-1"
// gives -1, while an empty text, a lone "-" or "1 2" gives nothing.
std::optional<std::int32_t> parse_exit_status(std::string_view text) {
  text = core::text::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is. The
    // extra 1 lets 2147483648 through for the sake of "-2147483648"; without the minus sign the
    // range check below refuses it.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

namespace {

// The last `limit` bytes of the file `name` in the cron directory `dir`, as
// EntryFiles::read describes it.
CronResult<std::optional<EntryFiles::Read>> read_in(int dir, const std::string& name, uid_t uid,
                                                    std::size_t limit) {
  using Read = EntryFiles::Read;
  auto file = privs::open_in_directory(dir, name,
                                       O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (!file) {
    if (file.error().raw_os_error() == ENOENT) return std::optional<Read>();
    return Err{unreadable()};
  }
  // The status is taken from the open descriptor, so the checks on type, owner and links hold for
  // the very file read below, even if its name is given to another file meanwhile.
  Read out{};
  // No link at all is the file this read opened and a rewrite then renamed
  // a new one over: still the account's own whole file, the old version.
  if (::fstat(file->get(), &out.status) != 0 || !S_ISREG(out.status.st_mode) ||
      out.status.st_uid != uid || out.status.st_nlink > 1) {
    return Err{unreadable()};
  }
  const auto size = static_cast<std::uint64_t>(out.status.st_size);
  // Skips to the tail: a file of 100000 bytes read with a limit of 65536 starts at offset 34464. A
  // file within the limit is read from its start.
  if (size > limit && ::lseek(file->get(), static_cast<off_t>(size - limit), SEEK_SET) < 0) {
    return Err{unreadable()};
  }
  // What the status showed is read, up to the limit: a file that grows
  // meanwhile is read as it was then, with no further read to find its end.
  const std::size_t want = size < limit ? static_cast<std::size_t>(size) : limit;
  std::string bytes(want, '\0');
  std::size_t have = 0;
  while (have < want) {
    const ssize_t n = ::read(file->get(), bytes.data() + have, want - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{unreadable()};
    // The file became shorter after its status was taken; what was read so far is kept and the
    // buffer is cut to it.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  // A file of exactly `limit` bytes counts as filled too: with 8192, a command file of 8191 bytes
  // is the largest one accepted.
  out.filled = have >= limit;
  out.text = core::text::utf8_lossy(bytes);
  return std::optional<Read>(std::move(out));
}

}  // namespace

CronResult<std::optional<EntryFiles::Read>> EntryFiles::read(
    const CronAccount& account, const std::filesystem::path& path,
    std::size_t limit) {
  auto ids = account.ids();
  if (!ids) return Err{ids.error()};
  // Only the last part of the path is used. The directory comes from the account's home, so the
  // path cannot lead the read to another directory.
  const std::string name = path.filename().native();
  if (name.empty()) return Err{unreadable()};
  auto dir = open_cron_directory(account.home(), ids->uid);
  if (!dir) return Err{dir.error()};
  if (!dir->has_value()) return std::optional<Read>();
  return read_in((*dir)->get(), name, ids->uid, limit);
}

CronResult<std::vector<std::optional<std::string>>> EntryFiles::commands(
    const CronAccount& account, const std::vector<core::validation::CronEntryId>& ids) {
  // One empty slot for each id, so a missing file or directory leaves its slot empty and the
  // positions still match `ids`.
  std::vector<std::optional<std::string>> out(ids.size());
  auto owner = account.ids();
  if (!owner) return Err{owner.error()};
  // Comes after the ids check, so an account that is refused fails even when nothing is asked for.
  if (ids.empty()) return out;
  auto dir = open_cron_directory(account.home(), owner->uid);
  if (!dir) return Err{dir.error()};
  if (!dir->has_value()) return out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto got = read_in((*dir)->get(), std::string(ids[i].as_str()) + ".cmd", owner->uid, kCommandLimit);
    if (!got) return Err{got.error()};
    if (!got->has_value()) continue;
    if ((*got)->filled) return Err{unreadable()};
    out[i] = std::move((*got)->text);
  }
  return out;
}

// Goes by what the directory holds, not by the crontab. Unlike `commands`, one bad file does not
// fail the whole call: its id is kept with no text.
CronResult<CronHost::CommandFiles> EntryFiles::all_commands(const CronAccount& account) {
  constexpr std::string_view kSuffix = ".cmd";
  CronHost::CommandFiles out;
  auto owner = account.ids();
  if (!owner) return Err{owner.error()};
  auto dir = open_cron_directory(account.home(), owner->uid);
  if (!dir) return Err{dir.error()};
  if (!dir->has_value()) return out;
  const int cron_dir = (*dir)->get();
  // The walk's descriptor only reaches the directory; a listing needs one
  // opened for reading (root reads it whatever its mode).
  core::UniqueFd readable(::openat(cron_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return Err{unreadable()};
  // Once fdopendir succeeds, closedir closes the descriptor, so `readable` must let go of it or it
  // would be closed twice. On failure `readable` still owns and closes it.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(readable.get()), ::closedir);
  if (!listing) return Err{unreadable()};
  (void)readable.release();
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every round because the reads in the loop body may set it.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return Err{unreadable()};
      break;
    }
    // A view into the entry's own buffer, good only until the next readdir; whatever outlives this
    // round is copied into a string.
    const std::string_view name(entry->d_name);
    // The name must be longer than the suffix, since ".cmd" alone would leave an empty id.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string_view id = name.substr(0, name.size() - kSuffix.size());
    if (!core::validation::CronEntryId::parse(id)) continue;
    auto got = read_in(cron_dir, std::string(name), owner->uid, kCommandLimit);
    if (got && !got->has_value()) continue;  // removed since the listing
    if (!got || (*got)->filled) {
      out.emplace(std::string(id), std::nullopt);
      continue;
    }
    out.emplace(std::string(id), std::move((*got)->text));
  }
  return out;
}

CronResult<std::optional<std::string>> EntryFiles::command(
    const CronAccount& account, const core::validation::CronEntryId& id) {
  auto got = read(account, AgentPaths::cron_cmd_path(account.name(), id), kCommandLimit);
  if (!got) return Err{got.error()};
  if (!got->has_value()) return std::optional<std::string>();
  // A filled read may hold only the end of a longer file, which would otherwise pass for the whole
  // command.
  if ((*got)->filled) return Err{unreadable()};
  return std::optional<std::string>(std::move((*got)->text));
}

CronResult<std::optional<std::string>> EntryFiles::output_tail(
    const CronAccount& account, const core::validation::CronEntryId& id,
    std::size_t limit) {
  // Whether the read was filled is ignored here, since a cut start is expected of a tail.
  auto got = read(account, AgentPaths::cron_log_path(account.name(), id), limit);
  if (!got) return Err{got.error()};
  if (!got->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*got)->text));
}

CronResult<std::optional<CronRunRecord>> EntryFiles::run_record(
    const CronAccount& account, const core::validation::CronEntryId& id) {
  auto got = read(account, AgentPaths::cron_exit_path(account.name(), id), kExitLimit);
  if (!got) return Err{got.error()};
  if (!got->has_value()) return std::optional<CronRunRecord>();
  CronRunRecord record;
  // A text that is no number leaves the status empty but still gives a record, so a run with an
  // unknown status differs from no exit file.
  record.exit_status = parse_exit_status((*got)->text);
  // The entry's line writes the exit file after the command has ended, so its modification time
  // serves as the time the run finished.
  record.finished_at = std::chrono::sys_seconds(std::chrono::seconds((*got)->status.st_mtim.tv_sec));
  return std::optional<CronRunRecord>(record);
}

}  // namespace qorin::ops::cron
