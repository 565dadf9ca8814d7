// The command line of qorin-agent. There is no configuration file: the
// command line, QORIN_AGENT_LOG and NO_COLOR are the only inputs besides the
// host itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace qorin::agent::config {

inline constexpr std::string_view kDefaultSocket = "/run/qorin/agent.sock";

// A port from the command line, 1 to 65535. The command line has its own
// number rule and error texts; the validated port type is built from it
// where a ruleset is rendered.
using CliPort = std::uint16_t;

struct OptionsError {
  enum class Kind { MissingValue, UnknownArgument, BadUid, BadPort, Repeated };
  Kind kind;
  std::string flag;   // MissingValue, BadPort, Repeated
  std::string value;  // UnknownArgument, BadUid, BadPort

  static OptionsError missing_value(std::string_view flag) {
    return {Kind::MissingValue, std::string(flag), {}};
  }
  static OptionsError unknown_argument(std::string_view value) {
    return {Kind::UnknownArgument, {}, std::string(value)};
  }
  static OptionsError bad_uid(std::string_view value) {
    return {Kind::BadUid, {}, std::string(value)};
  }
  static OptionsError bad_port(std::string_view flag, std::string_view value) {
    return {Kind::BadPort, std::string(flag), std::string(value)};
  }
  static OptionsError repeated(std::string_view flag) {
    return {Kind::Repeated, std::string(flag), {}};
  }

  // The failure's message, as logged in the "invalid command line" event.
  std::string to_string() const;
  bool operator==(const OptionsError&) const = default;
};

struct Invocation {
  struct Serve {
    std::string socket;
    std::uint32_t allow_uid;
    bool operator==(const Serve&) const = default;
  };
  struct Help {
    bool operator==(const Help&) const = default;
  };
  struct RenderFirewallRuleset {
    std::vector<CliPort> ssh_ports;  // command-line order, duplicates kept, never empty
    CliPort panel_port;
    bool operator==(const RenderFirewallRuleset&) const = default;
  };
  struct RenderFirewallBans {
    bool operator==(const RenderFirewallBans&) const = default;
  };

  std::variant<Serve, Help, RenderFirewallRuleset, RenderFirewallBans> form;

  // `args` are the process's arguments without the program name. No side effects.
  static core::Result<Invocation, OptionsError> parse(const std::vector<std::string>& args,
                                                      std::uint32_t own_uid);
};

// The number rule of user ids and ports: an optional leading '+', then one or
// more decimal digits, whose value fits an unsigned 32-bit number.
std::optional<std::uint32_t> parse_cli_number(std::string_view text);

// The usage text, byte for byte as printed by --help.
std::string_view usage_text();

}  // namespace qorin::agent::config
