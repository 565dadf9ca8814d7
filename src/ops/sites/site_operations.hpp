// The host operations on websites. Each runs on the blocking pool for one
// request, works only through the host interfaces, and returns its result
// or a SitesOpError. Every vhost change goes through the transactional
// write with `nginx -t` and the reload, so a refused vhost never stays.
//
// Every operation on an existing site (enable, disable, delete, switching
// the PHP version) first reads the vhost: one that does not exist, or that
// does not carry the requesting account's ownership marker, is NotFound and
// nothing is changed. A request naming another account's domain therefore
// cannot rewrite or remove that account's site.
//
// Each of them holds the domain's lock (domain_lock.hpp) from that first
// read to its last write, so an operation answered OK is never undone by
// one that started earlier: a suspension answered while a PHP switch was
// writing its pool is not overwritten by the switch's vhost.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/php/model/php_override.hpp"
#include "ops/php/php_host.hpp"
#include "ops/sites/model/create_site_input.hpp"
#include "ops/sites/site_host.hpp"
#include "ops/sites/site_maintenance_host.hpp"

namespace qorin::ops::sites {

using distro::adapter::DistroAdapter;

struct PhpVersionChange {
  core::validation::PhpVersion version;
  std::vector<php::PhpOverride> overrides;
  std::uint32_t max_children = 0;
  bool remove_previous_pool = false;
};

// What a creation runs once the site's names are proved free and before
// anything of the site is made, under the names' locks; its error is the
// creation's. The certificate area clears there what an earlier site of
// the same name left behind.
using BeforeCreate = std::function<SitesResult<void>()>;

// Under the locks of every name of the site, from the existence read to the
// vhost write: AlreadyExists when the vhost exists, or when a name (domain
// or alias) is listed twice in the input or by any other vhost's
// server_name, or when `nginx -t` warns that another server lists it
// (nothing of the site stays); `before` when given; the document root made
// as the account; resolved paths; the pool (PHP only); the vhost.
SitesResult<CreatedSite> create_site(SiteHost& host, php::PhpHost& php_host,
                                     const DistroAdapter& adapter, const CreateSiteInput& input,
                                     std::uint32_t max_children,
                                     const std::vector<php::PhpOverride>& overrides,
                                     const BeforeCreate& before = {});

// Renders the normal vhost; an unchanged file is neither written nor reloaded.
SitesResult<void> enable_site(SiteHost& host, const DistroAdapter& adapter,
                              const CreateSiteInput& input);

// Renders the suspended vhost; an unchanged file is neither written nor
// reloaded. A document root that is gone or leads out of the home does not
// keep a site up: the unresolved paths are used instead.
SitesResult<void> disable_site(SiteHost& host, const DistroAdapter& adapter,
                               const CreateSiteInput& input);

// Removes the vhost (nginx validates the rest and reloads, a refusal puts
// it back), then the retired version's pool when one is given. The
// document root, logs and certificate stay.
SitesResult<void> delete_site(SiteHost& host, php::PhpHost& php_host, const DistroAdapter& adapter,
                              const SiteIdentity& identity,
                              const std::optional<core::validation::PhpVersion>& retired);

SitesResult<void> update_site_php_version(SiteHost& host, php::PhpHost& php_host,
                                          const DistroAdapter& adapter,
                                          const CreateSiteInput& input,
                                          const PhpVersionChange& change);

SitesResult<void> write_site_pool(php::PhpHost& php_host, const DistroAdapter& adapter,
                                  const CreateSiteInput& input,
                                  const core::validation::PhpVersion& version,
                                  std::uint32_t max_children,
                                  const std::vector<php::PhpOverride>& overrides);

// Written even when the file already holds the text.
SitesResult<void> write_vhost(SiteHost& host, const DistroAdapter& adapter,
                              const std::string& path, const std::string& text);

// A missing pool is a success.
SitesResult<void> remove_site_pool(php::PhpHost& php_host, const DistroAdapter& adapter,
                                   const core::validation::AccountName& account,
                                   const core::validation::PhpVersion& version);

// nginx -t, then the reload; nothing is written.
SitesResult<void> reload_web_server(SiteMaintenanceHost& host, const DistroAdapter& adapter);

}  // namespace qorin::ops::sites
