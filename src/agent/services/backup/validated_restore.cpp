/*
 * Checks backup requests and turns their raw texts into typed values, stopping at the first
 * failure, which becomes the reply's error. Creation and restoration share the destination check,
 * whose only successful outcome is the default local root. Their orders differ: creation looks at
 * the backup id before the destination, restoration at the destination first. Swapping steps
 * therefore changes which error a request with two mistakes receives.
 */
#include "agent/services/backup/validated_restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "agent/rpc/envelope.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "core/priv/privs.hpp"

namespace qorin::agent::services::backup {

namespace {

using rpc::AgentErrorCode;
using rpc::make_agent_error;

v1::AgentError invalid(std::string text) { return make_agent_error(AgentErrorCode::InvalidArgument, std::move(text)); }

}  // namespace

v1::AgentError remote_destination_refused() {
  return make_agent_error(AgentErrorCode::Unsupported, std::string(kRemoteDestinationRefused));
}

// The pointer may be null, which stands for a request without a destination and is refused before
// anything is read through it.
Checked<core::validation::LocalBackupRoot> validated_destination(const v1::BackupDestination* d) {
  if (d == nullptr) return core::Err{invalid("the request carries no destination")};
  if (d->kind() == 1) {
    if (!d->path().empty()) {
      return core::Err{invalid("a local destination carries no path: the agent's backup root is its own")};
    }
    // Even a lone path-style flag set to true counts as an S3 field, so a half-converted remote
    // request is refused instead of silently landing on local disk.
    if (!d->s3_bucket().empty() || !d->s3_region().empty() || !d->s3_endpoint().empty() ||
        !d->s3_access_key_id().empty() || !d->s3_secret_access_key().empty() || d->s3_path_style()) {
      return core::Err{invalid("a local destination carries no S3 fields")};
    }
    return core::validation::LocalBackupRoot::default_root();
  }
  // The parsed bucket, region and prefix are discarded; parsing only decides which error is
  // returned. A malformed remote destination gets InvalidArgument, and a well-formed one reaches
  // Unsupported at the end of this branch.
  if (d->kind() == 2) {
    if (auto b = core::validation::S3Bucket::parse(d->s3_bucket()); !b) return core::Err{invalid(b.error().message())};
    if (auto r = core::validation::S3Region::parse(d->s3_region()); !r) return core::Err{invalid(r.error().message())};
    if (auto p = core::validation::S3ObjectPrefix::parse(d->path()); !p) {
      return core::Err{invalid(p.error().message())};
    }
    if (!d->s3_endpoint().empty()) {
      std::string lower = d->s3_endpoint();
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!lower.starts_with("https://")) return core::Err{invalid("the destination's endpoint is not https")};
    }
    if (d->s3_access_key_id().empty() || d->s3_secret_access_key().empty()) {
      return core::Err{invalid("an S3 destination carries both credential fields")};
    }
    return core::Err{remote_destination_refused()};
  }
  return core::Err{invalid("the destination names no storage kind this agent knows")};
}

Checked<ValidatedCreation> validated_creation(const std::string& account, const std::string& backup_id,
                                              const v1::BackupDestination* destination) {
  auto name = validated_account(account);
  if (!name) return core::Err{std::move(name).error()};
  auto id = core::validation::BackupId::parse(backup_id);
  if (!id) return core::Err{invalid(id.error().message())};
  auto root = validated_destination(destination);
  if (!root) return core::Err{std::move(root).error()};
  return ValidatedCreation{std::move(*name), std::move(*id), std::move(*root)};
}

// The account stays in place until the final return, since decoding each allowed database needs
// it.
Checked<ValidatedRestoration> validated_restoration(const v1::RestoreBackupRequest& request,
                                                    const distro::DistroAdapter& adapter) {
  auto account = validated_account(request.account_username());
  if (!account) return core::Err{std::move(account).error()};
  auto root = validated_destination(request.has_destination() ? &request.destination() : nullptr);
  if (!root) return core::Err{std::move(root).error()};
  auto id = core::validation::BackupId::parse(request.backup_id());
  if (!id) return core::Err{invalid(id.error().message())};
  const std::string& sha = request.expected_sha256();
  // A SHA-256 digest is 32 bytes, two hexadecimal digits each, hence 64. The length test also
  // keeps out an empty text, for which all_of would return true.
  if (sha.size() != 64) return core::Err{invalid(fmt::format("the expected checksum is not {} characters", 64))};
  const bool lower_hex = std::all_of(sha.begin(), sha.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!lower_hex) return core::Err{invalid("the expected checksum is not lowercase hexadecimal")};
  std::vector<core::validation::DatabaseName> allowed;
  for (const std::string& text : request.allowed_databases()) {
    // One bad name refuses the whole request, and the decoder's own error is replaced by a fixed
    // text. An empty list passes and leaves nothing allowed; duplicates are kept.
    auto db = core::validation::DatabaseName::decode(*account, text);
    if (!db) return core::Err{invalid("an allowed database is not a database name this account owns")};
    allowed.push_back(std::move(*db));
  }
  // Resolved last, so a malformed request is answered with InvalidArgument even on a host whose
  // group would give HostFailure.
  auto group = core::privs::GroupId::resolve(adapter.web_server_group());
  if (!group) {
    return core::Err{make_agent_error(AgentErrorCode::HostFailure,
                                      "the web server's group is unusable: " + group.error().message())};
  }
  return ValidatedRestoration{std::move(*account), ValidatedRestore{std::move(*root), std::move(*id), sha, std::move(allowed)},
                              group->value()};
}

}  // namespace qorin::agent::services::backup
