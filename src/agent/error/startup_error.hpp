// Why `serve` could not start or keep serving; logged as "agent failed".
#pragma once

#include <string>
#include <utility>

namespace qorin::agent::error {

// A kind and the inner failure's text travel together; the kind only chooses the prefix in
// to_string(), whose result agent_main logs before it exits with status 1. For example, host("x")
// reads "this host's tools are too old for the agent: x".
struct StartupError {
  enum class Kind { Socket, Distro, Host, Server };
  Kind kind;
  std::string error;  // the inner failure's text

  static StartupError socket(std::string e) { return {Kind::Socket, std::move(e)}; }
  static StartupError distro(std::string e) { return {Kind::Distro, std::move(e)}; }
  static StartupError host(std::string e) { return {Kind::Host, std::move(e)}; }
  static StartupError server(std::string e) { return {Kind::Server, std::move(e)}; }

  std::string to_string() const {
    switch (kind) {
      case Kind::Socket:
        return "cannot prepare the agent socket: " + error;
      case Kind::Distro:
        return "cannot detect the host distribution: " + error;
      case Kind::Host:
        return "this host's tools are too old for the agent: " + error;
      case Kind::Server:
        return "the agent server failed: " + error;
    }
    // Reached only if kind holds none of the four values; the switch has no default, so compilers
    // can warn when a new kind lacks a case.
    return error;
  }
};

}  // namespace qorin::agent::error
