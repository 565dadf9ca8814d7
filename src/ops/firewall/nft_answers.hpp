// How the firewall reads nft's failures.
#pragma once

#include <string_view>

namespace qorin::ops::firewall {

// Whether nft failed because what the command names is not there: the
// table, a set or an element. nft reports that, and only that, with the
// kernel's ENOENT text. Every other failure (nft killed, no CAP_NET_ADMIN:
// "Operation not permitted", a netlink error) says nothing about the table,
// and reading it as "missing" would tell the panel "no bans" or "not
// banned" while the bans stay, or re-apply the ban table and erase them.
bool names_missing_object(std::string_view nft_stderr);

}  // namespace qorin::ops::firewall
