// How many aliases a site may have, and how long they may be together.
// Every alias is written into the site's vhost (once per server block) and
// into its placeholder certificate, and the agent reads a vhost back whole
// before it changes or removes the site and when it proves a name free for
// any account: a vhost larger than the agent reads (kMaxVhostBytes) would
// make its own site unchangeable and the name check unable to judge it. At
// these bounds, with the longest domain, the largest vhost stays far below
// that limit.
#pragma once

#include <cstddef>

namespace qorin::ops::sites {

inline constexpr std::size_t kMaxSiteAliases = 1000;
// The sum of the aliases' lengths in bytes, separators not counted.
inline constexpr std::size_t kMaxSiteAliasBytes = 65536;

}  // namespace qorin::ops::sites
