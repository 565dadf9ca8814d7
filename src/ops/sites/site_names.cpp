#include "ops/sites/site_names.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text/ascii_case.hpp"
#include "ops/sites/server_name_hash.hpp"
#include "ops/sites/site_commands.hpp"

namespace qorin::ops::sites {
namespace {

constexpr std::string_view kServerName = "    server_name ";
constexpr std::string_view kTarget = "qorin_ops::sites::site_names";

std::string conflict_warning(const std::string& name) {
  return "conflicting server name \"" + name + "\"";
}

}  // namespace

std::vector<std::string> site_names(const CreateSiteInput& input) {
  std::vector<std::string> names{input.domain.str()};
  for (const auto& alias : input.aliases) names.push_back(alias.str());
  return names;
}

std::vector<std::string> server_name_values(const std::string& text) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kServerName.size() && line.substr(0, kServerName.size()) == kServerName &&
        line.back() == ';') {
      line.remove_prefix(kServerName.size());
      line.remove_suffix(1);
      found.emplace_back(line);
    }
    start = end + 1;
  }
  return found;
}

namespace {

// The account whose site-log directory the vhost's access log lies in;
// empty when the text names none (a vhost not written by the agent).
std::string_view vhost_account(std::string_view text) {
  const std::string prefix =
      "    access_log " + std::string(core::agent_paths::AgentPaths::kSiteLogRoot) + "/";
  const std::size_t at = text.find(prefix);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = text.substr(at + prefix.size());
  const std::size_t slash = rest.find('/');
  const std::size_t line_end = rest.find('\n');
  if (slash == std::string_view::npos || slash > line_end) return {};
  return rest.substr(0, slash);
}

// The names of one hash key that other sites serve.
struct KeyUse {
  std::size_t bytes = 0;
  std::string own_name;  // one the requesting account serves, if any
};

SitesOpError name_table(std::string text) { return SitesOpError::NameTable{std::move(text)}; }

// The hash-key bounds of server_name_hash.hpp for the request's `names`.
SitesResult<void> check_hash_keys(const std::vector<std::string>& names,
                                  const std::map<std::uint64_t, KeyUse>& others,
                                  std::size_t account_names, std::size_t host_names) {
  if (host_names + names.size() > kMaxHostServerNames) {
    return core::Err{name_table("the host's sites can serve at most " +
                                std::to_string(kMaxHostServerNames) +
                                " names together; the other sites serve " +
                                std::to_string(host_names) + " and this one would serve " +
                                std::to_string(names.size()))};
  }
  if (account_names + names.size() > kMaxAccountServerNames) {
    return core::Err{name_table("an account's sites can serve at most " +
                                std::to_string(kMaxAccountServerNames) +
                                " names together; this account's other sites serve " +
                                std::to_string(account_names) + " and this one would serve " +
                                std::to_string(names.size()))};
  }
  std::map<std::uint64_t, const std::string*> mine;
  for (const auto& name : names) {
    const std::uint64_t key = server_name_hash_key(name);
    const auto [seen, added] = mine.emplace(key, &name);
    const auto other = others.find(key);
    const std::string* twin = !added ? seen->second
                              : other != others.end() && !other->second.own_name.empty()
                                  ? &other->second.own_name
                                  : nullptr;
    if (twin != nullptr) {
      return core::Err{name_table("`" + name + "` has the same key in nginx's server-name hash "
                                  "as `" + *twin + "`, which this account serves too; an "
                                  "account can serve one name of each key")};
    }
    const std::size_t used = other == others.end() ? 0 : other->second.bytes;
    if (used + server_name_bucket_bytes(name) > kServerNameBucketRoom) {
      return core::Err{name_table("`" + name + "` has the same key in nginx's server-name hash as "
                                  "names other sites serve, and nginx keeps the names of one key "
                                  "in one bucket, which they fill")};
    }
  }
  return core::Unit{};
}

}  // namespace

