// Benchmark of the firewall's changes with the real nft, called directly (no
// socket), inside the sandbox:
//  - 50 AllowPort then 50 DenyPort through the operations, against bare
//    `nft -f` of the very texts they wrote (ratio firewall_rule: the check
//    before each load doubles nft's work);
//  - 10,000 BanAddress one by one, against one `nft -f` batch of the same
//    adds (ratio ban_batch) and against one `nft add element` per address
//    (ratio ban_bare);
//  - the time of a ban with 10,000 bans already in the table over the time
//    of a ban with none (ratio ban_scale: a ban must not cost more as the
//    table fills).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process/spawn.hpp"
#include "distro/distro.hpp"
#include "ops/firewall/firewall.hpp"
#include "ops/firewall/render_commands.hpp"

namespace {

namespace fs = std::filesystem;
namespace fw = qorin::ops::firewall;
using Clock = std::chrono::steady_clock;
using qorin::core::validation::BanAddress;
using qorin::core::validation::Port;
using qorin::core::validation::SourceCidr;

// The allowed ports run from 10000 to 10049, and each is allowed once and denied once, which makes
// 100 operations.
constexpr int kRules = 50;
// 10,000 unless the command line names another count (a quick look).
int kBans = 10000;
int kScaleBans = 1000;
// The timeout has to outlast the loop that adds the bans: nft drops expired elements, and the
// count of listed bans would then fall short of kBans.
constexpr std::uint32_t kBanSeconds = 3600;

const std::string kWork = "/tmp/qorin-bench-firewall";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_firewall: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs nft once and ends the benchmark if it cannot be started or exits with an error, so a failed
// load is never timed as a fast one.
void nft(const std::vector<std::string>& args) {
  auto r = qorin::core::process::spawn_argv("/usr/sbin/nft", args);
  if (!r || r->exit_status != 0) die("nft failed: " + (r ? r->stderr : r.error().message()));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + path);
}

// A clean namespace and an empty /etc/qorin.
void reset() {
  // This empties every table of the current network namespace, not just the benchmark's own.
  // Together with the removal of the files below, it keeps one side's rules and saved state from
  // reaching the next measurement. Files under kWork are left alone, and later sections rely on
  // that.
  nft({"flush", "ruleset"});
  fs::create_directories("/etc/qorin");
  for (const auto& e : fs::directory_iterator("/etc/qorin")) fs::remove(e.path());
}

// The real host, remembering every ruleset text it stages.
class RecordingHost final : public fw::FirewallHost {
 public:
  // Written from the one benchmark thread only.
  mutable std::vector<std::string> rulesets;

  fw::FirewallResult<qorin::core::process::CommandOutcome> run(
      const std::string& program, const std::vector<std::string>& args) const override {
    return real_.run(program, args);
  }
  fw::FirewallResult<std::optional<std::string>> read_file(const std::string& path) const override {
    return real_.read_file(path);
  }
  fw::FirewallResult<std::string> stage_file(const std::string& target,
                                             const std::string& content) const override {
    // Only texts meant for the ruleset's path are kept, in the order they are staged, so that the
    // baseline can replay the same loads in the same order. Other files pass through unrecorded.
    if (target == fw::kRulesetPath) rulesets.push_back(content);
    return real_.stage_file(target, content);
  }
  fw::FirewallResult<void> sync_file(const std::string& path) const override {
    return real_.sync_file(path);
  }
  fw::FirewallResult<void> commit_file(const std::string& staged,
                                       const std::string& target) const override {
    return real_.commit_file(staged, target);
  }
  fw::FirewallResult<void> sync_directory(const std::string& target) const override {
    return real_.sync_directory(target);
  }
  void discard_file(const std::string& path) const override { real_.discard_file(path); }

 private:
  // Does the real work behind each forwarded call, so the timings include the actual files and nft
  // runs.
  fw::ProcessFirewallHost real_;
};

// Writes i as the low three bytes of a 10.x.x.x address: 9999 is 39 * 256 + 15, which gives
// 10.0.39.15. Addresses are distinct for i from 0 up to 16,777,215; beyond that they repeat.
BanAddress ban_address_number(int i) {
  const std::string text = "10." + std::to_string(i / 65536 % 256) + "." +
                           std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  auto a = BanAddress::parse(text);
  if (!a) die("bad address " + text);
  return *a;
}

