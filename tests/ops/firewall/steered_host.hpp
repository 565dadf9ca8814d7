// The real host with hooks: a test may replace what a program run answers,
// or act at a named step (a crash test kills the process there).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ops/firewall/process_firewall_host.hpp"

namespace qorin::ops::firewall::testing {

class SteeredHost : public FirewallHost {
 public:
  using Outcome = FirewallResult<core::process::CommandOutcome>;
  // Answers a run instead of the real program when it returns a value.
  std::function<std::optional<Outcome>(const std::string&, const std::vector<std::string>&)> on_run;
  // Called at "staged" (the file is written), "checked" (nft --check has
  // answered), "renamed" (the staged file is the target) and "loading"
  // (just before nft -f of the target).
  std::function<void(const std::string& step)> at;

  Outcome run(const std::string& program, const std::vector<std::string>& args) const override {
    const bool check = !args.empty() && args[0] == "--check";
    const bool load = args.size() == 2 && args[0] == "-f";
    if (load) reach("loading");
    std::optional<Outcome> answered;
    if (on_run) answered = on_run(program, args);
    Outcome out = answered ? std::move(*answered) : real.run(program, args);
    if (check) reach("checked");
    return out;
  }
  FirewallResult<std::optional<std::string>> read_file(const std::string& path) const override {
    return real.read_file(path);
  }
  FirewallResult<std::string> stage_file(const std::string& target,
                                         const std::string& content) const override {
    auto staged = real.stage_file(target, content);
    reach("staged");
    return staged;
  }
  FirewallResult<void> sync_file(const std::string& path) const override {
    return real.sync_file(path);
  }
  FirewallResult<void> commit_file(const std::string& staged,
                                   const std::string& target) const override {
    auto committed = real.commit_file(staged, target);
    reach("renamed");
    return committed;
  }
  FirewallResult<void> sync_directory(const std::string& target) const override {
    return real.sync_directory(target);
  }
  void discard_file(const std::string& path) const override { real.discard_file(path); }

  ProcessFirewallHost real;

 private:
  void reach(const std::string& step) const {
    if (at) at(step);
  }
};

// nft without CAP_NET_ADMIN: every run goes through setpriv with the
// capability dropped from the bounding set.
inline SteeredHost without_net_admin() {
  SteeredHost host;
  host.on_run = [real = ProcessFirewallHost()](const std::string& program,
                                              const std::vector<std::string>& args)
      -> std::optional<SteeredHost::Outcome> {
    std::vector<std::string> wrapped{"--bounding-set", "-net_admin", "--", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return real.run("/usr/bin/setpriv", wrapped);
  };
  return host;
}

}  // namespace qorin::ops::firewall::testing
