#include "ops/accounts/process_system_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs/tree_size.hpp"
#include "core/priv/privs.hpp"
#include "core/proc/pids.hpp"
#include "core/proc/status.hpp"
#include "core/process/spawn.hpp"
#include "core/process/unique_fd.hpp"
#include "core/text/utf8.hpp"
#include "ops/accounts/account_database_writers.hpp"
#include "ops/accounts/account_records.hpp"
#include "ops/safe_write/files.hpp"

namespace qorin::ops::accounts {
namespace {

// The whole of a regular file, with bytes that are not UTF-8 replaced; the
// errno on failure (EINVAL for a file that is not regular, EFBIG for one
// larger than any host file read here).
core::Result<std::string, int> read_lossy(const std::string& path) {
  if (path.find('\0') != std::string::npos) return core::Err{EINVAL};
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return core::Err{errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Err{errno};
  if (!S_ISREG(st.st_mode)) return core::Err{EINVAL};
  // Kernel files report a size of 0, so the loop below keeps counting.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxHostFileBytes) return core::Err{EFBIG};
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (out.size() + static_cast<std::size_t>(n) > kMaxHostFileBytes) return core::Err{EFBIG};
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return core::Err{errno};
    }
  }
  if (!core::text::is_valid_utf8(out)) out = core::text::utf8_lossy(out);
  return out;
}

// Makes `path` a directory of root's with mode 0700 when nothing is there;
// an existing entry must be a real directory (never a link), or the records
// would be written wherever it leads.
bool ensure_private_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A child of `start`, run as `run` runs its programs (the same environment,
// standard input from the null device, both outputs piped and read whole).
// The Child kills and reaps it when it is dropped unfinished.
class RunningProgram final : public StartedProgram {
 public:
  RunningProgram(std::string program, core::process::Child child)
      : program_(std::move(program)), child_(std::move(child)) {}

  AccountResult<core::process::CommandOutcome> finish() override {
    auto outcome = child_.wait_with_output();
    if (!outcome) {
      return core::Err{AccountError::command_not_started(program_, outcome.error().message())};
    }
    return std::move(outcome).value();
  }

 private:
  std::string program_;
  core::process::Child child_;
};

}  // namespace

std::string ProcessSystemHost::record_path(const std::string& name) const {
  return std::string(kAccountRecordDir) + "/" + name;
}

AccountResult<std::optional<std::string>> ProcessSystemHost::read_record(const std::string& name) const {
  const std::string path = record_path(name);
  auto text = read_lossy(path);
  if (!text) {
    if (text.error() == ENOENT) return std::optional<std::string>();
    return core::Err{AccountError::host_state("could not read " + path)};
  }
  return std::optional<std::string>(std::move(text).value());
}

AccountResult<void> ProcessSystemHost::write_record(const std::string& name,
                                                    const std::string& text) const {
  const std::string path = record_path(name);
  auto failed = [&] { return core::Err{AccountError::host_state("could not write " + path)}; };
  if (!ensure_private_directory(std::string(kAccountRecordDir))) return failed();
  const auto parent = std::filesystem::path(path).parent_path().string();
  if (parent != kAccountRecordDir && !ensure_private_directory(parent)) return failed();
  auto target = safe_write::detail::Target::open(path);
  if (!target) return failed();
  auto staged = target->stage(text, 0600, std::nullopt);
  if (!staged) return failed();
  if (!target->swap_in(*staged)) {
    target->discard(*staged);
    return failed();
  }
  if (!target->sync_directory()) return failed();
  return {};
}

AccountResult<void> ProcessSystemHost::remove_record(const std::string& name) const {
  const std::string path = record_path(name);
  auto failed = [&] { return core::Err{AccountError::host_state("could not remove " + path)}; };
  auto target = safe_write::detail::Target::open(path);
  if (!target) {
    if (target.error().raw_os_error() == ENOENT) return {};
    return failed();
  }
  if (!target->remove() || !target->sync_directory()) return failed();
  return {};
}

AccountResult<std::vector<std::string>> ProcessSystemHost::list_records(const std::string& dir) const {
  const std::string path = record_path(dir);
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator entries(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return core::Err{AccountError::host_state("could not read " + path)};
  }
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // A temporary file of a write cut short is no record.
    if (name.rfind(".qorin-safe-write-", 0) == 0) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

AccountResult<void> ProcessSystemHost::remove_tree(const std::string& path) const {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Err{AccountError::host_state("could not remove " + path)};
  return {};
}

AccountResult<bool> ProcessSystemHost::remove_empty_directory(const std::string& path) const {
  if (::rmdir(path.c_str()) == 0) return true;
  if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return false;
  return core::Err{AccountError::host_state("could not remove " + path)};
}

AccountResult<core::process::CommandOutcome> ProcessSystemHost::run(
    const std::string& program, const std::vector<std::string>& args) const {
  auto command = core::process::argv_command(program, args);
  auto outcome = take_account_database_turn(command).output();
  if (!outcome) return core::Err{AccountError::command_not_started(program, outcome.error().message())};
  return std::move(outcome).value();
}

AccountResult<std::unique_ptr<StartedProgram>> ProcessSystemHost::start(
    const std::string& program, const std::vector<std::string>& args) const {
  core::process::ChildCommand command{program};
  command.args(args).set_stdin(core::process::Stdio::null());
  core::process::apply_child_environment(command);
  auto child = take_account_database_turn(command).spawn();
  if (!child) return core::Err{AccountError::command_not_started(program, child.error().message())};
  return std::unique_ptr<StartedProgram>(
      std::make_unique<RunningProgram>(program, std::move(child).value()));
}

namespace {

// The real uid on a process's "Uid:" line; nothing when it cannot be read.
std::optional<uid_t> real_uid_of(int pid_dir) {
  auto status = core::proc::read_at(pid_dir, "status");
  if (!status) return std::nullopt;
  auto uids = core::proc::field(*status, "Uid");
  if (!uids) return std::nullopt;
  unsigned long uid = 0;
  const std::string text(*uids);
  if (std::sscanf(text.c_str(), "%lu", &uid) != 1) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// Whether root runs a database writer on the host: a process named like
// one whose real uid is 0. Any account can name a process like a tool, and
// chsh, chfn and gpasswd are set-user-id programs an account may leave
// waiting at their prompt for as long as it likes (their effective uid is
// 0, their real one the account's): neither is a write the agent has to
// wait for. Root's own are waited for whatever file they run, so that a
// host's wrapper around a tool still holds the start back.
bool a_database_writer_runs() {
  core::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return false;
  bool found = false;
  (void)core::proc::for_each_pid(proc.get(), [&](pid_t, const char* name) {
    core::UniqueFd dir(::openat(proc.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir) return core::proc::Visit::Next;
    auto comm = core::proc::read_small_at(dir.get(), "comm", 64);
    if (!comm) return core::proc::Visit::Next;
    std::string command = std::move(comm).value();
    if (!command.empty() && command.back() == '\n') command.pop_back();
    found = is_account_database_writer(command) && real_uid_of(dir.get()) == uid_t{0};
    return found ? core::proc::Visit::Stop : core::proc::Visit::Next;
  });
  return found;
}

}  // namespace

bool ProcessSystemHost::wait_for_database_writers(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (a_database_writer_runs()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

AccountResult<std::string> ProcessSystemHost::read_password_database(const std::string& path) const {
  auto text = read_lossy(path);
  if (!text) return core::Err{AccountError::host_state("could not read " + path)};
  return std::move(text).value();
}

AccountResult<std::string> ProcessSystemHost::read_mounts() const {
  auto text = read_lossy("/proc/mounts");
  if (!text) return core::Err{AccountError::host_state("could not read /proc/mounts")};
  return std::move(text).value();
}

std::string ProcessSystemHost::read_login_defs() const {
  auto text = read_lossy("/etc/login.defs");
  return text ? std::move(text).value() : std::string();
}

AccountResult<std::optional<HomeMetadata>> ProcessSystemHost::home_metadata(
    const std::string& path) const {
  auto unreadable = [&] {
    return core::Err{AccountError::host_state("could not read the metadata of " + path)};
  };
  if (path.find('\0') != std::string::npos) return unreadable();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<HomeMetadata>();
    return unreadable();
  }
  return std::optional<HomeMetadata>(HomeMetadata{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint32_t>(st.st_uid),
      static_cast<std::uint32_t>(st.st_gid), S_ISLNK(st.st_mode), S_ISDIR(st.st_mode)});
}

std::uint64_t ProcessSystemHost::directory_size(const std::string& path) const {
  return core::fs::directory_size(path);
}

AccountResult<void> ProcessSystemHost::set_group_and_mode(const std::string& path,
                                                          const std::string& group,
                                                          std::uint32_t mode) const {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  auto failed = [&] {
    return core::Err{AccountError::host_state("could not give " + path + " the group " + group +
                                              " and mode " + octal)};
  };
  auto gid = core::privs::GroupId::resolve(group);
  if (!gid || path.find('\0') != std::string::npos) return failed();
  core::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return failed();
  if (::fchown(fd.get(), static_cast<uid_t>(-1), gid->value()) != 0) return failed();
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return failed();
  return {};
}

AccountResult<bool> ProcessSystemHost::user_exists(const core::validation::AccountName& account) const {
  auto outcome = run(std::string(adapter_->id_binary()), {"-u", account.str()});
  if (!outcome) return core::Err{std::move(outcome).error()};
  return outcome->exit_status == 0;
}

}  // namespace qorin::ops::accounts
