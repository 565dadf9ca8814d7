// PhpService: the installed PHP versions, and the installation of one with
// its progress streamed to the client. Failures travel inside the replies;
// the status stays OK.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/v1/php.pb.h"
#include "distro/distro.hpp"
#include "ops/php/php_host.hpp"

namespace qorin::agent::services {

// Items an installation's reply stream buffers before its task waits.
inline constexpr std::size_t kInstallStreamCapacity = 8;

class PhpServiceImpl {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  // The reply stream of one installation.
  class InstallStream {
   public:
    virtual ~InstallStream() = default;
    // Waits while the stream holds its capacity of unsent items; false once
    // the call is over (the item is dropped).
    virtual bool write(const v1::InstallPhpVersionResponse& item) = 0;
    // Ends the stream OK.
    virtual void finish() = 0;
  };

  // `host` is shared by every request's work and holds no state; `adapter`
  // is the one chosen at start-up and lives as long as the process.
  PhpServiceImpl(std::shared_ptr<ops::php::PhpHost> host, const distro::DistroAdapter& adapter)
      : host_(std::move(host)), adapter_(&adapter) {}

  // list_php_versions on `pool`; `done` gets the reply there, newest version
  // first, each with the socket directory. Work whose call is over before it
  // starts is not started, and `done` is not called. The request carries
  // nothing to read.
  void list_php_versions(server::CallHandle call, const v1::ListPhpVersionsRequest& request,
                         Done<v1::ListPhpVersionsResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;

  // A version that does not parse is one AgentError item (code 1, the
  // version's error text), at once. Otherwise one task on `pool` runs
  // install_php_version, writing each progress step as a Progress item,
  // then one last item (InstallPhpVersionOk with the version, or the
  // AgentError), and ends the stream. Nothing waits for the task, and once
  // started it runs to its end when the client goes away: items it can no
  // longer deliver are dropped.
  void install_php_version(server::CallHandle call, const v1::InstallPhpVersionRequest& request,
                           std::shared_ptr<InstallStream> stream,
                           server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<ops::php::PhpHost> host_;
  const distro::DistroAdapter* adapter_;
};

// Adds ListPhpVersions and InstallPhpVersion (a server stream of capacity
// kInstallStreamCapacity) to the route table, in route order.
void register_php_service(server::RouteTable& routes, std::shared_ptr<const PhpServiceImpl> impl);

}  // namespace qorin::agent::services
