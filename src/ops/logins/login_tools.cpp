/*
 * Composes the arguments and input of the account tools and takes apart what they print, without
 * running any of them. A login starts from useradd_arguments with no password, and
 * finish_login_arguments completes one left half made. Its password follows through
 * chpasswd_input, either plain or as the hashed field from locked_password_field.
 * shadow_password_field reads a stored field back. The functions keep no state between calls.
 */
#include "ops/logins/login_tools.hpp"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "core/log.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::logins {

void warn_tool_failed(std::string_view target, std::string_view program, int status,
                      std::string_view standard_error) {
  constexpr std::size_t kCharacters = 512;
  std::string_view text = core::text::trim(standard_error);
  std::size_t pos = 0;
  // Counts characters but advances by their size in bytes, so the cut does not split a multi-byte
  // one: 600 two-byte letters leave `pos` at 1024.
  for (std::size_t count = 0; pos < text.size() && count < kCharacters; ++count) {
    pos += core::text::decode_at(text, pos).size;
  }
  log::warn(target, "a login tool failed",
            {{"program", std::string(program)},
             {"status", std::to_string(status)},
             {"stderr", std::string(text.substr(0, pos))}});
}

std::vector<std::string> useradd_arguments(std::string_view jail_root, std::string_view nologin_shell,
                                           std::string_view group, std::uint32_t uid,
                                           std::uint32_t gid, std::string_view login) {
  // useradd refuses a uid already in use unless --non-unique is given, and this login shares its
  // account's. --groups adds a supplementary group; the primary one is `gid`.
  return {"--home-dir",         std::string(jail_root),
          "--no-create-home",   "--shell",
          std::string(nologin_shell), "--groups",
          std::string(group),   "--non-unique",
          "--uid",              std::to_string(uid),
          "--gid",              std::to_string(gid),
          std::string(login)};
}

std::vector<std::string> finish_login_arguments(std::string_view group, std::string_view login) {
  // Without --append, usermod would take the login out of every supplementary group not listed
  // here. No password hashes to "!", so none opens the login yet.
  return {"--append", "--groups", std::string(group), "--password", "!", std::string(login)};
}

std::vector<std::string> userdel_arguments(std::string_view login) {
  return {"--force", std::string(login)};
}

std::optional<std::string> locked_password_field(std::string_view password) {
  // crypt stops at a NUL byte: such a password would be stored cut short.
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No entropy given: the library reads its own from the kernel.
  if (::crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return std::nullopt;
  // crypt_data is tens of kilobytes: too much for a pool thread's stack. It
  // is zeroed by the value-initialisation, as crypt_rn requires.
  auto data = std::make_unique<crypt_data>();
  // crypt_rn reads up to a NUL terminator, which a string_view does not promise.
  const std::string phrase(password);
  const char* hash = ::crypt_rn(phrase.c_str(), salt, data.get(), sizeof *data);
  // A failure is null or, in some builds, a text starting with "*".
  if (hash == nullptr || hash[0] != '$') return std::nullopt;
  std::string field = "!";
  // `hash` points into `data`, so it has to be copied before the wipe. A plain memset just ahead
  // of the release could be optimised away.
  field.append(hash);
  ::explicit_bzero(data.get(), sizeof *data);
  return field;
}

std::string chpasswd_input(std::string_view login, std::string_view password) {
  std::string input;
  // The 2 is for ":" and the newline: "bob" with "pw" takes 7 bytes.
  input.reserve(login.size() + password.size() + 2);
  input.append(login).append(":").append(password).append("\n");
  return input;
}

std::optional<std::string> shadow_password_field(std::string_view getent_output,
                                                 std::string_view login) {
  // Without a newline, find gives npos and substr keeps the whole text. For login "al_x",
  // "al_x:!:19000" gives "!", while "al_x:" gives an empty field, which is not the same as
  // nothing.
  std::string_view line = getent_output.substr(0, getent_output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto first = line.find(':');
  if (first == std::string_view::npos || line.substr(0, first) != login) return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace qorin::ops::logins
