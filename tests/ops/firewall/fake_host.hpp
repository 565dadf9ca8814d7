// A FirewallHost in memory: files live in a map, nft answers from a script
// (exit 0 with no output unless told otherwise), and every call is recorded
// as one line ("nft list table inet qorin_bans", "stage /etc/qorin/x",
// "commit A B"). Failures of the file steps are injected per step.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "distro/distro.hpp"
#include "ops/firewall/firewall_host.hpp"

namespace qorin::ops::firewall::testing {

using core::process::CommandOutcome;

inline const distro::DebianAdapter kDebian;

inline CommandOutcome exited(int status, std::string err = "", std::string out = "") {
  CommandOutcome o;
  o.stdout = std::move(out);
  o.stderr = std::move(err);
  o.exit_status = status;
  return o;
}

// What nft 1.0.6 prints when the table, a set or an element is not there.
inline const std::string kMissingTable =
    "Error: No such file or directory\nlist table inet qorin_bans\n                ^^^^^^^^^^\n";
inline const std::string kMissingElement =
    "Error: Could not process rule: No such file or directory\n"
    "delete element inet qorin_bans banned_v4 { 192.0.2.1 }\n";
// Without CAP_NET_ADMIN.
inline const std::string kNotPermitted =
    "Operation not permitted (you must be root)\n"
    "netlink: Error: cache initialization failed: Operation not permitted\n";

class FakeFirewallHost : public FirewallHost {
 public:
  using Answer = std::function<FirewallResult<CommandOutcome>(const std::vector<std::string>&)>;

  // Answers every program run; nullptr: exit 0, no output.
  Answer nft;
  // Answers nft runs whose arguments start with `prefix`, in order of
  // registration; the first match wins over `nft`.
  void answer(std::vector<std::string> prefix, CommandOutcome outcome) {
    answers_.push_back({std::move(prefix), [outcome](const std::vector<std::string>&) {
                          return FirewallResult<CommandOutcome>(outcome);
                        }});
  }
  void answer(std::vector<std::string> prefix, Answer answer) {
    answers_.push_back({std::move(prefix), std::move(answer)});
  }

  // Changed by the const methods, as the real host changes the disk.
  mutable std::map<std::string, std::string> files;
  std::optional<FirewallError> read_error;
  std::optional<FirewallError> stage_error;
  std::optional<FirewallError> sync_error;
  std::optional<FirewallError> commit_error;
  std::optional<FirewallError> sync_directory_error;
  // The name staged files get, before their counter.
  std::string stage_prefix = ".qorin-firewall-";

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> nft_calls() const {
    std::vector<std::string> out;
    for (const std::string& c : calls())
      if (c.rfind("nft", 0) == 0) out.push_back(c);
    return out;
  }
  void clear_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  FirewallResult<CommandOutcome> run(const std::string& program,
                                     const std::vector<std::string>& args) const override {
    std::string line = program == "/usr/sbin/nft" ? "nft" : program;
    for (const auto& a : args) line += " " + a;
    Answer chosen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(line);
      for (const auto& [prefix, answer] : answers_) {
        if (args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin())) {
          chosen = answer;
          break;
        }
      }
    }
    if (chosen) return chosen(args);
    if (nft) return nft(args);
    return exited(0);
  }

  FirewallResult<std::optional<std::string>> read_file(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("read " + path);
    if (read_error) return core::Err{*read_error};
    auto found = files.find(path);
    if (found == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }

  FirewallResult<std::string> stage_file(const std::string& target,
                                         const std::string& content) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("stage " + target);
    if (stage_error) return core::Err{*stage_error};
    const std::string staged =
        target.substr(0, target.rfind('/') + 1) + stage_prefix + std::to_string(++staged_);
    files[staged] = content;
    return staged;
  }

  FirewallResult<void> sync_file(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("sync " + path);
    if (sync_error) return core::Err{*sync_error};
    return {};
  }

  FirewallResult<void> commit_file(const std::string& staged,
                                   const std::string& target) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("commit " + staged + " " + target);
    if (commit_error) return core::Err{*commit_error};
    files[target] = files[staged];
    files.erase(staged);
    return {};
  }

  FirewallResult<void> sync_directory(const std::string& target) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("sync-dir " + target);
    if (sync_directory_error) return core::Err{*sync_directory_error};
    return {};
  }

  void discard_file(const std::string& path) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("discard " + path);
    files.erase(path);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable int staged_ = 0;
  std::vector<std::pair<std::vector<std::string>, Answer>> answers_;
};

}  // namespace qorin::ops::firewall::testing
