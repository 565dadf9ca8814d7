#include "ops/sites/site_names.hpp"

#include <set>
#include <sstream>
#include <string_view>

#include "core/log.hpp"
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

SitesResult<void> check_names_free(SiteHost& host, const std::vector<std::string>& names,
                                   const std::filesystem::path& own_vhost) {
  std::set<std::string> wanted;
  for (const auto& name : names) {
    if (!wanted.insert(name).second) return core::Err{SitesOpError(SitesOpError::AlreadyExists{name})};
  }
  auto listed = host.list_config_paths();
  if (!listed) return core::Err{std::move(listed).error()};
  for (const auto& path : *listed) {
    if (path.filename() == own_vhost.filename()) continue;
    auto text = host.read_config(path.string());
    if (!text) {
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
    for (const auto& value : server_name_values(**text)) {
      std::istringstream words(value);
      for (std::string word; words >> word;) {
        // nginx compares names without regard to case.
        for (char& c : word) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (wanted.contains(word)) {
          return core::Err{SitesOpError(SitesOpError::AlreadyExists{word})};
        }
      }
    }
  }
  return core::Unit{};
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
                                    const std::string& path, const std::string& text,
                                    const std::vector<std::string>& names) {
  auto written =
      host.write_config(path, text, nginx_validate_names(adapter, names), nginx_reload(adapter));
  if (!written) return core::Err{name_conflict_or(std::move(written).error(), names)};
  return core::Unit{};
}

}  // namespace qorin::ops::sites
