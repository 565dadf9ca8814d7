/*
 * One KeptCommands value passes through the three functions around a home swap: it is read from
 * the old home, offered to the staged tree, and written again afterwards if that offer failed.
 * Errors end here as warnings, and the caller sees only an empty optional or false.
 */
#include "ops/backup/cron_in_step.hpp"

#include "core/log.hpp"

namespace qorin::ops::backup {

namespace {
constexpr std::string_view kCronStepTarget = "qorin_ops::backup::restore_backup";
}  // namespace

std::optional<cron::KeptCommands> keep_cron_commands(const BackupHost& host,
                                                     const core::validation::AccountName& account) {
  const cron::CronHost* cron = host.cron_host();
  // A host without cron is a normal case, so it returns without a log line.
  if (cron == nullptr) return std::nullopt;
  auto kept = cron::keep_commands(*cron, account);
  if (!kept) {
    log::warn(kCronStepTarget, "the cron command files could not be read before the home was swapped",
              {{"account", account.str()}, {"error", kept.error().message()}});
    return std::nullopt;
  }
  return std::move(kept).value();
}

bool carry_cron_commands(const BackupHost& host, const std::optional<cron::KeptCommands>& kept,
                         const std::filesystem::path& staging) {
  const cron::CronHost* cron = host.cron_host();
  // False here also covers an empty `kept`; a caller that then goes on to put_cron_commands_back
  // with it gets an immediate return.
  if (cron == nullptr || !kept) return false;
  // `kept` is only borrowed, so after a failed write the same value is still there for the attempt
  // after the swap.
  if (auto put = cron::put_commands_into(*cron, *kept, staging.string()); !put) {
    log::warn(kCronStepTarget,
              "the cron command files could not be written into the staged home; they are written after the swap",
              {{"account", kept->account.name().str()}, {"error", put.error().message()}});
    return false;
  }
  return true;
}

// Taking `kept` by value ends its life with this call, on the early return and after a failed
// write alike, so the cron lock it holds is not kept longer.
void put_cron_commands_back(const BackupHost& host, std::optional<cron::KeptCommands> kept) {
  const cron::CronHost* cron = host.cron_host();
  if (cron == nullptr || !kept) return;
  if (auto put = cron::put_commands_back(*cron, *kept); !put) {
    log::warn(kCronStepTarget, "the cron command files could not be written into the restored home",
              {{"account", kept->account.name().str()}, {"error", put.error().message()}});
  }
}

}  // namespace qorin::ops::backup
