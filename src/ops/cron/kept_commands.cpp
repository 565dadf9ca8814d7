/*
 * Takes the command texts of an account's entries into memory and later writes them to their usual
 * place or into another tree.
 */
#include "ops/cron/kept_commands.hpp"

#include "ops/cron/document_steps.hpp"

namespace qorin::ops::cron {

CronResult<KeptCommands> keep_commands(const CronHost& host, const core::validation::AccountName& name) {
  // The lock comes first in the list, so it is held before the table is read, and it stays with
  // the returned value.
  KeptCommands kept{cron_lock(name), CronAccount(name), {}};
  auto document = read_document(host, kept.account);
  if (!document) return core::Err{document.error()};
  std::vector<core::validation::CronEntryId> ids;
  ids.reserve(document->entries.size());
  for (const auto& entry : document->entries) ids.push_back(entry.id);
  auto texts = host.read_command_files(kept.account, ids);
  if (!texts) return core::Err{texts.error()};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The texts are in the order of `ids`. An entry without a command file is left out, so writing
    // back creates none for it.
    if ((*texts)[i]) kept.commands.emplace_back(ids[i], CronEntry::command_from_file(*(*texts)[i]));
  }
  return kept;
}

CronResult<void> put_commands_back(const CronHost& host, const KeptCommands& kept) {
  // Stops at the first failed write; the files written before it stay.
  for (const auto& [id, command] : kept.commands) {
    QORIN_TRY_VOID(host.write_command_file(kept.account, id, command));
  }
  return core::Unit{};
}

CronResult<void> put_commands_into(const CronHost& host, const KeptCommands& kept, const std::string& tree) {
  return host.write_command_files_into(kept.account, tree, kept.commands);
}

}  // namespace qorin::ops::cron
