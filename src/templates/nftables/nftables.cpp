/*
 * Writes two nft files whose input chains both see each incoming packet: the bans chain at
 * priority -5 first, then the rules chain at priority 0. An accept in the first only passes the
 * packet on, while a drop in either is final, so a ban beats every accept line of the ruleset.
 * Ports, families and sources go into the text unchecked, so the caller must supply values nft can
 * parse.
 */
#include <string>

#include "templates/lines.hpp"
#include "templates/nftables/nftables_bans_table.hpp"
#include "templates/nftables/nftables_ruleset.hpp"

namespace qorin::templates::nftables {
namespace {

using detail::line;

void accept_line(std::string& out, std::string_view protocol, const std::string& ports,
                 const NftablesAllow& allow) {
  out.append("        ");
  out.append(protocol);
  out.append(" dport ");
  out.append(ports);
  if (!allow.any_source) {
    out.push_back(' ');
    out.append(allow.family);
    out.append(" saddr ");
    out.append(allow.source);
  }
  out.append(" accept\n");
}

}  // namespace

RenderResult<std::string> NftablesRuleset::render_config() const {
  return render_text([&](std::string& out) {
    line(out, "# Rendered by the Qorin agent. Hand edits are overwritten on the next apply.");
    line(out, "# The replace idiom: create-if-absent, delete, redeclare \u2014 nft -f is ADDITIVE");
    line(out, "# without it, and an apply that merely appended left a removed rule live.");
    // On a host without the table the delete below would fail, and nft would refuse the whole
    // file.
    line(out, "table inet qorin {}");
    line(out, "delete table inet qorin");
    line(out);
    line(out, "table inet qorin {");
    line(out, "    chain input {");
    line(out, "        type filter hook input priority 0; policy drop;");
    line(out);
    line(out, "        # Loopback first: the panel's own nginx\u2192app-server hop lives here and");
    line(out, "        # nothing \u2014 not even a ban \u2014 may sever it. Bans hook at priority -5");
    line(out, "        # in table inet qorin_bans and repeat this exemption for the same");
    line(out, "        # reason.");
    line(out, "        iif \"lo\" accept");
    line(out);
    line(out, "        ct state invalid drop");
    // Under the drop policy, replies to connections the host itself opened get in only through
    // this line.
    line(out, "        ct state established,related accept");
    line(out);
    line(out, "        ip protocol icmp accept");
    line(out, "        # 58 is ICMPv6, written as the NUMBER because the name is not one nft");
    line(out, "        # knows: it resolves `ipv6-icmp` through getprotobyname, i.e. through");
    line(out, "        # /etc/protocols, which is a file a minimal host can be missing. Then");
    line(out, "        # the whole ruleset fails to load with \"Could not resolve protocol");
    line(out, "        # name\" and the host is left with no firewall at all \u2014 measured on a");
    line(out, "        # base image without it. `ip protocol icmp` above is a different case");
    line(out, "        # and is left as the name: nft resolves that one itself, verified on");
    line(out, "        # the same host with no /etc/protocols.");
    // IPv6 neighbour discovery runs over ICMPv6, so dropping it would cut the host off from IPv6.
    line(out, "        meta l4proto 58 accept");
    line(out);
    for (const NftablesSshPort& ssh : ssh_ports) {
      const std::string port = std::to_string(ssh.port);
      // The plain line appears only for an empty list: beside source-bound lines it would let
      // everyone in and make them pointless.
      if (ssh.allows.empty()) {
        line(out, "        tcp dport ", port, " accept");
        continue;
      }
      for (const NftablesAllow& allow : ssh.allows) accept_line(out, "tcp", port, allow);
    }
    line(out, "        tcp dport ", std::to_string(panel_port), " accept");
    for (const NftablesAllow& allow : allows) {
      std::string ports = std::to_string(allow.port);
      // Port 8000 with port_end 8010 becomes "8000-8010"; without port_end the text is the single
      // port.
      if (allow.port_end) ports += "-" + std::to_string(*allow.port_end);
      accept_line(out, protocol_keyword(allow.protocol), ports, allow);
    }
    line(out, "    }");
    line(out, "}");
  });
}

RenderResult<std::string> NftablesBansTable::render_config() const {
  return render_text([&](std::string& out) {
    line(out, "# Rendered by the Qorin agent. Runtime ban elements live here so replacing");
    line(out, "# the rules table cannot erase them; this file itself is applied only when");
    line(out, "# the table does not yet exist, or bans WOULD be erased by the idiom below.");
    line(out, "table inet qorin_bans {}");
    line(out, "delete table inet qorin_bans");
    line(out);
    line(out, "table inet qorin_bans {");
    line(out, "    set banned_v4 {");
    line(out, "        type ipv4_addr");
    // Lets a ban carry its own lifetime, after which the kernel drops the element by itself.
    line(out, "        flags timeout");
    line(out, "    }");
    line(out);
    line(out, "    set banned_v6 {");
    line(out, "        type ipv6_addr");
    line(out, "        flags timeout");
    line(out, "    }");
    line(out);
    line(out, "    chain input {");
    line(out, "        type filter hook input priority -5; policy accept;");
    line(out);
    line(out, "        iif \"lo\" accept");
    // No conntrack accept stands before the bans, so a ban also cuts connections that are already
    // open.
    line(out, "        ip saddr @banned_v4 drop");
    line(out, "        ip6 saddr @banned_v6 drop");
    line(out, "    }");
    line(out, "}");
  });
}

}  // namespace qorin::templates::nftables
