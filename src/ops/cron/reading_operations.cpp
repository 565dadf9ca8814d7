// The four operations that only read: no lock, no change.
#include <algorithm>
#include <limits>

#include "ops/cron/cron_operations.hpp"
#include "ops/cron/document_steps.hpp"

namespace qorin::ops::cron {

namespace {

// The count is clamped before the cast, which would otherwise wrap: 4294967296 would become 0
// instead of 4294967295.
std::uint32_t saturated(std::size_t count) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

CronResult<std::vector<CronEntry>> list_cron_entries(const CronHost& host,
                                                     const core::validation::AccountName& name) {
  const CronAccount account(name);
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};
  std::vector<core::validation::CronEntryId> ids;
  ids.reserve(document->entries.size());
  for (const auto& entry : document->entries) ids.push_back(entry.id);
  // All files are asked for in one call, and the answer at index i belongs to ids[i], so `ids`
  // must keep the order of the entries. Without a lock, an entry removed since the crontab was
  // read can still be listed, with its command absent.
  auto texts = host.read_command_files(account, ids);
  if (!texts) return core::Err{texts.error()};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A missing file leaves the command absent and the entry still listed. A file holding just a
    // newline gives an empty command, which is not the same as absent.
    if ((*texts)[i]) document->entries[i].command = CronEntry::command_from_file(*(*texts)[i]);
  }
  return std::move(document->entries);
}

CronResult<std::vector<CronEnvironment>> get_cron_environment(
    const CronHost& host, const core::validation::AccountName& name) {
  const CronAccount account(name);
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};
  return std::move(document->environment);
}

CronResult<CronEntryOutput> get_cron_entry_output(const CronHost& host,
                                                  const core::validation::AccountName& name,
                                                  const core::validation::CronEntryId& id) {
  const CronAccount account(name);
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};
  // The crontab decides whether an entry exists. Files left behind by a removed entry are not
  // read, and its id answers NoSuchEntry.
  const bool known = std::any_of(document->entries.begin(), document->entries.end(),
                                 [&](const CronEntry& entry) { return entry.id == id; });
  if (!known) return core::Err{CronError(CronError::Kind::NoSuchEntry)};

  auto output = host.read_output_tail(account, id, kOutputTailLimit);
  if (!output) return core::Err{output.error()};
  // Output and record are separate reads, so a run ending between them can pair older output with
  // a newer record. Either may be absent without failing the call.
  auto record = host.read_run_record(account, id);
  if (!record) return core::Err{record.error()};
  return CronEntryOutput{std::move(*output), std::move(*record)};
}

CronResult<CronInspection> inspect_account_cron(const CronHost& host,
                                                const core::validation::AccountName& name) {
  const CronAccount account(name);
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};
  // This counts prefixed lines, not the document's own flag: a table with the suspended marker and
  // three unprefixed entries gives 0.
  const auto suspended =
      std::count_if(document->entries.begin(), document->entries.end(),
                    [](const CronEntry& entry) { return entry.suspended; });
  // Foreign lines found below the managed section are counted too, since parse keeps them in the
  // same list.
  return CronInspection{saturated(document->entries.size()),
                        saturated(static_cast<std::size_t>(suspended)),
                        saturated(document->foreign_lines.size())};
}

}  // namespace qorin::ops::cron
