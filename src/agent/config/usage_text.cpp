/*
 * Holds the command-line help as one literal and hands out a view of it. On the help form
 * agent_main writes this view to standard output and returns 0, before the host lock is taken or
 * any start-up step runs. The text is plain characters with no link to the parser, so a changed
 * option or default has to be edited here as well.
 */
#include "agent/config/invocation.hpp"

namespace qorin::agent::config {

namespace {
// Printed as stored, with nothing added; it ends with one newline.
constexpr std::string_view kUsage = R"USAGE(qorin-agent — the Qorin root daemon

Usage: qorin-agent [--socket <path>] [--allow-uid <uid>]
       qorin-agent render-firewall-ruleset --ssh-port <port> [--ssh-port <port>]…
                                          --panel-port <port>
       qorin-agent render-firewall-bans

  --socket <path>     Unix socket to bind (default: /run/qorin/agent.sock)
  --allow-uid <uid>   The single uid permitted to use the agent
                      (default: the uid this process runs as)
  -h, --help          Print this text and exit

Render subcommands print one file to standard output and exit. They start
no daemon and write nothing: the installer redirects them into the files it
seeds, so the seed comes from the same templates the agent later applies.

  render-firewall-ruleset   The starting policy: loopback, connection state,
                            ICMP, the two ports below, and the web ports.
    --ssh-port <port>       A port this host's sshd listens on. Required, and
                            REPEATABLE — sshd listens on every Port directive
                            and every ListenAddress host:port, so pass them
                            all. Never defaulted: a wrong guess renders a drop
                            policy that locks the operator out.
    --panel-port <port>     The public port the panel is reachable on.
                            Required, for the same reason.
  render-firewall-bans      The table runtime bans are added to.
)USAGE";
}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run and the
// caller has nothing to free.
std::string_view usage_text() { return kUsage; }

}  // namespace qorin::agent::config
