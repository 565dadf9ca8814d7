#include "ops/backup/process_backup_host.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fs/hand_over_tree.hpp"
#include "core/log.hpp"
#include "core/priv/account_child.hpp"
#include "core/process/account_work.hpp"
#include "core/process/directory_names.hpp"
#include "core/process/read_whole.hpp"
#include "core/process/spawn.hpp"
#include "core/text/decimal.hpp"
#include "core/text/line_pieces.hpp"
#include "core/text/lines.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"
#include "ops/accounts/quota_enforceability.hpp"
#include "ops/db/process_db_host.hpp"
#include "ops/db/server_sessions.hpp"
#include "ops/db/db_error.hpp"
#include "ops/db/statement_bounds.hpp"

namespace qorin::ops::backup {

namespace {

constexpr std::string_view kHostTarget = "qorin_ops::backup::restore_backup";

using core::Err;
using core::Unit;
using core::UniqueFd;
using core::process::ChildCommand;
using core::process::Stdio;
using Kind = BackupError::Kind;

// Runs a program with the fixed environment, `input` (or the null device)
// as standard input and both outputs discarded, to its end. Gives its exit
// status (-1 when a signal ended it), or nothing when it could not be
// started or waited for.
std::optional<std::int32_t> run_discarding(const std::string& program,
                                           const std::vector<std::string>& args, int input = -1,
                                           std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  ChildCommand command(program);
  if (limit) command.time_limit(*limit);
  command.args(args)
      .set_stdin(input >= 0 ? Stdio::from_fd(input) : Stdio::null())
      .set_stdout(Stdio::null())
      .set_stderr(Stdio::null());
  core::process::apply_child_environment(command);
  auto child = command.spawn();
  if (!child) return std::nullopt;
  auto status = child->wait();
  if (!status) return std::nullopt;
  return *status;
}

// What run_capturing keeps of a program's output: its callers read a line
// or a short report, and a program that writes more is not the one asked.
constexpr std::size_t kCapturedOutput = 1u << 20;

// Runs a program with the fixed environment and the null device as
// standard input, to its end, keeping its standard output (up to
// kCapturedOutput) and dropping its errors. Nothing when it could not be
// started or waited for, or wrote more.
std::optional<core::process::CommandOutcome> run_capturing(
    const std::string& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  ChildCommand command(program);
  if (limit) command.time_limit(*limit);
  command.args(args).set_stdin(Stdio::null()).set_stderr(Stdio::null());
  core::process::apply_child_environment(command);
  auto child = command.spawn();
  if (!child) return std::nullopt;
  core::process::OutputCapture capture;
  capture.stdout_max = kCapturedOutput;
  capture.stderr_keep = 0;
  auto outcome = child->wait_with_output({}, capture);
  if (!outcome) return std::nullopt;
  return std::move(*outcome);
}

// Hands the lines of an archiver's listing to a MemberNames; an empty line
// names nothing.
class ListingNames final : public core::text::LinePieces::Taker {
 public:
  explicit ListingNames(MemberNames& to) : to_(to) {}

  void piece(std::string_view bytes) override {
    to_.piece(bytes);
    named_ = true;
  }
  bool line_end() override {
    if (!named_) return true;
    named_ = false;
    auto taken = to_.name_end();
    if (!taken) refusal_ = std::move(taken).error();
    return !refusal_;
  }
  const std::optional<BackupError>& refusal() const { return refusal_; }

