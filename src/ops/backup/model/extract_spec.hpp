// One extraction: which part of which archive goes into which directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/validation/name.hpp"

namespace qorin::ops::backup {

// Which part of an archive to extract, and as whom.
class ExtractMembers {
 public:
  enum class Kind : std::uint8_t {
    Manifest = 0,   // "manifest.json", as root
    Databases = 1,  // "databases", as root
    Home = 2,       // "home" with its first component stripped, for the account
  };

  static ExtractMembers manifest() { return ExtractMembers(Kind::Manifest, std::nullopt); }
  static ExtractMembers databases() { return ExtractMembers(Kind::Databases, std::nullopt); }
  static ExtractMembers home(core::validation::AccountName account) {
    return ExtractMembers(Kind::Home, std::move(account));
  }

  Kind kind() const { return kind_; }
  // The account the home is unpacked for (Home only).
  const std::optional<core::validation::AccountName>& account() const { return account_; }
  // The archive member named on tar's command line.
  const char* member() const;

  bool operator==(const ExtractMembers&) const = default;

 private:
  ExtractMembers(Kind kind, std::optional<core::validation::AccountName> account)
      : kind_(kind), account_(std::move(account)) {}
  Kind kind_;
  std::optional<core::validation::AccountName> account_;
};

struct ExtractSpec {
  std::filesystem::path archive;
  std::filesystem::path destination;
  ExtractMembers members;

  // tar's arguments: ten for the manifest and the databases, eleven for the
  // home ("--strip-components=1" between "-" and "-C"). The archive is read
  // from standard input.
  static std::vector<std::string> arguments(const ExtractSpec& spec, const std::string& gzip);

  bool operator==(const ExtractSpec&) const = default;
};

}  // namespace qorin::ops::backup
