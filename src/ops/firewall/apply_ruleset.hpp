// The one way a firewall file is replaced and loaded.
#pragma once

#include <string>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/firewall/firewall_host.hpp"

namespace qorin::ops::firewall {

// Replaces the firewall file at `target` with `content` and loads it:
//   1. stages the content beside the target;
//   2. nft checks the staged file ("--check -f"); a refusal, or an exit by
//      a signal, is RuleRefusedByNft with nft's standard error unchanged;
//   3. flushes the staged file, renames it over the target and flushes the
//      directory, so the target is the old or the new file whole, even
//      after a crash or a power loss;
//   4. nft loads the target ("-f"); a failure is NftFailed with nft's
//      standard error.
// Every failure before the rename removes the staged file and leaves the
// target untouched. A failure after it leaves the new file in place while
// the kernel may still run the previous rules; the next successful apply
// loads the file again. A target or staged path that is not UTF-8 (it
// becomes an argument of nft) is StagingFailed. nft is the adapter's.
//
// The caller holds FIREWALL_MUTATIONS, so two applies never interleave.
FirewallResult<void> apply_ruleset(const FirewallHost& host,
                                   const distro::adapter::DistroAdapter& adapter,
                                   const std::string& target, const std::string& content);

}  // namespace qorin::ops::firewall
