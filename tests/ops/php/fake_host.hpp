// A PhpHost in memory: directories, programs and pool files are sets and a
// map; commands answer from a script (exit 0 with no output unless told
// otherwise). Every effect is recorded as one line, in order:
//   "run /usr/sbin/php-fpm8.2 -t", "run-to-end /usr/bin/apt-get install -y php8.3-fpm",
//   "searchable /run/qorin", "mkdir /run/qorin/php 0755",
//   "as-account alice 0700 /home/alice/.qorin/sessions /home/alice/.qorin/tmp",
//   "read /etc/php/8.2/fpm/pool.d/alice.conf", "write /etc/...", "remove /etc/...".
// write_config and remove_config behave as the transactional writes do:
// validate, then reload, through `run`; a failure puts the previous file back.
// A reload that names a serving socket is then waited for as the process
// host waits: "wait /run/qorin/php/alice-8.2.sock while /run/php/php8.2-fpm.pid",
// answered by `pool_wait_error` (a failure like a failed reload).
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/validation/web.hpp"
#include "distro/distro.hpp"
#include "ops/php/php_host.hpp"

namespace qorin::ops::php::testing {

inline const distro::DebianAdapter kDebian;

inline CommandOutcome exited(int status, std::string err = "", std::string out = "") {
  CommandOutcome o;
  o.stdout = std::move(out);
  o.stderr = std::move(err);
  o.exit_status = status;
  return o;
}

inline core::validation::AccountName account(std::string_view name) {
  return core::validation::AccountName::parse(name).value();
}

inline core::validation::PhpVersion version(std::string_view text) {
  return core::validation::PhpVersion::parse(text).value();
}

class FakePhpHost : public PhpHost {
 public:
  using Ran = core::Result<CommandOutcome, safe_write::SafeWriteError>;

  std::set<std::string> directories;
  std::set<std::string> programs;
  std::map<std::string, std::string> files;
  std::optional<PhpOpError> searchable_error;
  std::optional<PhpOpError> mkdir_error;
  std::optional<PhpOpError> account_directories_error;
  std::optional<PhpOpError> read_error;
  std::optional<PhpOpError> pool_wait_error;

  // A version as a package leaves it: its pool directory and its program.
  void install(std::string_view v) {
    directories.insert(kDebian.php_fpm_pool_directory(v));
    programs.insert(kDebian.php_fpm_binary(v));
  }

  // Answers commands whose program and first arguments are `prefix` (the
  // program first); the first registered match wins.
  void answer(std::vector<std::string> prefix, Ran ran) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(std::move(prefix), std::move(ran));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls of the `run` and `run_to_end` kinds only.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      if (c.rfind("run", 0) == 0) out.push_back(c);
    }
    return out;
  }

  Ran run(const std::string& program, const std::vector<std::string>& args) override {
    return command("run", program, args);
  }
  Ran run_to_end(const std::string& program, const std::vector<std::string>& args) override {
    return command("run-to-end", program, args);
  }
  bool directory_exists(const std::string& path) override {
    std::lock_guard lock(mutex_);
    return directories.count(path) != 0;
  }
  bool program_exists(const std::string& path) override {
    std::lock_guard lock(mutex_);
    return programs.count(path) != 0;
  }
  PhpResult<void> create_directory(const std::string& path, std::uint32_t mode) override {
    record("mkdir " + path + " " + octal(mode));
    if (mkdir_error) return core::Err{*mkdir_error};
    std::lock_guard lock(mutex_);
    directories.insert(path);
    return core::Unit{};
  }
  PhpResult<void> make_searchable(const std::string& path) override {
    record("searchable " + path);
    if (searchable_error) return core::Err{*searchable_error};
    std::lock_guard lock(mutex_);
    directories.insert(path);
    return core::Unit{};
  }
  PhpResult<void> create_directories_as_account(const core::validation::AccountName& account,
                                                const std::vector<std::string>& paths,
                                                std::uint32_t mode) override {
    std::string line = "as-account " + account.str() + " " + octal(mode);
    for (const auto& p : paths) line += " " + p;
    record(line);
    if (account_directories_error) return core::Err{*account_directories_error};
    return core::Unit{};
  }
  PhpResult<std::optional<std::string>> read_config(const std::string& path) override {
    record("read " + path);
    if (read_error) return core::Err{*read_error};
    std::lock_guard lock(mutex_);
    auto found = files.find(path);
    if (found == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  PhpResult<void> write_config(const std::string& path, const std::string& contents,
                               const Command& validate, const Command& reload) override {
    record("write " + path);
    std::optional<std::string> previous = take(path);
    put(path, contents);
    auto done = validate_and_reload(validate, reload);
    if (done && !reload.serving_socket.empty()) {
      record("wait " + reload.serving_socket + " while " + reload.master_pid_file);
      if (pool_wait_error) done = core::Err{*pool_wait_error};
    }
    if (!done) restore(path, previous);
    return done;
  }
  PhpResult<void> remove_config(const std::string& path, const Command& validate,
                                const Command& reload) override {
    record("remove " + path);
    std::optional<std::string> previous = take(path);
    if (!previous) return core::Unit{};
    auto done = validate_and_reload(validate, reload);
    if (!done) restore(path, previous);
    return done;
  }
  PhpResult<void> validate_and_reload(const Command& validate, const Command& reload) override {
    auto checked = run(validate.program, validate.args);
    if (!checked) return core::Err{PhpOpError::from_safe_write(checked.error())};
    if (checked->exit_status != 0) return core::Err{PhpOpError::Validation{checked->stderr}};
    auto reloaded = run(reload.program, reload.args);
    if (!reloaded) return core::Err{PhpOpError::from_safe_write(reloaded.error())};
    if (reloaded->exit_status != 0) return core::Err{PhpOpError::Reload{reloaded->stderr}};
    return core::Unit{};
  }

 private:
  static std::string octal(std::uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
  }
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  std::optional<std::string> take(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    std::string bytes = std::move(found->second);
    files.erase(found);
    return bytes;
  }
  void put(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    files[path] = bytes;
  }
  void restore(const std::string& path, const std::optional<std::string>& previous) {
    std::lock_guard lock(mutex_);
    if (previous) {
      files[path] = *previous;
    } else {
      files.erase(path);
    }
  }
  Ran command(const std::string& kind, const std::string& program,
              const std::vector<std::string>& args) {
    std::vector<std::string> full{program};
    full.insert(full.end(), args.begin(), args.end());
    std::string line = kind;
    for (const auto& a : full) line += " " + a;
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    for (const auto& [prefix, ran] : answers_) {
      if (full.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), full.begin())) {
        return ran;
      }
    }
    return exited(0);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::vector<std::string>, Ran>> answers_;
};

}  // namespace qorin::ops::php::testing
