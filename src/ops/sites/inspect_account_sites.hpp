// Which of an account's sites are suspended. There is no site database: the
// vhost files are the record, so every one is read, those carrying the
// account's ownership marker are kept, and each is suspended when it carries
// the suspended template's marker line. Changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/validation/name.hpp"
#include "ops/sites/model/create_site_input.hpp"
#include "ops/sites/site_host.hpp"

namespace qorin::ops::sites {

struct SiteInspection {
  // One per vhost file of the account, in directory listing order.
  std::vector<SiteSuspensionFact> sites;
  // False when the vhost directory could not be listed (sites is empty).
  bool listed = false;
  bool operator==(const SiteInspection&) const = default;
};

// A vhost file that cannot be read (made too large by hand, not a file) is
// passed over with a warning: whose it is cannot be told, and one such file
// must not stop every account's inspection.
// Whether a site is suspended depends on its file alone, not on where its
// document root leads now.
SitesResult<SiteInspection> inspect_account_sites(SiteHost& host,
                                                  const core::validation::AccountName& account);

// The value of the first line "    server_name <names>;" of `text`.
std::optional<std::string> server_names(const std::string& text);

// The file name without its last extension; the whole path's text when it
// has no file name.
std::string file_stem(const std::filesystem::path& path);

}  // namespace qorin::ops::sites
