#include "agent/server/routes.hpp"

#include "agent/rpc/catalogue.hpp"

namespace qorin::agent::server {

namespace {
// The catalogue's service names, spelled out: asking the catalogue itself
// builds the descriptors of every message of the protocol, which an idle
// daemon does not need. A test holds this list equal to the catalogue's.
constexpr std::string_view kServiceNames[] = {
    "qorin.agent.v1.SystemService",   "qorin.agent.v1.AccountsService",
    "qorin.agent.v1.SitesService",    "qorin.agent.v1.SslService",
    "qorin.agent.v1.PhpService",      "qorin.agent.v1.FilesService",
    "qorin.agent.v1.DbService",       "qorin.agent.v1.SftpService",
    "qorin.agent.v1.FtpsService",     "qorin.agent.v1.CronService",
    "qorin.agent.v1.FirewallService", "qorin.agent.v1.MonitorService",
    "qorin.agent.v1.BackupService",
};
}  // namespace

std::vector<std::string> RouteTable::known_services() {
  return {std::begin(kServiceNames), std::end(kServiceNames)};
}

RouteTable::RouteTable() {
  for (auto name : kServiceNames) services_.emplace(name);
}

RouteTable::RouteTable(std::set<std::string, std::less<>> services)
    : services_(std::move(services)) {}

void RouteTable::add(std::string path, Route route) {
  routes_.insert_or_assign(std::move(path), std::move(route));
}

std::string_view RouteTable::route_path(std::string_view uri) { return rpc::route_path(uri); }

std::optional<std::string_view> RouteTable::service_of(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto slash = path.find('/', 1);
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(1, slash - 1);
}

bool RouteTable::names_service(std::string_view path) const {
  auto service = service_of(path);
  return service && services_.find(*service) != services_.end();
}

const Route* RouteTable::find(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

}  // namespace qorin::agent::server
