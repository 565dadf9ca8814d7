// A PHP site's body limit follows its account's pool of the site's version,
// which every site of the account on that version shares. When a pool's
// post_max_size changes, the live vhosts that pass requests to it are
// brought to the new limit, each under its own domain's lock; vhosts
// written before sites had a limit of their own (which the include's small
// default would now hold to 1 MiB) get theirs at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/validation/name.hpp"
#include "core/validation/web.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/sites/site_host.hpp"

namespace qorin::ops::sites {

// `text` with its body limit set to `limit`: the limit line rewritten, or
// the limit lines put in after the PHP body's index line of a vhost written
// before they existed, exactly where the template renders them. Nothing
// when `text` does not pass requests to `socket` (a suspended, static or
// proxy vhost, another pool's), has not the one index line the template
// writes, or already says `limit`.
std::optional<std::string> with_php_body_limit(std::string_view text, std::string_view socket,
                                               std::uint64_t limit);

// The pool socket a live PHP vhost of the agent passes requests to, or
// nothing.
std::optional<std::string> php_socket_of(std::string_view text);

// Writes again, one transactional write each, every vhost of `account`
// (by its log marker) that passes requests to its pool of `version` and
// whose limit differs from that pool's. Each is read again under its
// domain's lock, so a suspension answered meanwhile stays. Call it with no
// domain lock held. A vhost that cannot be brought to the limit is logged
// and passed over: the answer counts the ones written.
std::size_t refresh_php_body_limits(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                    const core::validation::AccountName& account,
                                    const core::validation::PhpVersion& version);

// The same for every account's pool a vhost of the directory passes
// requests to, at start-up, before any request is served: written as one
// set, validated and reloaded once, or not at all. The answer counts the
// vhosts written.
SitesResult<std::size_t> refresh_every_php_body_limit(SiteHost& host,
                                                      const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::ops::sites
