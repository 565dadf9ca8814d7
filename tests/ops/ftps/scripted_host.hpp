// A scripted FTPS host that keeps the one configuration file in memory and
// records every effect, so a test of the daemon operations can say what the
// host answers and then read what was done, in order.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ops/ftps/ftps_daemon.hpp"
#include "ops/ftps/ftps_host.hpp"

namespace qorin::ops::ftps::testing {

inline std::string join(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

class ScriptedFtpsHost : public FtpsHost {
 public:
  // ---- what the host answers ----
  FtpsResult<ssl::CertificateState> certificate = ssl::CertificateState{
      "/etc/qorin/certificates/ftp.example.com/fullchain.pem",
      "/etc/qorin/certificates/ftp.example.com/privkey.pem", true, false};
  core::Result<void, int> ipv6_bind = core::Unit{};
  // Exit status of "vsftpd -o<key>=NO -v" by key; 0 when not named.
  std::map<std::string, int> key_status;
  // Exit status of "systemctl <verb> qorin-ftps.service" by verb; 0 when
  // not named.
  std::map<std::string, int> unit_status;
  // Programs (full command lines) that cannot be started.
  std::vector<std::string> unstartable;
  // The live file.
  mutable std::optional<std::string> file;
  // Reads of the file that fail, counted from the first (1-based).
  std::vector<int> failing_reads;
  // What the candidate run answers (nothing: it survived).
  FtpsResult<std::optional<std::string>> candidate = std::optional<std::string>();
  // Write outcomes in call order; success when the list runs out. A
  // successful write replaces the file.
  std::vector<FtpsResult<void>> writes;
  // The greeting, called under the host's lock: by default "220 ready" while the file holds
  // `answering_text` (any text when that is empty) and the unit runs.
  std::function<std::optional<std::string>()> greeting;
  std::string answering_text;
  // Runs after each successful write, under no lock of the host's.
  std::function<void(const std::string&)> after_write;
  // Runs after each successful read with what it read, under no lock.
  std::function<void(const std::optional<std::string>&)> after_read;

  // ---- what was done, in order ----
  std::vector<std::string> effects() const {
    std::lock_guard l(mutex_);
    return effects_;
  }
  std::vector<std::string> written() const {
    std::lock_guard l(mutex_);
    return written_;
  }
  int greetings() const {
    std::lock_guard l(mutex_);
    return greetings_;
  }

  FtpsResult<CommandOutcome> run(const std::string& program,
                                 const std::vector<std::string>& args) const override {
    const std::string line = join(program, args);
    std::lock_guard l(mutex_);
    for (const auto& u : unstartable) {
      if (u == line) return core::Err{FtpsError::tool_failed(-1)};
    }
    CommandOutcome o;
    if (program == "/usr/sbin/vsftpd") {
      const std::string key = args.at(0).substr(2, args.at(0).size() - 5);
      auto it = key_status.find(key);
      o.exit_status = it == key_status.end() ? 0 : it->second;
      return o;
    }
    effects_.push_back(line);
    auto it = unit_status.find(args.at(0));
    o.exit_status = it == unit_status.end() ? 0 : it->second;
    if (args.at(0) == "restart" && o.exit_status == 0) running_ = true;
    if (args.at(0) == "stop" || args.at(0) == "disable") running_ = false;
    if (args.at(0) == "is-active" && it == unit_status.end()) o.exit_status = running_ ? 0 : 3;
    return o;
  }

  FtpsResult<std::optional<std::string>> read_config(const std::string& path) const override {
    std::optional<std::string> text;
    {
      std::lock_guard l(mutex_);
      EXPECT_EQ(path, kFtpsConfigPath);
      ++reads_;
      for (int n : failing_reads) {
        if (n == reads_) return core::Err{FtpsError(FtpsError::Kind::ConfigUnreadable)};
      }
      text = file;
    }
    if (after_read) after_read(text);
    return text;
  }

  FtpsResult<void> write_config(const std::string& path, const std::string& text,
                                const Command& validate, const Command& reload) const override {
    FtpsResult<void> result = core::Unit{};
    {
      std::lock_guard l(mutex_);
      EXPECT_EQ(path, kFtpsConfigPath);
      // A write either restarts the unit on the file and checks it runs
      // ("write"), or puts a file back under a unit that stays stopped
      // ("write, stopped").
      const std::string commands =
          join(validate.program, validate.args) + " / " + join(reload.program, reload.args);
      const bool restarts = commands ==
                            "/usr/bin/systemctl restart qorin-ftps.service / "
                            "/usr/bin/systemctl is-active qorin-ftps.service";
      if (!restarts) {
        EXPECT_EQ(commands,
                  "/usr/bin/systemctl stop qorin-ftps.service / "
                  "/usr/bin/systemctl stop qorin-ftps.service");
      }
      effects_.push_back(restarts ? "write" : "write, stopped");
      written_.push_back(text);
      if (write_index_ < writes.size()) result = writes[write_index_];
      ++write_index_;
      if (!result) return result;
      file = text;
      running_ = restarts;
    }
    if (after_write) after_write(text);
    return result;
  }

  FtpsResult<std::optional<std::string>> run_candidate(const std::string& program,
                                                       const std::string& text,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::nanoseconds survival) const override {
    std::lock_guard l(mutex_);
    effects_.push_back("candidate");
    candidate_program_ = program;
    candidate_text_ = text;
    candidate_args_ = args;
    candidate_survival_ = survival;
    return candidate;
  }

  FtpsResult<std::uint16_t> ephemeral_port() const override { return std::uint16_t{40123}; }
  core::Result<void, int> bind_ipv6_listener() const override { return ipv6_bind; }

  std::optional<std::string> control_port_greeting(std::uint16_t port) const override {
    std::lock_guard l(mutex_);
    EXPECT_EQ(port, 21);
    ++greetings_;
    if (greeting) return greeting();  // under the lock: it may look at `file`
    const bool answers = running_ && file && (answering_text.empty() || *file == answering_text);
    return answers ? std::optional<std::string>("220 ready\r\n") : std::nullopt;
  }

  FtpsResult<ssl::CertificateState> certificate_state(
      const core::validation::Domain& domain) const override {
    std::lock_guard l(mutex_);
    certificate_domains_.push_back(domain.str());
    return certificate;
  }

  // The login and jail slots are not used by the daemon operations.
  FtpsResult<CommandOutcome> run_with_stdin(const std::string&, const std::vector<std::string>&,
                                            const std::string&) const override {
    ADD_FAILURE() << "run_with_stdin";
    return core::Err{FtpsError::tool_failed(-1)};
  }
  FtpsResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName&) const override {
    ADD_FAILURE() << "account_ownership";
    return core::Err{FtpsError(FtpsError::Kind::AccountMissing)};
  }
  FtpsResult<void> create_directory(const std::string&, std::uint32_t) const override {
    ADD_FAILURE() << "create_directory";
    return core::Err{FtpsError(FtpsError::Kind::JailFailed)};
  }
  FtpsResult<std::vector<core::validation::FtpsUserName>> account_logins(
      const std::string&, const core::validation::AccountName&, const std::string&) const override {
    ADD_FAILURE() << "account_logins";
    return core::Err{FtpsError(FtpsError::Kind::AccountMissing)};
  }
  bool path_exists(const std::string&) const override {
    ADD_FAILURE() << "path_exists";
    return false;
  }
  FtpsResult<void> remove_file(const std::string&) const override {
    ADD_FAILURE() << "remove_file";
    return core::Unit{};
  }
  FtpsResult<void> remove_directory(const std::string&) const override {
    ADD_FAILURE() << "remove_directory";
    return core::Unit{};
  }
  FtpsResult<void> record_disabled(bool disabled) const override {
    std::lock_guard l(mutex_);
    disabled_recorded = disabled;
    return core::Unit{};
  }
  // What the last record_disabled said; nothing before the first.
  mutable std::optional<bool> disabled_recorded;

  bool running() const {
    std::lock_guard l(mutex_);
    return running_;
  }
  void set_running(bool r) {
    std::lock_guard l(mutex_);
    running_ = r;
  }

  mutable std::string candidate_program_;
  mutable std::string candidate_text_;
  mutable std::vector<std::string> candidate_args_;
  mutable std::chrono::nanoseconds candidate_survival_{0};
  mutable std::vector<std::string> certificate_domains_;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> effects_;
  mutable std::vector<std::string> written_;
  mutable std::size_t write_index_ = 0;
  mutable int reads_ = 0;
  mutable int greetings_ = 0;
  mutable bool running_ = false;
};

}  // namespace qorin::ops::ftps::testing