// A baseline of zero gives 0 instead of a division by zero.
double ratio(double ours, double baseline) { return baseline > 0 ? ours / baseline : 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    // atoi gives 0 for text that is not a number, so such an argument ends in the usage message,
    // as zero and negative counts do.
    kBans = std::atoi(argv[1]);
    // The scale test uses a tenth of the bans, but at least one, because its times are divided by
    // this count: 500 gives 50, and 5 gives 1 instead of 0.
    kScaleBans = std::max(1, kBans / 10);
    if (kBans <= 0) die("usage: bench_firewall [BANS]");
  }
  const auto& adapter = qorin::distro::adapter_for(qorin::distro::DistroFamily::Debian);
  fs::create_directories(kWork);
  std::printf("firewall benchmark: operations called directly with the real nft, in the sandbox\n");

  // --- port rules ---------------------------------------------------------
  reset();
  fw::RulesetPorts ports{{Port::parse(22).value()}, Port::parse(8443).value()};
  const std::string seed = fw::seed_ruleset(ports).value();
  // The seed goes both to the ruleset's file and into the kernel, so the two agree before the
  // first operation.
  write_text(std::string(fw::kRulesetPath), seed);
  nft({"-f", std::string(fw::kRulesetPath)});
  RecordingHost recording;
  const SourceCidr any = SourceCidr::parse("0.0.0.0/0").value();
  // The allow and deny loops both build their rules here, so each denial names exactly a rule
  // allowed before it.
  auto rule_for = [&](int i) {
    return fw::FirewallRule{fw::Protocol::Tcp, Port::parse(10000 + i).value(), std::nullopt, any};
  };
  auto t0 = Clock::now();
  for (int i = 0; i < kRules; ++i)
    if (auto r = fw::allow_port(recording, adapter, ports, rule_for(i)); !r) die(r.error().message());
  for (int i = 0; i < kRules; ++i)
    if (auto r = fw::deny_port(recording, adapter, ports, rule_for(i)); !r) die(r.error().message());
  const double ops_rules = seconds_since(t0);
  // The replay is a fair baseline only if each operation staged one ruleset, 2 * 50 = 100 in all.
  if (recording.rulesets.size() != 2 * kRules) die("the operations wrote an unexpected number of files");

  reset();
  // The reset has emptied /etc/qorin, so the seed is loaded from the work directory. The replay
  // starts from the same rules as the operations did.
  write_text(kWork + "/seed.nft", seed);
  nft({"-f", kWork + "/seed.nft"});
  std::vector<std::string> paths;
  // The files are written before the clock starts, which leaves only the nft runs in the
  // baseline's time.
  for (std::size_t i = 0; i < recording.rulesets.size(); ++i) {
    paths.push_back(kWork + "/rules-" + std::to_string(i) + ".nft");
    write_text(paths.back(), recording.rulesets[i]);
  }
  t0 = Clock::now();
  for (const std::string& path : paths) nft({"-f", path});
  const double bare_rules = seconds_since(t0);
  std::printf("%-52s %9.3f s  %8.2f ms each\n", "50 AllowPort + 50 DenyPort (operations)", ops_rules,
              1000 * ops_rules / (2 * kRules));
  std::printf("%-52s %9.3f s  %8.2f ms each\n", "the same 100 texts, bare nft -f", bare_rules,
              1000 * bare_rules / (2 * kRules));

  // --- bans ---------------------------------------------------------------
  const fw::ProcessFirewallHost host;
  reset();
  // No bans table is loaded beforehand here, so any setup that ban_address does itself counts in
  // this time.
  t0 = Clock::now();
  for (int i = 0; i < kBans; ++i)
    if (auto r = fw::ban_address(host, adapter, ban_address_number(i), kBanSeconds); !r)
      die(r.error().message());
  const double ops_bans = seconds_since(t0);
  // The addresses are all different, so the list must hold exactly kBans entries.
  auto listed = fw::list_bans(host, adapter);
  if (!listed || listed->size() != static_cast<std::size_t>(kBans)) die("the bans did not all land");

  // The cost the table check adds when it lists the table: empty, and full.
  auto list_table_ms = [&] {
    auto t = Clock::now();
    // The mean of 20 listings, in milliseconds: 0.1 s for all of them gives 5 ms each.
    for (int i = 0; i < 20; ++i) nft({"list", "table", "inet", "qorin_bans"});
    return 1000 * seconds_since(t) / 20;
  };
  // Taken now, while the table still holds the bans just added; the next reset removes them.
  const double list_full_ms = list_table_ms();

  const std::string bans_file = fw::render_bans_file().value();
  write_text(kWork + "/bans.nft", bans_file);
  std::string batch = bans_file;
  for (int i = 0; i < kBans; ++i)
    batch += "add element inet qorin_bans banned_v4 { " + ban_address_number(i).to_string() +
             " timeout " + std::to_string(kBanSeconds) + "s }\n";
  write_text(kWork + "/batch.nft", batch);
  reset();
  nft({"-f", kWork + "/bans.nft"});
  const double list_empty_ms = list_table_ms();
  // Clears the table loaded for the empty listing, so the timed batch creates the table as well as
  // its elements.
  reset();
  t0 = Clock::now();
  nft({"-f", kWork + "/batch.nft"});
  const double batch_bans = seconds_since(t0);

  reset();
  nft({"-f", kWork + "/bans.nft"});
  t0 = Clock::now();
  // The table is already loaded when the clock starts, so this loop times the adds alone, with one
  // process per address. The braces are separate arguments, which nft joins into a single command.
  for (int i = 0; i < kBans; ++i)
    nft({"add", "element", "inet", "qorin_bans", "banned_v4", "{", ban_address_number(i).to_string(),
         "timeout", std::to_string(kBanSeconds) + "s", "}"});
  const double bare_bans = seconds_since(t0);

  const std::string n = std::to_string(kBans);
  std::printf("%-52s %9.3f s  %8.2f ms each\n", (n + " BanAddress one by one (operations)").c_str(),
              ops_bans, 1000 * ops_bans / kBans);
  std::printf("%-52s %9.3f s\n", "the same adds, one nft -f batch", batch_bans);
  std::printf("%-52s %9.3f s  %8.2f ms each\n", "the same adds, one nft add element each", bare_bans,
              1000 * bare_bans / kBans);
  std::printf("%-52s %9.2f ms / %.2f ms\n", ("nft list table inet qorin_bans, empty / " + n).c_str(),
              list_empty_ms, list_full_ms);

  // --- a ban's cost against the bans already there -----------------------
  reset();
  // Both halves of this comparison load the table before timing, so creating it weighs on neither
  // and only the number of bans present differs.
  nft({"-f", kWork + "/bans.nft"});
  t0 = Clock::now();
  // Numbering starts at kBans, just past the batch's last address, so no ban here repeats one
  // already in the full table: with 10,000 bans the first is 10.0.39.16. Both halves add the same
  // addresses.
  for (int i = 0; i < kScaleBans; ++i)
    if (auto r = fw::ban_address(host, adapter, ban_address_number(kBans + i), kBanSeconds); !r)
      die(r.error().message());
  const double empty_per_ban = seconds_since(t0) / kScaleBans;
  reset();
  // The batch file from the earlier section fills the table in one load, outside the timed part.
  nft({"-f", kWork + "/batch.nft"});
  t0 = Clock::now();
  for (int i = 0; i < kScaleBans; ++i)
    if (auto r = fw::ban_address(host, adapter, ban_address_number(kBans + i), kBanSeconds); !r)
      die(r.error().message());
  const double full_per_ban = seconds_since(t0) / kScaleBans;
  const std::string m = std::to_string(kScaleBans);
  std::printf("%-52s %9.2f ms each\n", (m + " BanAddress into an empty table").c_str(),
              1000 * empty_per_ban);
  std::printf("%-52s %9.2f ms each\n", (m + " BanAddress with " + n + " bans present").c_str(),
              1000 * full_per_ban);

  reset();
  fs::remove_all(kWork);
  std::printf("ratio firewall_rule = %.2f\n", ratio(ops_rules, bare_rules));
  std::printf("ratio ban_batch = %.1f\n", ratio(ops_bans, batch_bans));
  std::printf("ratio ban_bare = %.2f\n", ratio(ops_bans, bare_bans));
  // Both values are seconds per ban, so 1.00 means that the bans already present add no cost.
  std::printf("ratio ban_scale = %.2f\n", ratio(full_per_ban, empty_per_ban));
  return 0;
}
