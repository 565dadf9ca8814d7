/*
 * Builds the error answers that the run_blocking templates hand to `done`, and holds the
 * process-wide function pointers those templates call through. The hosting check is loaded as a
 * task runs, not as it is submitted, so a replacement also reaches tasks still queued. The
 * work-ending pair is used in order: the mark just before the work starts, the answer only if the
 * work returns an error. Work that throws gets the join failure without that question.
 */
#include "agent/services/wire/run_blocking.hpp"

#include <atomic>

namespace qorin::agent::services {

namespace {
std::atomic<HostingCheck> g_hosting_check{&core::privs::AccountIds::resolve_hosting};
// Set once as the daemon registers its services, before any call is served.
std::atomic<std::uint64_t (*)(const core::validation::AccountName&)> g_work_mark{nullptr};
std::atomic<std::optional<v1::AgentError> (*)(const core::validation::AccountName&, std::uint64_t)> g_work_ended{
    nullptr};
}  // namespace

HostingCheck hosting_check() { return g_hosting_check.load(); }

// The exchange installs the new check and keeps the old one in a single step. Nested scopes must
// end in reverse order, since each puts back what it found.
ScopedHostingCheck::ScopedHostingCheck(HostingCheck check)
    : previous_(g_hosting_check.exchange(check)) {}

ScopedHostingCheck::~ScopedHostingCheck() { g_hosting_check.store(previous_); }

v1::AgentError not_a_hosting_account(const core::privs::PrivError& refusal) {
  return rpc::make_agent_error(rpc::AgentErrorCode::HostFailure,
                               "privileged work as the account failed: " + refusal.message());
}

v1::AgentError account_too_busy(const core::validation::AccountName& account) {
  return rpc::make_agent_error(
      rpc::AgentErrorCode::Busy,
      "too many operations are already waiting for account '" + account.str() + "'");
}

v1::AgentError account_follows_full(const core::validation::AccountName& account) {
  return rpc::make_agent_error(rpc::AgentErrorCode::Busy,
                               "too many log tails are open for account '" + account.str() + "'");
}

v1::AgentError host_follows_full() {
  return rpc::make_agent_error(rpc::AgentErrorCode::Busy, "too many log tails are open on this host");
}

void set_work_ending_query(WorkEndingQuery query) {
  g_work_mark.store(query.mark);
  g_work_ended.store(query.ended_since);
}

std::uint64_t work_ending_mark(const core::validation::AccountName& account) {
  const auto mark = g_work_mark.load();
  // Without a query the mark is 0 and work_ending_answer gives nothing, so the work's mapped error
  // stands.
  return mark == nullptr ? 0 : mark(account);
}

std::optional<v1::AgentError> work_ending_answer(const core::validation::AccountName& account, std::uint64_t mark) {
  const auto ended = g_work_ended.load();
  if (ended == nullptr) return std::nullopt;
  return ended(account, mark);
}

v1::AgentError join_failure(std::string_view label, std::string_view error) {
  std::string message = "the ";
  message.append(label).append(" did not finish: ").append(error);
  return rpc::make_agent_error(rpc::AgentErrorCode::HostFailure, std::move(message));
}

std::string describe_escape(std::exception_ptr escaped) {
  // Rethrowing is how the type behind the pointer is reached, so `escaped` must not be null. A
  // std::runtime_error("disk full") gives "the host work raised an exception: disk full".
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return std::string("the host work raised an exception: ") + e.what();
  } catch (...) {
    return "the host work raised an exception of an unknown type";
  }
}

}  // namespace qorin::agent::services
