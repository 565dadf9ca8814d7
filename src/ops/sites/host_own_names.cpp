/*
 * Judges each hosts line as a whole: a loopback address, or the host name among its names, admits
 * every name on it. Reading the system is kept apart from parsing, which works on the two texts it
 * is handed.
 */
#include "ops/sites/host_own_names.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/text/ascii_case.hpp"
#include "core/text/lines.hpp"
#include "core/validation/ip_address.hpp"

namespace qorin::ops::sites {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  line = line.substr(0, line.find('#'));
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

std::set<std::string> host_own_names(std::string_view host_name, std::string_view etc_hosts) {
  const std::string host = core::text::ascii_lower(host_name);
  std::set<std::string> names;
  if (!host.empty()) names.insert(host);
  for (std::string_view line : core::text::Lines(etc_hosts)) {
    const std::vector<std::string_view> f = fields(line);
    // Also keeps f[0] in range for blank and comment-only lines.
    if (f.size() < 2) continue;
    const auto address = core::validation::IpAddress::parse(f[0]);
    if (!address) continue;
    bool own = address->is_loopback();
    for (std::size_t i = 1; i < f.size() && !own; ++i) {
      own = !host.empty() && core::text::ascii_lower(f[i]) == host;
    }
    if (!own) continue;
    for (std::size_t i = 1; i < f.size(); ++i) names.insert(core::text::ascii_lower(f[i]));
  }
  return names;
}

std::set<std::string> read_host_own_names() {
  char name[HOST_NAME_MAX + 1] = {};
  // The byte held back stays zero, so even a truncated name is terminated.
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::ifstream hosts("/etc/hosts");
  // A file that did not open yields an empty text here.
  const std::string text{std::istreambuf_iterator<char>(hosts), std::istreambuf_iterator<char>()};
  return host_own_names(name, text);
}

}  // namespace qorin::ops::sites
