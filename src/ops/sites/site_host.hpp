// Everything the site operations do to the files of the site tree goes
// through this interface, so each operation can be driven by a fake. Its
// base is the ConfigHost through which the transactional writes run their
// validate and reload commands.
//
// One instance serves every request: implementations hold no per-request
// state and may be called from any number of threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/validation/name.hpp"
#include "ops/safe_write/config_file.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/sites/sites_op_error.hpp"

namespace qorin::ops::sites {

using safe_write::Command;

class SiteHost : public safe_write::ConfigHost {
 public:
  // The whole file as UTF-8 text; nothing when it does not exist. Any other
  // failure (a directory, invalid UTF-8, a link) is ReadConfig with the path.
  // A change of the file whose undo failed is resolved first (its previous
  // file put back), so the text is what nginx last accepted; when that fails
  // it is the write error, converted by from_safe_write.
  virtual SitesResult<std::optional<std::string>> read_config(const std::string& path) = 0;
  // The entries of the vhost directory named "<something>.conf", in listing
  // order. ReadConfig with the directory when it cannot be read.
  virtual SitesResult<std::vector<std::filesystem::path>> list_config_paths() = 0;
  // /var/log/qorin/sites/<account> and its parents, made 0750 when missing;
  // an existing directory keeps its mode. LogDirectory "{path}: {error}".
  virtual SitesResult<void> create_site_log_directory(
      const core::validation::AccountName& account) = 0;
  // Moves /var/log/qorin/sites/<account>, when present, to
  // /var/log/qorin/sites-previous/<account>.<Unix seconds>[-N] (never over an
  // existing entry; the kept directory made 0750 when missing) and gives the
  // new path; nothing when there was none. Logs are the operator's and are
  // never removed; a new account of the name starts with none of them.
  // LogDirectory "{path}: {error}".
  virtual SitesResult<std::optional<std::filesystem::path>> set_aside_site_logs(
      const core::validation::AccountName& account) = 0;
  // Each path (inside the account's home) and its missing parents, made by
  // the account in a forked child; no link is followed and every directory
  // on the way must be the account's. DocumentRoot with the privilege text.
  virtual SitesResult<void> create_directories_as_account(
      const core::validation::AccountName& account, const std::vector<std::string>& paths) = 0;
  // The transactional write with this host running the commands; written
  // even when unchanged. Failures converted by from_safe_write. The
  // previous file stays beside the target, noted, until nginx accepted the
  // change (noted_write.hpp), so a crash at any step is undone by
  // recover_vhost_writes at the next start.
  virtual SitesResult<void> write_config(const std::string& path, const std::string& text,
                                         const Command& validate, const Command& reload) = 0;
  // Several vhosts changed as one transactional write: one validation and
  // one reload for all of them, all put back when nginx refuses; noted like
  // write_config (noted_write.hpp says what a crash among the members
  // leaves). Nothing to write succeeds without running a command.
  virtual SitesResult<void> write_configs(const std::vector<safe_write::ConfigFile>& files,
                                          const Command& validate, const Command& reload) = 0;
  // The transactional removal, put back when nginx refuses the rest; noted
  // like write_config.
  virtual SitesResult<void> remove_config(const std::string& path, const Command& validate,
                                          const Command& reload) = 0;
  // The canonical location of `relative` below /home/<account>, inside it.
  // OutsideHome "path escapes account home" or "path not found".
  virtual SitesResult<std::filesystem::path> resolve_in_account_home(
      const core::validation::AccountName& account, const std::filesystem::path& relative) = 0;
};

}  // namespace qorin::ops::sites
