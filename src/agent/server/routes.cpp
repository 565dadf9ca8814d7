#include "agent/server/routes.hpp"

#include "agent/rpc/catalogue.hpp"

namespace qorin::agent::server {

RouteTable::RouteTable() {
  for (auto name : rpc::service_names()) services_.emplace(name);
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