 private:
  MemberNames& to_;
  bool named_ = false;
  std::optional<BackupError> refusal_;
};

// How much of a listing is read at a time: what the reading ever holds.
constexpr std::size_t kListingChunk = 64 * 1024;

// Runs tar with `args`, its errors dropped and its standard output (the
// member names it writes or lists, one a line) handed to `to` as it comes.
// Gives tar's exit status (-1 when a signal ended it); ArchiverFailed (-1)
// when it could not be started, read or waited for; the refusal of `to`,
// tar killed and reaped, when `to` refused a name.
BackupResult<std::int32_t> run_listing(const std::string& tar, const std::vector<std::string>& args,
                                       MemberNames& to) {
  ChildCommand command(tar);
  command.args(args).set_stdin(Stdio::null()).set_stderr(Stdio::null());
  core::process::apply_child_environment(command);
  auto child = command.spawn();
  if (!child) return Err{BackupError::archiver_failed(-1)};
  const UniqueFd output = std::move(child->stdout_pipe());
  ListingNames names(to);
  core::text::LinePieces lines(names);
  std::string chunk(kListingChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(output.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{BackupError::archiver_failed(-1)};  // the child goes with `child`
    if (n == 0) {
      lines.finish();
      break;
    }
    if (!lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) break;
  }
  if (names.refusal()) return Err{*names.refusal()};
  auto status = child->wait();
  if (!status) return Err{BackupError::archiver_failed(-1)};
  return *status;
}

// A program's standard output whatever its status (the quota tools'
// statuses say how many file systems are on, or over quota, not that they
// failed). Nothing when it could not run or a signal ended it.
std::optional<std::string> run_for_output(const std::string& program, const std::vector<std::string>& args) {
  auto outcome = run_capturing(program, args);
  if (!outcome || outcome->exit_status < 0) return std::nullopt;
  return std::move(outcome->stdout);
}

// The mount table, read whole; it is a few kilobytes.
std::optional<std::string> read_mounts() {
  UniqueFd fd(::open("/proc/mounts", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return core::read_whole(fd.get(), 16u << 20);
}

// A count of the report (files), "*" marking one over its limit.
std::optional<std::uint64_t> quota_count(std::string_view field) {
  while (field.ends_with('*')) field.remove_suffix(1);
  return core::text::parse_u64(field);
}

std::optional<std::uint64_t> quota_field_bytes(std::string_view field) {
  while (field.ends_with('*')) field.remove_suffix(1);
  auto blocks = core::text::parse_u64(field);
  if (!blocks || *blocks > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return *blocks * 1024;
}

std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

UniqueFd open_for_reading(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// How long a dump or a load waits for the server to have an ordinary
// connection to spare.
constexpr std::chrono::seconds kSpareConnectionWait{10};

// The daemon's dumps and loads admitted and not yet ended. Each holds (or
// is about to open) one connection of the server's for as long as it runs.
struct AdmittedWork {
  std::mutex mutex;
  std::int64_t running = 0;
};

AdmittedWork& admitted_work() {
  static AdmittedWork* admitted = new AdmittedWork;  // never destroyed: used until exit
  return *admitted;
}

// One dump or load admitted by ordinary_connection_to_spare, counted from
// its admission to its end.
class ConnectionAdmission {
 public:
  ConnectionAdmission() = default;
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;
  ~ConnectionAdmission() {
    AdmittedWork& admitted = admitted_work();
    const std::lock_guard lock(admitted.mutex);
    --admitted.running;
  }
};

// The server keeps one connection beyond max_connections for privileged
// users; once tenants hold every other one, the agent's own statements
// (another account's listing, a deletion) have only that one. A dump or a
// load holds its connection for as long as it runs, minutes for a large
// database or one a tenant's lock holds up: it must take an ordinary one.
// So it starts only once the server has one to spare beside every dump and
// load of the daemon's already running (those that have not connected yet
// are not among the server's clients; those that have are counted twice,
// which only errs on the side of the kept connection), and fails (having
// waited a little) rather than take the kept one. Nothing when it must not
// start: no spare connection in time, or the work was ended meanwhile.
std::unique_ptr<ConnectionAdmission> ordinary_connection_to_spare(const std::string& client,
                                                                  std::string_view work) {
  const db::ProcessDbHost server(client);
  const auto give_up = std::chrono::steady_clock::now() + kSpareConnectionWait;
  AdmittedWork& admitted = admitted_work();
  for (;;) {
    {
      // The question and the count under one lock: two admissions never
      // both count on the same free connection.
      const std::lock_guard lock(admitted.mutex);
      const auto free = db::ordinary_connections_free(server);
      // The asking client's own connection is counted: once it has gone, one
      // more is free; one is left to a tenant who connects meanwhile. A
      // server the question fails on for any other reason fails the work on
      // its own, with its own error.
      if ((free && *free >= 1 + admitted.running) ||
          (!free && !db::failed_with(free.error(), db::ServerError::TooManyConnections))) {
        ++admitted.running;
        return std::make_unique<ConnectionAdmission>();
      }
    }
    if (core::account_work_cancelled()) return nullptr;
    if (std::chrono::steady_clock::now() >= give_up) {
      log::warn(kHostTarget, "the database server had no connection to spare for the agent's work",
                {{"work", std::string(work)}, {"waited_s", std::to_string(kSpareConnectionWait.count())}});
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

ProcessBackupHost::ProcessBackupHost(const distro::DistroAdapter& adapter)
    : cron_(std::in_place, adapter),
      tar_(adapter.tar_binary()),
      gzip_(adapter.gzip_binary()),
      dump_client_(adapter.database_dump_binary()),
      database_client_(adapter.mysql_client_binary()),
      quotaon_(adapter.quotaon_binary()),
      quota_(adapter.quota_binary()),
      setpriv_(adapter.setpriv_binary()) {}

ProcessBackupHost::ProcessBackupHost(std::string tar, std::string gzip, std::string dump_client,
                                     std::string database_client)
    : tar_(std::move(tar)),
      gzip_(std::move(gzip)),
      dump_client_(std::move(dump_client)),
      database_client_(std::move(database_client)) {}

std::vector<std::string> dump_arguments(const core::validation::DatabaseName& database,
                                        const std::filesystem::path& dump_path) {
  return {"--single-transaction",
          "--quick",
          // The server ends each statement of the dump at this time, a wait
          // for a tenant's table lock included.
          "--max-statement-time=" + std::to_string(db::kDataStatementSeconds),
          "--routines",
          "--triggers",
          "--events",
          "--hex-blob",
          "--result-file=" + core::text::utf8_lossy(dump_path.native()),
          "--databases",
          database.str()};
}

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::int64_t ProcessBackupHost::now_unix() const {
  return seconds_since_epoch(std::chrono::system_clock::now());
}

BackupResult<core::privs::AccountIds> ProcessBackupHost::account_identity(
    const core::validation::AccountName& account) const {
  // The one hosting-account rule of every area: a backup or a restore
  // never hands a home to root, a system user or a shared group.
  auto ids = core::privs::AccountIds::resolve_hosting(account);
  if (!ids) return Err{BackupError(BackupError::Kind::IdentityUnavailable)};
  return *ids;
}

BackupResult<std::uint64_t> ProcessBackupHost::dump_database(
    const core::validation::DatabaseName& database, const std::filesystem::path& dump_path) const {
  const auto admitted = ordinary_connection_to_spare(database_client_, "dump " + database.str());
  if (!admitted) return Err{BackupError::no_spare_connection(database.str())};
  const auto status = run_discarding(dump_client_, dump_arguments(database, dump_path));
  if (!status) return Err{BackupError::dump_failed(-1)};
  if (*status != 0) return Err{BackupError::dump_failed(*status)};
  const auto size = size_of(dump_path);
  if (!size) return Err{BackupError::dump_failed(-1)};
  return *size;
}

BackupResult<std::uint64_t> ProcessBackupHost::create_archive(const ArchiveSpec& spec,
                                                              MemberNames& written) const {
  // Each member's name, as --list would give it, the moment it is written.
  std::vector<std::string> args{"--verbose", "--show-transformed-names"};
  const auto archive = ArchiveSpec::arguments(spec, gzip_);
  args.insert(args.end(), archive.begin(), archive.end());
  const auto status = run_listing(tar_, args, written);
  if (!status) return Err{status.error()};
  // Status 1 of a --create run says only that a file changed, shrank or
  // vanished while it was read: what was read is archived and the archive
  // is whole. A live site always has such files (sessions, caches, logs).
  if (*status != 0 && *status != 1) return Err{BackupError::archiver_failed(*status)};
  const auto size = size_of(spec.archive);
  if (!size) return Err{BackupError::archiver_failed(-1)};
  return *size;
}

BackupResult<void> ProcessBackupHost::list_members(const std::filesystem::path& archive, MemberNames& to) const {
  const auto status = run_listing(
      tar_, {"--list", "--use-compress-program=" + gzip_, "--file", core::text::utf8_lossy(archive.native())}, to);
  if (!status) return Err{status.error()};
  if (*status != 0) return Err{BackupError::archiver_failed(*status)};
  return Unit{};
}

BackupResult<void> ProcessBackupHost::extract(const ExtractSpec& spec) const {
  const auto args = ExtractSpec::arguments(spec, gzip_);
  UniqueFd archive = open_for_reading(spec.archive);
  if (!archive.valid()) return Err{BackupError::archiver_failed(-1)};

  if (spec.members.kind() != ExtractMembers::Kind::Home) {
    const auto status = run_discarding(tar_, args, archive.get());
    if (!status || *status == -1) return Err{BackupError::archiver_failed(-1)};
    if (*status != 0) return Err{BackupError::archiver_failed(*status)};
    return Unit{};
  }

  auto ids = core::privs::AccountIds::resolve_hosting(*spec.members.account());
  if (!ids) return Err{BackupError(Kind::IdentityUnavailable)};
  const auto& reserved = core::privs::child_settings().reserved;
  if (!reserved) return Err{BackupError(Kind::IdentityUnavailable)};
  // The tar runs as the agent's worker, whose ids no account process has,
  // so the account can neither stop nor trace it. It works in the staging
  // top, which the worker owns (mode 0700) from here on, beside a live
  // home in a root-owned root: no account can reach in. Whatever the
  // account could put there before this change makes the top unusable: a
  // link it planted would lead the worker's tar into another account's
  // staging tree.
  UniqueFd top(::open(spec.destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid() || ::fchown(top.get(), reserved->worker_uid, reserved->gid) != 0 ||
      ::fchmod(top.get(), 0700) != 0) {
    return Err{BackupError(Kind::StagingUnusable)};
  }
  const auto names = core::directory_names(top.get());
  if (!names || !names->empty()) return Err{BackupError(Kind::StagingUnusable)};

  core::privs::AccountProgram program;
  program.identity_changer = setpriv_;
  program.program = tar_;
  program.args = args;
  program.env = {"PATH=" + std::string(core::process::CHILD_PATH),
                 "LC_ALL=" + std::string(core::process::CHILD_LC_ALL)};
  program.stdin_fd = archive.get();
  // What lands in the home gets the modes an account's own tools would
  // give it, whatever the daemon's own mask.
  program.umask = 022;
  auto ran = core::privs::exec_as_worker(program);
  if (!ran) {
    using PK = core::privs::PrivError::Kind;
    switch (ran.error().kind()) {
      case PK::WorkFailed:      // tar could not be executed
      case PK::UnexpectedExit:  // tar's own failure
        return Err{BackupError::archiver_failed(-2)};
      default:  // fork, the change of identity, a signal, the wait
        // The answer names no cause: the log keeps it for the operator.
        log::warn(kHostTarget, "the worker's unpack of a home did not run to its end",
                  {{"destination", spec.destination.string()}, {"cause", ran.error().message()}});
        return Err{BackupError(Kind::IdentityUnavailable)};
    }
  }
  // Then the tree becomes the account's, entry by entry and the top last,
  // while nothing but root can reach it.
  if (!core::fs::hand_over_tree(spec.destination.native(), ids->uid, ids->gid)) {
    return Err{BackupError(Kind::StagingUnusable)};
  }
  return Unit{};
}

namespace {

// Runs the agent's own short statements in one bounded session of the
// database client; gives what they printed (no column names), or nothing
// when the client could not run or failed.
std::optional<std::string> short_statements(const std::string& client, const std::string& sql) {
  auto outcome = run_capturing(client,
                               {"--batch", "--skip-column-names",
                                db::bounded_session_option(db::kShortStatementSeconds), "--execute", sql},
                               db::kShortClientLimit);
  if (!outcome || outcome->exit_status != 0) return std::nullopt;
  return std::move(outcome->stdout);
}

// A load's mark is letters, digits and "-" only: safe inside quotes.
bool plain_mark(const std::string& mark) {
  return !mark.empty() && std::all_of(mark.begin(), mark.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

std::string drop_statement(const core::validation::DatabaseName& database) {
  return db::drop_database_if_exists_statement(database);
}

}  // namespace

BackupResult<void> ProcessBackupHost::drop_database(
    const core::validation::DatabaseName& database) const {
  const auto status = run_discarding(
      database_client_,
      {"--batch", db::bounded_session_option(db::kShortStatementSeconds), "--execute", drop_statement(database)},
      -1, db::kShortClientLimit);
  if (!status) return Err{BackupError::drop_failed(-1)};
  if (*status != 0) return Err{BackupError::drop_failed(*status)};
  return Unit{};
}

std::optional<bool> ProcessBackupHost::database_exists(const core::validation::DatabaseName& database) const {
  // A database name is the account's name, "_" and letters or digits: safe
  // inside quotes.
  const auto said = short_statements(
      database_client_,
      "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + database.str() + "'");
  if (!said) return std::nullopt;
  if (*said == "1\n") return true;
  if (*said == "0\n") return false;
  return std::nullopt;
}

namespace {

// The identifier that follows `word` on `line`, when one does.
std::string_view identifier_after(std::string_view line, std::string_view word) {
  const auto at = line.find(word);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + word.size());
  std::size_t n = 0;
  while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) != 0 || rest[n] == '_')) ++n;
  return rest.substr(0, n);
}

}  // namespace

std::string database_options_in(std::string_view dump_head) {
  std::size_t at = dump_head.starts_with("CREATE DATABASE ") ? 0 : dump_head.find("\nCREATE DATABASE ");
  if (at == std::string_view::npos) return {};
  if (at != 0) ++at;
  std::string_view line = dump_head.substr(at);
  line = line.substr(0, line.find('\n'));
  std::string options;
  if (const auto set = identifier_after(line, " CHARACTER SET "); !set.empty()) {
    options += " CHARACTER SET " + std::string(set);
  }
  if (const auto collation = identifier_after(line, " COLLATE "); !collation.empty()) {
    options += " COLLATE " + std::string(collation);
  }
  return options;
}

namespace {

// Writes `first` and then the whole of `file` into `pipe`, and closes it:
// one client session runs both. A client that stops reading ends the feed
// (SIGPIPE blocked on this thread: an EPIPE, never the agent's life).
void feed_session(UniqueFd& pipe, const std::string& first, int file) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const auto write_all = [&](const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(pipe.get(), data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  bool ok = write_all(first.data(), first.size());
  std::string chunk(1 << 16, '\0');
  for (off_t at = 0; ok;) {
    const ssize_t n = ::pread(file, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ok = write_all(chunk.data(), static_cast<std::size_t>(n));
    at += n;
  }
  pipe.reset();
  // A SIGPIPE our own write raised is not left pending past the feed.
  const struct timespec zero {};
  while (sigtimedwait(&pipe_signal, nullptr, &zero) > 0) {
  }
}

}  // namespace

BackupResult<void> ProcessBackupHost::load_dump(const core::validation::DatabaseName& database,
                                                const std::filesystem::path& dump_path,
                                                const std::string& mark) const {
  if (!plain_mark(mark)) return Err{BackupError::load_failed(-1)};
  UniqueFd dump = open_for_reading(dump_path);
  if (!dump.valid()) return Err{BackupError::load_failed(-1)};
  // The load makes the database itself, bearing the mark, before a byte of
  // the dump runs: whatever a cut load leaves is told apart from a
  // database the tenant made under the name. The dump's own CREATE
  // DATABASE (IF NOT EXISTS) then finds it made, so the dump's character
  // set and collation are given here. The CREATE is the session's first
  // statement and the dump follows in the same session: a name another
  // client has taken fails it, and the client stops before the dump, so a
  // load never runs into a database it did not make.
  std::string head(64 * 1024, '\0');
  const ssize_t got = ::pread(dump.get(), head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  // A database name is the account's name, "_" and letters or digits, and
  // a mark letters, digits and "-": both safe inside their quotes.
  const std::string create =
      "CREATE DATABASE `" + database.str() + "`" + database_options_in(head) + " COMMENT '" + mark + "';\n";
  const auto admitted = ordinary_connection_to_spare(database_client_, "load " + database.str());
  if (!admitted) {
    return Err{BackupError::load_failed(-1, static_cast<std::uint32_t>(db::ServerError::TooManyConnections))};
  }
  // The dump names its own database; the name is not passed on.
  // A row the dump writes as one statement may be far over the client's
  // default packet size; the server's own limit is checked before a load.
  ChildCommand command(database_client_);
  command.args({"--batch", "--max-allowed-packet=1073741824", db::bounded_session_option(db::kDataStatementSeconds)})
      .set_stdin(Stdio::piped())
      .set_stdout(Stdio::null());
  core::process::apply_child_environment(command);
  auto child = command.spawn();
  if (!child) return Err{BackupError::load_failed(-1)};
  UniqueFd feed = std::move(child->stdin_pipe());
  std::thread feeder([&create, &dump, &feed] { feed_session(feed, create, dump.get()); });
  // Only the error number is read of it: the client echoes the failing
  // statement, which may hold anything the tenant stored.
  core::process::OutputCapture capture;
  capture.stderr_keep = 4096;
  auto outcome = child->wait_with_output({}, capture);
  // The client has ended (or been killed): the feed meets a closed pipe.
  feeder.join();
  if (!outcome || outcome->exit_status == -1) return Err{BackupError::load_failed(-1)};
  if (outcome->exit_status == 0) return Unit{};
  const db::DbError said = db::DbError::from_client(outcome->exit_status, outcome->stderr);
  // Exit codes are below 256; the server's and the client's error numbers are not.
  const bool numbered = said.kind() == db::DbError::Kind::ClientFailed && said.number() > 255;
  return Err{BackupError::load_failed(outcome->exit_status,
                                      numbered ? static_cast<std::uint32_t>(said.number()) : 0)};
}

std::optional<std::string> ProcessBackupHost::database_mark(const core::validation::DatabaseName& database) const {
  const auto outcome = run_capturing(
      database_client_,
      {"--batch", "--skip-column-names", db::bounded_session_option(db::kShortStatementSeconds), "--execute",
       "SELECT CONCAT('=', SCHEMA_COMMENT) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
           database.str() + "'"},
      db::kShortClientLimit);
  if (!outcome || outcome->exit_status != 0) return std::nullopt;
  std::string_view text = outcome->stdout;
  if (text.empty()) return std::string();  // no such database
  if (!text.starts_with('=') || !text.ends_with('\n')) return std::nullopt;
  return std::string(text.substr(1, text.size() - 2));
}

std::optional<bool> ProcessBackupHost::drop_marked_database(const core::validation::DatabaseName& database,
                                                            const std::string& mark) const {
  if (!plain_mark(mark)) return false;
  // One session: the mark is read and the DROP decided on and run without
  // another client's statement between two of the daemon's sessions. A
  // database name is the account's name, "_" and letters or digits, and a
  // mark letters, digits and "-": both safe inside their quotes.
  const std::string bears = "(SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                            database.str() + "') <=> '" + mark + "'";
  const auto said = short_statements(
      database_client_, "SET @qorin_ours := " + bears +
                            "; SELECT IF(@qorin_ours, 'dropped', 'kept'); EXECUTE IMMEDIATE IF(@qorin_ours, "
                            "'DROP DATABASE `" + database.str() + "`', 'DO 0')");
  if (!said) return std::nullopt;
  if (*said == "dropped\n") return true;
  if (*said == "kept\n") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> ProcessBackupHost::statement_limit() const {
  const auto outcome = run_capturing(database_client_, {"--batch", "--skip-column-names", "--execute",
                                                        "SELECT @@global.max_allowed_packet"},
                                     db::kShortClientLimit);
  if (!outcome || outcome->exit_status != 0) return std::nullopt;
  std::string_view text = outcome->stdout;
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<bool> ProcessBackupHost::end_running_drop(const core::validation::DatabaseName& database) const {
  const db::ProcessDbHost server(database_client_);
  constexpr int kPolls = 1200;  // a minute: a DROP being killed ends between two tables
  bool ran = false;
  for (int poll = 0; poll < kPolls; ++poll) {
    const auto sessions = db::sessions_dropping(server, database);
    if (!sessions) return std::nullopt;
    if (sessions->empty()) return ran;
    ran = true;
    for (const db::ServerSession& session : *sessions) (void)db::kill_session(server, session.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

std::optional<QuotaRoom> parse_quota_room(std::string_view quota_output, std::string_view mounts,
                                          std::string_view home_root) {
  namespace text = core::text;
  std::optional<std::string_view> device;
  for (auto line : text::lines(mounts)) {
    auto w = text::words(line, 2);
    if (w.size() == 2 && w[1] == home_root) device = w[0];
  }
  if (!device) return std::nullopt;
  for (auto line : text::lines(quota_output)) {
    auto w = text::words(line, 9);
    if (w.size() < 4 || w[0] != *device) continue;
    const auto used = quota_field_bytes(w[1]);
    const auto limit = quota_field_bytes(w[3]);
    if (!used || !limit) continue;
    // The files columns follow; a grace column stands between only while
    // the blocks are over their soft limit, and never reads as a number.
    std::optional<std::uint64_t> files;
    std::optional<std::uint64_t> files_limit;
    const std::size_t first = w.size() > 4 && !quota_count(w[4]) ? 5 : 4;
    if (w.size() > first + 2) {
      files = quota_count(w[first]);
      files_limit = quota_count(w[first + 2]);
    }
    const bool inode_limited = files && files_limit && *files_limit != 0;
    if (*limit == 0 && !inode_limited) return std::nullopt;
    QuotaRoom room{*limit == 0 ? std::numeric_limits<std::uint64_t>::max() : *limit, *used};
    if (inode_limited) {
      room.inode_limit = *files_limit;
      room.inodes_used = *files;
    }
    return room;
  }
  return std::nullopt;
}

std::optional<QuotaRoom> ProcessBackupHost::quota_room(const core::validation::AccountName& account) const {
  constexpr std::string_view kHomeRoot = "/home";
  const auto mounts = read_mounts();
  if (!mounts) return std::nullopt;
  const auto probed = run_for_output(quotaon_, {"-p", std::string(kHomeRoot)});
  if (!probed || accounts::classify(*mounts, *probed, kHomeRoot) != accounts::QuotaEnforceability::Enabled) {
    return std::nullopt;
  }
  const auto report = run_for_output(quota_, {"-u", "-w", account.str()});
  if (!report) return std::nullopt;
  return parse_quota_room(*report, *mounts, kHomeRoot);
}

}  // namespace qorin::ops::backup
