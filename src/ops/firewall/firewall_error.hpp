// The one error type of the firewall area.
#pragma once

#include <string>

namespace qorin::ops::firewall {

class FirewallError {
 public:
  enum class Kind {
    AlreadyExists,
    NotFound,
    InvalidRange,
    ForeignRuleset,
    PortsDisagree,
    RuleRefusedByNft,  // carries nft's standard error
    NftFailed,         // carries the failed command's standard error
    UnreadableNftOutput,
    RulesetUnreadable,
    RenderFailed,
    StagingFailed,
  };

  // Every variant without a field.
  FirewallError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a plain variant
  static FirewallError rule_refused_by_nft(std::string stderr_text) {
    return FirewallError(Kind::RuleRefusedByNft, std::move(stderr_text));
  }
  static FirewallError nft_failed(std::string stderr_text) {
    return FirewallError(Kind::NftFailed, std::move(stderr_text));
  }

  Kind kind() const { return kind_; }
  // The field of RuleRefusedByNft and NftFailed; empty for the others.
  const std::string& stderr_text() const { return stderr_; }

  // The display text the client reads.
  std::string message() const;
  // The variant's name, with its field for the two that carry one.
  std::string debug() const;

  bool operator==(const FirewallError&) const = default;

 private:
  FirewallError(Kind kind, std::string stderr_text) : kind_(kind), stderr_(std::move(stderr_text)) {}
  Kind kind_;
  std::string stderr_;
};

}  // namespace qorin::ops::firewall
