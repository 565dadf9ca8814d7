/*
 * Turns an extraction request into tar's argument list for a gzip archive fed on standard input;
 * the member kind settles both the name asked for and whether a leading path component is cut.
 */
#include "ops/backup/model/extract_spec.hpp"

#include "core/text/utf8.hpp"

namespace qorin::ops::backup {

const char* ExtractMembers::member() const {
  switch (kind_) {
    case Kind::Manifest:
      return "manifest.json";
    case Kind::Databases:
      return "databases";
    case Kind::Home:
      return "home";
  }
  return "manifest.json";
}

std::vector<std::string> ExtractSpec::arguments(const ExtractSpec& spec, const std::string& gzip) {
  std::vector<std::string> args{"--extract",      "--use-compress-program=" + gzip,
                                "--numeric-owner", "--no-same-owner",
                                "--no-same-permissions", "--file",
                                "-"};
  // "home/site/a.txt" thus lands as "site/a.txt" under the destination, while "databases/x" keeps
  // its directory.
  if (spec.members.kind() == ExtractMembers::Kind::Home) args.emplace_back("--strip-components=1");
  args.emplace_back("-C");
  args.push_back(core::text::utf8_lossy(spec.destination.native()));
  args.emplace_back(spec.members.member());
  return args;
}

}  // namespace qorin::ops::backup
