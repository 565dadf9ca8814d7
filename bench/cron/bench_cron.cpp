// Benchmark of cron entry creation, called directly (no socket):
//  - 300 create_cron_entry calls on one account through ProcessCronHost, all
//    with one schedule and distinct commands, so each creation's duplicate
//    check reads every earlier entry's command file: the worst case;
//  - against the same 300 tables (the table after each creation) installed
//    with bare `crontab -u A -` in the same run, the two sides alternating
//    in blocks of 20; and against that install with a bare `crontab -u A -l`
//    before it, the least a creation that must list the table can cost.
// The difference is what a creation does beyond installing: the crontab
// read, the command files read back, the id, and the command file written
// by a child forked as the account.
// Runs inside the sandbox: it adds an account and installs its crontab.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/process/spawn.hpp"
#include "distro/distro.hpp"
#include "ops/cron/cron.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qorin::ops::cron;
using qorin::core::validation::AccountName;
using qorin::core::validation::CronCommand;
using qorin::core::validation::CronSchedule;

constexpr int kCreations = 300;
const char* kAccount = "benchcron";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  if (std::system("id benchcron >/dev/null 2>&1 || useradd -m benchcron") != 0) return 1;
  (void)std::system("crontab -u benchcron -r 2>/dev/null; rm -rf /home/benchcron/.qorin");
  const qorin::distro::DebianAdapter adapter;
  const ProcessCronHost host(adapter);
  const auto account = AccountName::parse(kAccount).value();
  const auto schedule = CronSchedule::parse("*/5", "*", "*", "*", "*").value();

  // The two sides alternate in blocks, so that load from elsewhere on the
  // machine falls on both. After a block of creations the baseline installs
  // that block's tables in order, the last of which is the table the
  // creations left: the next block starts from the same crontab.
  constexpr int kBlock = 20;
  double create_ms = 0;
  double baseline_ms = 0;
  double listing_ms = 0;
  std::string final_table;
  for (int first = 0; first < kCreations; first += kBlock) {
    const int end = std::min(first + kBlock, kCreations);
    const auto start = Clock::now();
    for (int i = first; i < end; ++i) {
      const auto command =
          CronCommand::parse("/usr/bin/php /home/benchcron/job" + std::to_string(i) + ".php").value();
      auto id = create_cron_entry(host, adapter, account, schedule, command, std::nullopt);
      if (!id) {
        std::fprintf(stderr, "creation %d failed: %s\n", i, id.error().message().c_str());
        return 1;
      }
    }
    create_ms += ms_since(start);

    // The table after each creation of the block: the current one with its
    // first k entries.
    auto text = host.read_crontab(account);
    if (!text || !text->has_value()) return 1;
    const auto current = CrontabDocument::parse(**text);
    std::vector<std::string> tables;
    for (int k = first + 1; k <= end; ++k) {
      CrontabDocument document = current;
      document.entries.erase(document.entries.begin() + k, document.entries.end());
      tables.push_back(document.render(account, adapter.sh_binary()));
    }
    if (tables.back() != **text) {
      std::fprintf(stderr, "the rebuilt table differs from the installed one\n");
      return 1;
    }
    final_table = tables.back();

    const auto baseline_start = Clock::now();
    for (const auto& table : tables) {
      qorin::core::process::ChildCommand command("/usr/bin/crontab");
      command.arg("-u").arg(kAccount).arg("-");
      qorin::core::process::apply_child_environment(command);
      command.set_stdin(qorin::core::process::Stdio::piped());
      auto outcome = command.output(table);
      if (!outcome || outcome->exit_status != 0) {
        std::fprintf(stderr, "bare crontab failed\n");
        return 1;
      }
    }
    baseline_ms += ms_since(baseline_start);

    // A bare listing as well, once per creation: a creation must list the
    // table before it installs it, so listing plus installing is the least
    // any creation costs.
    const auto listing_start = Clock::now();
    for (int i = first; i < end; ++i) {
      qorin::core::process::ChildCommand command("/usr/bin/crontab");
      command.arg("-u").arg(kAccount).arg("-l");
      qorin::core::process::apply_child_environment(command);
      auto outcome = command.output("");
      if (!outcome || outcome->exit_status != 0) {
        std::fprintf(stderr, "bare crontab -l failed\n");
        return 1;
      }
    }
    listing_ms += ms_since(listing_start);
  }

  std::printf("create_cron_entry x%d (one schedule, distinct commands): %.1f ms, %.2f ms each\n",
              kCreations, create_ms, create_ms / kCreations);
  std::printf("crontab -u %s - x%d (the same tables): %.1f ms, %.2f ms each\n", kAccount, kCreations,
              baseline_ms, baseline_ms / kCreations);
  std::printf("final table: %zu bytes\n", final_table.size());
  std::printf("crontab -u %s -l x%d (the same tables): %.1f ms, %.2f ms each\n", kAccount, kCreations,
              listing_ms, listing_ms / kCreations);
  std::printf("ratio cron_create = %.2f\n", create_ms / baseline_ms);
  std::printf("ratio cron_create_over_list_and_install = %.2f\n", create_ms / (baseline_ms + listing_ms));
  return 0;
}
