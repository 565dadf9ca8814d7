/*
 * Produces the complete vsftpd configuration for an FTPS server from a handful of host-dependent
 * values; the remaining options are fixed here. The lines go through render_text into one string,
 * in the order listening, logins, logging, confinement, passive data, limits and TLS. Three things
 * change the set of lines: ipv4_only picks the listening pair, an absent pasv_address drops its
 * line, and an empty TLS option name drops that option. The caller settles those facts beforehand,
 * since nothing here looks at the host.
 */
#include "templates/vsftpd/vsftpd_daemon_config.hpp"

#include <string>

#include "templates/lines.hpp"

namespace qorin::templates::vsftpd {

using detail::line;

// vsftpd accepts no space around the equals sign, so keys here end in a bare "=", unlike the " = "
// of the php-fpm pool file. The views must stay valid until the call returns.
RenderResult<std::string> VsftpdDaemonConfig::render_config() const {
  return render_text([&](std::string& out) {
    line(out, "# Rendered by the Qorin agent. Hand edits are overwritten on the next apply.");
    line(out, "#");
    line(out, "# Explicit FTPS (AUTH TLS, RFC 4217) on the control port, not implicit FTPS on");
    line(out, "# 990: one port to open, and the same port an operator already understands.");
    line(out, "#");
    line(out, "# This file is written WHOLE, every time, through the safe-write protocol. It is");
    line(out, "# never appended to and never merged into, because vsftpd's parser takes the");
    line(out, "# LAST occurrence of a key: an appended line does not sit inert below the");
    line(out, "# rendered one, it replaces it. An appended force_local_logins_ssl=NO would");
    line(out, "# switch off the forced TLS below on a config that still parses and still");
    line(out, "# starts.");
    line(out);
    // Each branch writes both options, one YES and one NO, so neither is left to a built-in
    // default and the two can never both be on.
    if (ipv4_only) {
      line(out, "# IPv4 only. The enable path probed an IPv6 listening bind the way vsftpd would");
      line(out, "# and the kernel refused it (IPv6 is disabled on this host), so the daemon");
      line(out, "# listens on an IPv4 socket instead of the dual-stack default. Chosen by");
      line(out, "# the agent at enable time and reported in the status; never a setting.");
      line(out, "listen=YES");
      line(out, "listen_ipv6=NO");
    } else {
      line(out, "# listen_ipv6 rather than listen, which is what both distributions' own shipped");
      line(out, "# configuration does: an AF_INET6 socket accepts IPv4 clients too on a Linux host");
      line(out, "# with the default net.ipv6.bindv6only=0, so one daemon serves both families of");
      line(out, "# address. The two options are mutually exclusive; setting both is a refusal.");
      line(out, "listen=NO");
      line(out, "listen_ipv6=YES");
    }
    line(out, "listen_port=21");
    line(out);
    line(out, "anonymous_enable=NO");
    // local_enable is what admits system accounts at all; with anonymous logins off, nobody could
    // log in without it. write_enable is needed for uploads, deletions and renames, which vsftpd
    // otherwise refuses.
    line(out, "local_enable=YES");
    line(out, "write_enable=YES");
    // With vsftpd's usual creation mode 0666 an upload ends up 0644, readable by a web server
    // running under another uid. vsftpd's own default of 077 would make it 0600.
    line(out, "local_umask=022");
    line(out, "# Off: it reads a .message file out of the customer's own directory and prints it");
    line(out, "# to every client. Harmless and pointless, and one less file the customer controls");
    line(out, "# that the daemon interprets.");
    line(out, "dirmessage_enable=NO");
    line(out, "# Listings show `ftp` rather than the numeric owner. Every login on one account");
    line(out, "# shares that account's uid, so the ids leak nothing between tenants \u2014 but they do");
    line(out, "# tell a customer the uid the panel assigned them, which is a fact they have no use");
    line(out, "# for and an attacker does.");
    line(out, "hide_ids=YES");
    line(out);
    line(out, "xferlog_enable=YES");
    // NO selects vsftpd's own log format, and it is this format that goes to vsftpd_log_file; the
    // standard xferlog format is written to a different file.
    line(out, "xferlog_std_format=NO");
    line(out, "vsftpd_log_file=", log_file);
    line(out);
    line(out, "# The confinement. chroot_local_user chroots each login into its own passwd home,");
    line(out, "# which the agent set to that account's root-owned jail; the account's real files");
    line(out, "# are the `home` directory bind-mounted inside it. allow_writeable_chroot stays NO");
    line(out, "# \u2014 the jail is root:root 0755 precisely so that this guard never has to be");
    line(out, "# disabled, and a login that could write to its own chroot root is one vsftpd");
    line(out, "# itself refuses to serve.");
    line(out, "chroot_local_user=YES");
    line(out, "allow_writeable_chroot=NO");
    // vsftpd confines processes that need no file access to this directory, so it must exist, be
    // empty and not be writable by the FTP user. /run starts empty at each boot, so the directory
    // has to be created again before the daemon serves anyone.
    line(out, "secure_chroot_dir=/run/qorin-ftps/empty");
    line(out, "nopriv_user=nobody");
    line(out);
    line(out, "# Our own PAM stack, never the distribution's: both families' stock /etc/pam.d/vsftpd");
    line(out, "# includes pam_shells.so, and every login this panel creates has a nologin shell.");
    line(out, "# The stack's first line requires membership of the qorin-ftps group, which is the");
    line(out, "# entire authorization for this daemon.");
    // PAM looks the stack up by this name, so it must match the file name under /etc/pam.d.
    line(out, "pam_service_name=qorin-ftps");
    line(out);
    line(out, "# Passive data. The range is fixed and opened in the firewall as one rule; it is not");
    line(out, "# negotiable at runtime because nftables has to be told about it in advance. The FTP");
    line(out, "# conntrack helper, which would open these dynamically, cannot help here: it reads");
    line(out, "# the PASV reply off the control channel, and this control channel is encrypted.");
    line(out, "pasv_enable=YES");
    // Both ends belong to the range and must agree with the firewall rule. A passive transfer
    // occupies one port, so 40000 to 40099 leaves room for 100 at once. Zero, the member default,
    // tells vsftpd to use any port, which a fixed rule could not cover.
    line(out, "pasv_min_port=", std::to_string(pasv_min_port));
    line(out, "pasv_max_port=", std::to_string(pasv_max_port));
    // The test is for presence, not content, so "no address" must be passed as nullopt and not as
    // an empty view. Without the line vsftpd advertises the address the client connected to.
    if (pasv_address) {
      line(out, "# The address advertised in the PASV reply, for a host behind NAT whose public");
      line(out, "# address is not the one the socket is bound to. Validated as an IPv4 dotted quad");
      line(out, "# before it reaches this file.");
      line(out, "pasv_address=", *pasv_address);
    }
    line(out, "# The data connection's source port does not need to be 20. Not needing a");
    line(out, "# privileged source port means the child never needs the capability to bind one.");
    line(out, "connect_from_port_20=NO");
    line(out);
    // Zero means no limit to vsftpd, and it is the member's default, so a caller that wants a cap
    // has to set one. The per-address cap below counts everyone behind one NAT address together.
    line(out, "max_clients=", std::to_string(max_clients));
    line(out, "max_per_ip=10");
    // Both timeouts are in seconds: the first ends a session that sends no commands, the second a
    // transfer that has stopped making progress.
    line(out, "idle_session_timeout=600");
    line(out, "data_connection_timeout=120");
    line(out);
    line(out, "# TLS, and the owner's decision that it is refused-if-absent. force_local_logins_ssl");
    line(out, "# means the password cannot cross the wire before AUTH TLS; force_local_data_ssl");
    line(out, "# means the file cannot either. A client that will not negotiate is refused at");
    line(out, "# connect time rather than after it has sent a credential.");
    // The two force options below take effect only while ssl_enable is YES, so the three belong
    // together.
    line(out, "ssl_enable=YES");
    line(out, "force_local_logins_ssl=YES");
    line(out, "force_local_data_ssl=YES");
    // These are paths that vsftpd opens itself, not PEM text, so the private key never enters the
    // rendered string.
    line(out, "rsa_cert_file=", certificate_file);
    line(out, "rsa_private_key_file=", private_key_file);
    line(out, "# The floor. TLS 1.0 and 1.1 are refused; 1.2 is on; 1.3 is left at the build's");
    line(out, "# own default, which enables it: both families were observed negotiating TLSv1.3");
    line(out, "# with no 1.3 option in the file, so writing one would restate a default in a");
    line(out, "# third per-family spelling and buy nothing.");
    line(out, "#");
    line(out, "# The three key NAMES are rendered rather than typed, because they are a distro");
    line(out, "# fact: the Debian family's build spells this family of options ssl_tlsv11 /");
    line(out, "# ssl_tlsv12 / ssl_tlsv13 and the RHEL family's spells them ssl_tlsv1_1 /");
    line(out, "# ssl_tlsv1_2 / ssl_tlsv1_3 (measured 2026-09-09). The wrong spelling is an");
    line(out, "# unrecognised variable, and on the Debian family vsftpd then exits 2 printing");
    line(out, "# NOTHING \u2014 a daemon that never starts and never says why. The names come from");
    line(out, "# DistroAdapter::vsftpd_tls_version_keys(); this template never learns which family");
    line(out, "# it is rendering for.");
    // An empty name is an option this host's vsftpd does not know (Debian
    // 12's 3.0.3 knows ssl_tlsv1 only): writing it would make the daemon
    // refuse the whole file, so its line is left out.
    if (!tls12_key.empty()) line(out, tls12_key, "=YES");
    // The three names are tested independently: with tls10_key set to ssl_tlsv1 and the other two
    // empty, "ssl_tlsv1=NO" is the only line of the three.
    if (!tls11_key.empty()) line(out, tls11_key, "=NO");
    if (!tls10_key.empty()) line(out, tls10_key, "=NO");
    line(out, "ssl_sslv2=NO");
    line(out, "ssl_sslv3=NO");
    line(out, "# vsftpd's own default here is DES-CBC3-SHA, a single 3DES suite that no modern");
    line(out, "# client offers and no reviewer would accept. Set explicitly, always.");
    // HIGH is an OpenSSL cipher string and governs TLS 1.2 and below; OpenSSL configures the TLS
    // 1.3 suites separately.
    line(out, "ssl_ciphers=HIGH");
    line(out, "# vsftpd defaults this to YES, which requires the data connection to resume the");
    line(out, "# control connection's TLS session. TLS 1.3 ticket-based resumption and most");
    line(out, "# graphical clients do not do that, and the failure it produces is the worst kind:");
    line(out, "# the login succeeds and the directory listing hangs.");
    line(out, "require_ssl_reuse=NO");
  });
}

}  // namespace qorin::templates::vsftpd