SitesResult<void> check_names_free(SiteHost& host, const core::validation::AccountName& account,
                                   const std::vector<std::string>& names,
                                   const std::filesystem::path& own_vhost) {
  std::set<std::string> wanted;
  for (const auto& name : names) {
    if (!wanted.insert(name).second) return core::Err{SitesOpError(SitesOpError::AlreadyExists{name})};
  }
  auto listed = host.list_config_paths();
  if (!listed) return core::Err{std::move(listed).error()};
  std::map<std::uint64_t, KeyUse> others;
  std::size_t account_names = 0;
  std::size_t host_names = 0;
  for (const std::string_view name : kNginxOwnServerNames) {
    others[server_name_hash_key(name)].bytes += server_name_bucket_bytes(name);
  }
  // The names the site serves already: listing them again (a suspension,
  // a re-enable of a site that predates the bounds) is never refused.
  std::set<std::string> kept;
  for (const auto& path : *listed) {
    const bool own = path.filename() == own_vhost.filename();
    auto text = host.read_config(path.string());
    if (!text) {
      if (own) continue;
      // One file the agent cannot read (made too large or unreadable by
      // hand) must not stop every other site's changes on the host. A name
      // it lists is still never given out twice: nginx's own warning about
      // a name served twice refuses the write (nginx_validate_names).
      log::warn(kTarget,
                "a vhost could not be read while proving names free; its names are left to "
                "nginx's own check",
                {{"vhost", path.string()}, {"reason", text.error().message()}});
      continue;
    }
    if (!text->has_value()) continue;  // removed since the listing
    // A TLS site lists its names twice (one server block per port); nginx
    // keeps each name once in its hash.
    std::set<std::string> listed_names;
    for (const auto& value : server_name_values(**text)) {
      std::istringstream words(value);
      for (std::string word; words >> word;) {
        // nginx compares names without regard to case.
        word = core::text::ascii_lower(word);
        if (!own && wanted.contains(word)) {
          return core::Err{SitesOpError(SitesOpError::AlreadyExists{word})};
        }
        listed_names.insert(std::move(word));
      }
    }
    if (own) {
      kept = std::move(listed_names);
      continue;
    }
    const bool owned = vhost_account(**text) == account.as_str();
    for (const auto& name : listed_names) {
      KeyUse& use = others[server_name_hash_key(name)];
      use.bytes += server_name_bucket_bytes(name);
      if (owned && use.own_name.empty()) use.own_name = name;
    }
    if (owned) account_names += listed_names.size();
    host_names += listed_names.size();
  }
  const bool adds = std::any_of(names.begin(), names.end(),
                                [&](const std::string& name) { return !kept.contains(name); });
  if (!adds) return core::Unit{};
  return check_hash_keys(names, others, account_names, host_names);
}

safe_write::Command nginx_validate_names(const distro::adapter::DistroAdapter& adapter,
                                         const std::vector<std::string>& names) {
  safe_write::Command validate = nginx_validate(adapter);
  for (const auto& name : names) validate.refusing_warnings.push_back(conflict_warning(name));
  return validate;
}

SitesOpError name_conflict_or(SitesOpError error, const std::vector<std::string>& names) {
  if (!error.is<SitesOpError::Validation>()) return error;
  for (const auto& name : names) {
    if (error.text().find(conflict_warning(name)) != std::string::npos) {
      return SitesOpError::AlreadyExists{name};
    }
  }
  return error;
}

SitesResult<void> write_named_vhost(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                    const core::validation::AccountName& account,
                                    const std::string& path, const std::string& text,
                                    const std::vector<std::string>& names) {
  // Taken after the domain locks and before CONFIG_WRITES; held only over
  // the check and the write, which wait for nothing a tenant controls
  // beyond the time limits of nginx -t and the reload.
  static std::mutex name_writes;
  std::lock_guard lock(name_writes);
  auto free = check_names_free(host, account, names, path);
  if (!free) return free;
  auto written =
      host.write_config(path, text, nginx_validate_names(adapter, names), nginx_reload(adapter));
  if (!written) return core::Err{name_conflict_or(std::move(written).error(), names)};
  return core::Unit{};
}

}  // namespace qorin::ops::sites
