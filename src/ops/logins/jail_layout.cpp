/*
 * Joins strings into the places of a jail, each built from earlier ones, so root, home, unit_name
 * and unit_path must be set in that order.
 */
#include "ops/logins/jail_layout.hpp"

#include "ops/logins/systemd_escape.hpp"

namespace qorin::ops::logins {

JailLayout jail_layout(std::string_view base, const core::validation::AccountName& account,
                       std::string_view unit_directory) {
  JailLayout j;
  j.account = account.str();
  j.root = std::string(base) + "/" + account.str();
  j.home = j.root + "/home";
  j.source = "/home/" + account.str();
  // systemd loads a mount unit only under the name its mount point escapes to.
  j.unit_name = systemd_escape(j.home) + ".mount";
  j.unit_path = std::string(unit_directory) + "/" + j.unit_name;
  return j;
}

}  // namespace qorin::ops::logins
