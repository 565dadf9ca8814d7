/*
 * Translates errors of the write and site layers into the certificate operations' own error and
 * builds the text shown for it. message() picks a template by the variant's index and fills it
 * from text(), so the templates must stand in the order of the Variant list.
 */
#include "ops/ssl/ssl_op_error.hpp"

#include <array>
#include <string_view>

namespace qorin::ops::ssl {
namespace {

constexpr std::array<std::string_view, 14> kTemplates{
    "the private key does not match the certificate",
    "the certificate could not be parsed: {}",
    "the private key could not be parsed",
    "the certificate's expiry could not be read: {}",
    "could not run the certificate tool: {}",
    "site '{}' was not found",
    "no certificate is installed for '{}'",
    "a certificate is already installed for '{}'",
    "failed to write the certificate material: {}",
    "nginx validation failed: {}",
    "nginx reload failed: {}",
    "failed to render the site configuration: {}",
    "failed to write the site configuration: {}",
    "site '{}' already exists",
};
// Compares only the counts: two templates in swapped places would still compile and show the wrong
// message.
static_assert(kTemplates.size() == std::variant_size_v<SslOpError::Variant>);

// Lets text() compile for alternatives without a text member, such as KeyMismatch, which then
// yield an empty string.
template <class T>
concept Carries = requires(const T& v) { v.text; };

}  // namespace

SslOpError SslOpError::from_safe_write(const safe_write::SafeWriteError& error) {
  if (const auto* v = error.get_if<safe_write::SafeWriteError::Validation>()) {
    return Validation{v->text};
  }
  if (const auto* r = error.get_if<safe_write::SafeWriteError::Reload>()) return Reload{r->text};
  return WriteMaterial{error.message()};
}

SslOpError SslOpError::from_sites(const sites::SitesOpError& error) {
  using S = sites::SitesOpError;
  if (error.is<S::NotFound>()) return SiteNotFound{error.text()};
  if (error.is<S::Validation>()) return Validation{error.text()};
  if (error.is<S::Reload>()) return Reload{error.text()};
  if (error.is<S::Render>()) return Render{error.text()};
  if (error.is<S::AlreadyExists>()) return NameTaken{error.text()};
  // The original kind is lost here, so the whole message is kept instead of the bare text.
  return WriteSite{error.message()};
}

std::string SslOpError::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (Carries<std::decay_t<decltype(v)>>) {
          return v.text;
        } else {
          return {};
        }
      },
      value_);
}

std::string SslOpError::message() const {
  // SiteNotFound has index 5, so with the text "example.com" the result is "site 'example.com' was
  // not found". The placeholder is sought in the template alone, so braces inside the carried text
  // stay as they are.
  std::string_view tmpl = kTemplates[index()];
  std::size_t at = tmpl.find("{}");
  if (at == std::string_view::npos) return std::string(tmpl);
  std::string out(tmpl.substr(0, at));
  out += text();
  out += tmpl.substr(at + 2);
  return out;
}

}  // namespace qorin::ops::ssl
