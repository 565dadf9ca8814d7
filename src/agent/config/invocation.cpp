/*
 * Turns the agent's arguments into one of four invocations or into an error that can word its own
 * message. Invocation::parse looks for help first, then for a subcommand in first position, and
 * otherwise reads the arguments as options for serving. The option loops consume a flag together
 * with its value and stop at the first error, so the order of the checks decides which error is
 * reported. Nothing here touches the host; the caller supplies its own uid.
 */
#include "agent/config/invocation.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/text/decimal.hpp"

namespace qorin::agent::config {

using core::Err;
using core::Result;

// Each kind reads only the fields its factory function fills in; the others are empty.
std::string OptionsError::to_string() const {
  switch (kind) {
    case Kind::MissingValue:
      return fmt::format("{} requires a value", flag);
    case Kind::UnknownArgument:
      return fmt::format("unknown argument '{}'", value);
    case Kind::BadUid:
      return fmt::format("--allow-uid expects a number, got '{}'", value);
    case Kind::BadPort:
      return fmt::format("{} expects a port between 1 and 65535, got '{}'", flag, value);
    case Kind::Repeated:
      return fmt::format("{} was given more than once, and names only one value", flag);
  }
  // Reached only if kind holds no listed enumerator. With no default case, compilers can warn when
  // a new kind lacks a message.
  return {};
}

std::optional<std::uint32_t> parse_cli_number(std::string_view text) {
  return core::text::parse_u32(text);
}

namespace {

std::optional<CliPort> parse_port(std::string_view text) {
  auto n = parse_cli_number(text);
  // The range is checked before narrowing: 65536 fits 32 bits but would become port 0 as a
  // CliPort.
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<CliPort>(*n);
}

Result<Invocation, OptionsError> parse_ruleset(const std::vector<std::string>& args) {
  std::vector<CliPort> ssh_ports;
  std::optional<CliPort> panel_port;
  // Starts at 1 because args[0] is the subcommand itself.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg != "--ssh-port" && arg != "--panel-port") {
      return Err{OptionsError::unknown_argument(arg)};
    }
    if (i + 1 >= args.size()) return Err{OptionsError::missing_value(arg)};
    // The next argument is taken as the value whatever it looks like, so `--ssh-port --panel-port`
    // is a bad port, not a missing value.
    const std::string& value = args[++i];
    auto port = parse_port(value);
    if (!port) return Err{OptionsError::bad_port(arg, value)};
    if (arg == "--ssh-port") {
      ssh_ports.push_back(*port);
    } else {
      // The value has been parsed by now, so a second --panel-port with a malformed number reports
      // the bad port, not the repetition.
      if (panel_port) return Err{OptionsError::repeated("--panel-port")};
      panel_port = *port;
    }
  }
  // Both flags are required; when both are absent, --ssh-port is the one reported.
  if (ssh_ports.empty()) return Err{OptionsError::missing_value("--ssh-port")};
  if (!panel_port) return Err{OptionsError::missing_value("--panel-port")};
  return Invocation{Invocation::RenderFirewallRuleset{std::move(ssh_ports), *panel_port}};
}

// With no arguments this yields the default socket and the caller's uid. --allow-uid replaces that
// uid rather than adding to it, and when either flag is repeated the last one wins.
Result<Invocation, OptionsError> parse_serve(const std::vector<std::string>& args,
                                             std::uint32_t own_uid) {
  Invocation::Serve serve{std::string(kDefaultSocket), own_uid};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--socket") {
      if (i + 1 >= args.size()) return Err{OptionsError::missing_value("--socket")};
      serve.socket = args[++i];
    } else if (arg == "--allow-uid") {
      if (i + 1 >= args.size()) return Err{OptionsError::missing_value("--allow-uid")};
      const std::string& value = args[++i];
      auto uid = parse_cli_number(value);
      if (!uid) return Err{OptionsError::bad_uid(value)};
      serve.allow_uid = *uid;
    } else {
      return Err{OptionsError::unknown_argument(arg)};
    }
  }
  return Invocation{std::move(serve)};
}

}  // namespace

Result<Invocation, OptionsError> Invocation::parse(const std::vector<std::string>& args,
                                                   std::uint32_t own_uid) {
  // Help wins wherever it stands, even in the place of a value or beside invalid arguments:
  // `--socket -h` asks for help.
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") return Invocation{Help{}};
  }
  if (!args.empty() && args.front() == "render-firewall-ruleset") return parse_ruleset(args);
  if (!args.empty() && args.front() == "render-firewall-bans") {
    // This form takes no options, so the first extra argument is reported as unknown.
    if (args.size() == 1) return Invocation{RenderFirewallBans{}};
    return Err{OptionsError::unknown_argument(args[1])};
  }
  return parse_serve(args, own_uid);
}

}  // namespace qorin::agent::config
