/*
 * Turns the failures of the vhost write and of the PHP side into the one error of the site
 * operations, and builds the sentence a client reads from it. Both conversions pick out the kinds
 * that have a matching variant and let the rest fall through to Write.
 */
#include "ops/sites/sites_op_error.hpp"

#include <array>
#include <string_view>

namespace qorin::ops::sites {
namespace {

// Looked up by the variant's index, so the order must follow SitesOpError::Variant, and each entry
// needs its "{}": message() cuts the template there without checking that it was found.
constexpr std::array<std::string_view, 13> kTemplates{
    "site '{}' already exists",
    "site '{}' was not found",
    "nginx validation failed: {}",
    "nginx reload failed: {}",
    "failed to render the site configuration: {}",
    "failed to write the site configuration: {}",
    "could not create the document root as the account: {}",
    "could not create the site log directory: {}",
    "the document root is not inside the account's home: {}",
    "PHP {} is not installed on this host",
    "could not read the site configuration at {}",
    "could not read the site log at {}",
    "nginx's server-name table cannot take this site's names: {}",
};

}  // namespace

SitesOpError SitesOpError::from_safe_write(const safe_write::SafeWriteError& error) {
  if (const auto* v = error.get_if<safe_write::SafeWriteError::Validation>()) {
    return Validation{v->text};
  }
  if (const auto* r = error.get_if<safe_write::SafeWriteError::Reload>()) return Reload{r->text};
  return Write{error.message()};
}

SitesOpError SitesOpError::from_php(const php::PhpOpError& error) {
  if (const auto* n = error.get_if<php::PhpOpError::NotInstalled>()) {
    return PhpNotInstalled{n->version};
  }
  if (const auto* r = error.get_if<php::PhpOpError::Reload>()) return Reload{r->output};
  return Write{error.message()};
}

const std::string& SitesOpError::text() const {
  // Compiles only while each alternative has a std::string named text; the reference points into
  // this error.
  return std::visit([](const auto& v) -> const std::string& { return v.text; }, value_);
}

std::string SitesOpError::message() const {
  // PhpNotInstalled with "8.3" has index 9 and reads "PHP 8.3 is not installed on this host". Only
  // the template is searched, so a "{}" within the text stays as it is.
  std::string_view tmpl = kTemplates[index()];
  std::size_t at = tmpl.find("{}");
  std::string out(tmpl.substr(0, at));
  out += text();
  out += tmpl.substr(at + 2);
  return out;
}

}  // namespace qorin::ops::sites
