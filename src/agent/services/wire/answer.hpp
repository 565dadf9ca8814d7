// The steps every service method shares around its one piece of host work:
// refusing a request that did not pass its checks, running the work through
// run_blocking and answering the reply's envelope, and routing a method of
// the service's implementation.
//
//   auto account = validated_account(request.username());
//   if (!account) return refuse(std::move(account).error(), done);
//   answer<v1::FooResponse>(std::move(call), ForAccount{*account}, labels::kAccount,
//       &to_agent_error, [host = host_, a = std::move(*account)] { return foo(*host, a); },
//       foo_ok, std::move(done), pool);
//
// Work done for one account names it (ForAccount): the bridge keeps the
// account within its share of the pool's threads and, unless the method says
// otherwise, refuses a name that is not a hosting account before the work.
//
// `convert` makes the envelope's ok arm: convert(value) for work that gives a
// value, convert() for work without one (or when convert takes nothing, as
// empty_ok<Ok> does). The error arm carries the mapped AgentError or the
// bridge's join failure.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/server/blocking_pool.hpp"
#include "agent/services/wire/handlers.hpp"
#include "agent/services/wire/run_blocking.hpp"

namespace qorin::agent::services {

// How a method hands its reply back (to the route, or to a test).
template <class Resp>
using Done = std::function<void(Resp)>;

// Answers a request that did not pass its checks: the reply's error arm
// carries `error`, and nothing runs for it.
template <class Resp>
void refuse(v1::AgentError error, const Done<Resp>& done) {
  Resp reply;
  *reply.mutable_error() = std::move(error);
  done(std::move(reply));
}

// The ok arm of an operation that answers nothing but success.
template <class Ok>
Ok empty_ok() {
  return Ok();
}

namespace detail {
// The `done` of run_blocking that fills the reply's envelope.
template <class Resp, class Convert>
auto envelope(Convert convert, Done<Resp> done) {
  return [convert = std::move(convert), done = std::move(done)](auto outcome) {
    using T = typename decltype(outcome)::value_type;
    Resp reply;
    if (!outcome) {
      *reply.mutable_error() = std::move(outcome).error();
    } else if constexpr (std::is_void_v<T> || std::is_invocable_v<const Convert&>) {
      *reply.mutable_ok() = convert();
    } else {
      *reply.mutable_ok() = convert(*outcome);
    }
    done(std::move(reply));
  };
}
}  // namespace detail

template <class Resp, class Map, class Work, class Convert>
void answer(server::CallHandle call, std::string_view label, Map map, Work work, Convert convert,
            Done<Resp> done, server::BlockingPool& pool) {
  run_blocking(std::move(call), label, std::move(map), std::move(work),
               detail::envelope<Resp>(std::move(convert), std::move(done)), pool);
}

// The same for work done for one account (see run_blocking's ForAccount).
template <class Resp, class Map, class Work, class Convert>
void answer(server::CallHandle call, ForAccount who, std::string_view label, Map map, Work work,
            Convert convert, Done<Resp> done, server::BlockingPool& pool) {
  run_blocking(std::move(call), std::move(who), label, std::move(map), std::move(work),
               detail::envelope<Resp>(std::move(convert), std::move(done)), pool);
}

// A unary route for a method of the shape
// (CallHandle, Req or const Req&, Done<Resp>, BlockingPool&) const, run on
// the process's blocking pool.
template <class Impl, class ReqArg, class Resp>
server::Route method_route(std::shared_ptr<const Impl> impl,
                           void (Impl::*method)(server::CallHandle, ReqArg, Done<Resp>,
                                                server::BlockingPool&) const) {
  using Req = std::remove_cvref_t<ReqArg>;
  return unary<Req, Resp>(
      [impl = std::move(impl), method](server::CallHandle call, Req request, Reply<Resp> reply) {
        ((*impl).*method)(
            std::move(call), std::move(request), [reply](Resp r) { reply.send(r); },
            server::BlockingPool::global());
      });
}

}  // namespace qorin::agent::services
