// Calls one method of a service implementation the way its route does, on a
// blocking pool of the test's own, and waits for the reply.
//
// The services here run over fake hosts whose accounts the machine's password
// database does not know: for these tests every valid name passes the
// bridge's hosting-account check (the real check is run by the end-to-end
// tests, over the daemon's socket).
#pragma once

#include <future>
#include <utility>

#include "agent/server/blocking_pool.hpp"
#include "agent/services/wire/answer.hpp"

namespace qorin::agent::services::testing {

inline core::Result<core::privs::AccountIds, core::privs::PrivError> any_name_hosts(
    const core::validation::AccountName&) {
  return core::privs::AccountIds{1000, 1000};
}
inline const ScopedHostingCheck kFakeHostAccounts{&any_name_hosts};

template <class Impl, class ReqArg, class Resp, class Req>
Resp call_method(const Impl& impl,
                 void (Impl::*method)(server::CallHandle, ReqArg, Done<Resp>,
                                      server::BlockingPool&) const,
                 Req&& request) {
  server::BlockingPool pool(2);
  std::promise<Resp> reply;
  (impl.*method)(
      nullptr, std::forward<Req>(request), [&](Resp r) { reply.set_value(std::move(r)); }, pool);
  Resp out = reply.get_future().get();
  pool.shutdown_and_wait();
  return out;
}

}  // namespace qorin::agent::services::testing
