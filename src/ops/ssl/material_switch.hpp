// A domain's key and certificate change together or not at all.
//
// The vhost names both files by fixed paths, and two renames are never one:
// a crash between them left a key beside a certificate it does not belong
// to, and from then on nginx refused every change of every site on the host.
// So the unit of change is the domain's whole directory. The new contents
// are written into a fresh directory beside it, holding a note that the
// switch is pending (with the name the previous directory will have); the
// two directories trade places in one rename (RENAME_EXCHANGE); nginx is
// asked; only then is the note removed (the switch is done) and the previous
// directory deleted. A refusal trades them back. The note also says whether
// the switch writes a pair or removes one. Start-up (recover_material_switches)
// undoes a write that a crash left without its note removed, so the live
// directory always ends up with the whole old or the whole new pair; a
// removal it finishes instead, since the material of a deleted site must
// never come back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ops/safe_write/config_host.hpp"
#include "ops/ssl/ssl_host.hpp"

namespace qorin::ops::ssl {

// The note inside a directory whose switch is not done yet.
inline constexpr const char* kPendingSwitchNote = ".qorin-switch-pending";
// Names of the directories a switch makes beside the domains' (new, previous
// or refused contents), and of the generations' working directories.
inline constexpr std::string_view kSwitchDirectoryPrefix = ".qorin-pair-";
inline constexpr std::string_view kGenerationDirectoryPrefix = ".qorin-self-signed-";

// Makes the directory of `paths` hold `material` (key 0600, certificate
// 0644, the directory 0700, all root's) and the placeholder marker when
// `placeholder` is set (in the same switch, so a crash never separates a
// placeholder from its marker), else none; with no
// material, no key, certificate or marker, and the directory goes when
// nothing else is left in it. Any other regular file in it is kept. Runs
// `validate` and `reload` once with the new directory live; a failure of
// either puts the previous directory back whole and returns Validation or
// Reload with the command's standard error. A removal that finds no key,
// certificate or marker runs nothing. Every other failure is WriteMaterial.
// Takes CONFIG_WRITES for its whole duration.
SslResult<void> switch_material(safe_write::ConfigHost& host, const SiteCertificate& paths,
                                const std::optional<CertificateMaterial>& material,
                                const Command& validate, const Command& reload,
                                bool placeholder = false);

struct MaterialRecovery {
  // Domains whose unfinished write was undone.
  std::vector<std::string> undone;
  // Domains whose unfinished removal was finished.
  std::vector<std::string> completed;
  // Domains whose unfinished switch could be neither undone nor finished:
  // left as found.
  std::vector<std::string> failed;
  // Previous, refused and working directories removed.
  std::size_t leftovers_removed = 0;
};

// For start-up, before anything reads the certificates or validates nginx:
// in `root` (the directory of the domains' directories), undoes every write
// and finishes every removal not marked done (a note of an older agent, which
// does not say, counts as a removal when the new directory holds no key and
// no certificate), removes what switches and generations left beside the
// domains' directories (some hold private keys) and empty domain
// directories. Never fails: a root that cannot be read is left alone.
MaterialRecovery recover_material_switches(const std::filesystem::path& root);

// For start-up, after recover_material_switches and once the vhosts on disk
// are final: removes the key, certificate, placeholder marker and pending
// note of every domain directory in `root` whose domain has no vhost
// (`<vhost_directory>/<domain>.conf`), and the directory when nothing else
// is left in it. Only a site's deletion leaves material without a vhost
// (installation needs the site's vhost), so this is a deletion that a crash
// or a refused reload stopped before its purge. Nothing runs nginx: no
// configuration names the files of a domain without a vhost. The domains
// of `kept` (lower case) are the host's own material, such as the
// certificate the FTPS daemon presents for a name no site serves, and are
// never removed. Returns the domains whose material was removed. Never
// fails.
std::vector<std::string> remove_orphaned_material(const std::filesystem::path& root,
                                                  const std::filesystem::path& vhost_directory,
                                                  const std::set<std::string>& kept = {});

}  // namespace qorin::ops::ssl
