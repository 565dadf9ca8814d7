// CronService: the nine methods on an account's cron entries. Each checks
// its request (cron_validation), runs one cron operation on the blocking
// pool under the label "cron operation", and answers with the result or the
// failure in the reply; the status stays OK. The service takes no lock
// itself: the changing operations queue on the account's cron lock.
#pragma once

#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/v1/cron.pb.h"
#include "distro/distro.hpp"
#include "ops/cron/cron_host.hpp"

namespace qorin::agent::services {

class CronServiceImpl {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  // `adapter` is the one chosen at start-up and lives as long as the process.
  CronServiceImpl(std::shared_ptr<const ops::cron::CronHost> host,
                  const distro::DistroAdapter& adapter)
      : host_(std::move(host)), adapter_(&adapter) {}

  // Each answers `done` at once when the request is refused, and otherwise
  // on `pool` once the operation has run. Work whose call is over before it
  // starts is not started, and `done` is not called.
  void list_cron_entries(server::CallHandle call, v1::ListCronEntriesRequest request,
                         Done<v1::ListCronEntriesResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;
  void create_cron_entry(server::CallHandle call, v1::CreateCronEntryRequest request,
                         Done<v1::CreateCronEntryResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;
  void update_cron_entry(server::CallHandle call, v1::UpdateCronEntryRequest request,
                         Done<v1::UpdateCronEntryResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;
  void delete_cron_entry(server::CallHandle call, v1::DeleteCronEntryRequest request,
                         Done<v1::DeleteCronEntryResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;
  void set_cron_entry_enabled(server::CallHandle call, v1::SetCronEntryEnabledRequest request,
                              Done<v1::SetCronEntryEnabledResponse> done,
                              server::BlockingPool& pool = server::BlockingPool::global()) const;
  void get_cron_entry_output(server::CallHandle call, v1::GetCronEntryOutputRequest request,
                             Done<v1::GetCronEntryOutputResponse> done,
                             server::BlockingPool& pool = server::BlockingPool::global()) const;
  void get_cron_environment(server::CallHandle call, v1::GetCronEnvironmentRequest request,
                            Done<v1::GetCronEnvironmentResponse> done,
                            server::BlockingPool& pool = server::BlockingPool::global()) const;
  void set_cron_environment(server::CallHandle call, v1::SetCronEnvironmentRequest request,
                            Done<v1::SetCronEnvironmentResponse> done,
                            server::BlockingPool& pool = server::BlockingPool::global()) const;
  void set_account_cron_suspended(server::CallHandle call,
                                  v1::SetAccountCronSuspendedRequest request,
                                  Done<v1::SetAccountCronSuspendedResponse> done,
                                  server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<const ops::cron::CronHost> host_;
  const distro::DistroAdapter* adapter_;
};

// Adds the nine methods to the route table, in route order.
void register_cron_service(server::RouteTable& routes, std::shared_ptr<const CronServiceImpl> impl);

}  // namespace qorin::agent::services
