#pragma once

#include <string_view>

namespace qorin::templates::nftables {

enum class NftablesProtocol { Tcp, Udp };

// The keyword nft reads: "tcp" or "udp".
constexpr std::string_view protocol_keyword(NftablesProtocol p) {
  return p == NftablesProtocol::Tcp ? "tcp" : "udp";
}

}  // namespace qorin::templates::nftables
