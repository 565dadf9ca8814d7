/*
 * Searches nginx's text for paths below the vhost directory and the certificate root and takes the
 * domain from what follows each prefix. Both searches append to one list, so a domain found in
 * both keeps its earlier, vhost place.
 */
#include "ops/ssl/sites_named_by_nginx.hpp"

#include <algorithm>

#include "ops/sites/model/site_paths.hpp"
#include "ops/ssl/process_ssl_host.hpp"

namespace qorin::ops::ssl {
namespace {

bool domain_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// Every name that follows `prefix` and ends right before `end`.
void collect(std::string_view text, std::string_view prefix, std::string_view end,
             std::vector<std::string>& found) {
  for (std::size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    const std::size_t start = at + prefix.size();
    std::size_t stop = start;
    while (stop < text.size() && domain_character(text[stop])) ++stop;
    std::string_view name = text.substr(start, stop - start);
    // In "example.com.conf:12" the run of characters stops at the colon, and cutting ".conf"
    // leaves "example.com". Without an ending to cut, a slash must follow, as in
    // "example.com/privkey.pem", which shows the name is a directory.
    if (!end.empty()) {
      // The vhost's name runs on to ".conf": what precedes it is the domain.
      if (name.size() <= end.size() || name.substr(name.size() - end.size()) != end) continue;
      name.remove_suffix(end.size());
    } else if (stop >= text.size() || text[stop] != '/') {
      continue;
    }
    // A leading dot means a hidden entry or "..", not a domain.
    if (name.empty() || name.front() == '.') continue;
    if (std::find(found.begin(), found.end(), name) == found.end()) found.emplace_back(name);
  }
}

}  // namespace

std::vector<std::string> sites_named_by_nginx(std::string_view nginx_output) {
  std::vector<std::string> found;
  collect(nginx_output, std::string(sites::kVhostDirectory) + "/", ".conf", found);
  collect(nginx_output, std::string(kCertificateRoot) + "/", "", found);
  return found;
}

}  // namespace qorin::ops::ssl
