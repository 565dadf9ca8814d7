/*
 * Serves the site requests. A method that takes fields checks them before any work is handed over
 * and answers a refusal at once; otherwise it passes answer a closure that runs the operation, the
 * mapping for its failures and a builder for the success message. The closures own the checked
 * values they need, so they do not depend on the request, which is only borrowed. Following a log
 * differs: it sends many items, so it uses run_blocking with a sink that writes to the stream.
 */
#include "agent/services/sites/sites_service.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent/rpc/envelope.hpp"
#include "agent/services/sites/site_status.hpp"
#include "agent/services/sites/site_validation.hpp"
#include "agent/services/sites/stream_log_sink.hpp"
#include "agent/services/wire/answer.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "core/validation/web.hpp"
#include "ops/ftps/presented_certificate.hpp"
#include "ops/sites/host_own_names.hpp"
#include "ops/sites/site_operations.hpp"
#include "ops/sites/tail_site_log.hpp"
#include "ops/ssl/ssl_operations.hpp"

namespace qorin::agent::services {
namespace {

namespace sites = qorin::ops::sites;
using core::validation::PhpVersion;

v1::AgentError invalid(std::string message) {
  return rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, std::move(message), "");
}

}  // namespace

void SitesServiceImpl::create_site(server::CallHandle call, const v1::CreateSiteRequest& request,
                                   Done<v1::CreateSiteResponse> done,
                                   server::BlockingPool& pool) const {
  // A new site never starts with a certificate.
  v1::SiteSpec spec;
  *spec.mutable_aliases() = request.aliases();
  // The create request carries these fields itself rather than in a description. Copying them into
  // a SiteSpec lets a new site pass through the same validated_site as the later requests for it.
  spec.set_backend_type(request.backend_type());
  spec.set_php_version(request.php_version());
  spec.set_proxy_upstream(request.proxy_upstream());
  auto input = validated_site(request.account_username(), request.domain(), &spec);
  if (!input) return refuse(std::move(input).error(), done);
  // Compares parsed names, so it has to follow validated_site. The true marks a new site, which
  // may not take the FTPS domain even as its own domain.
  if (auto refused = site_names_refusal(*input, true)) return refuse(std::move(*refused), done);
  // Checked for every backend, even where they are not used.
  auto overrides = validated_overrides(request.overrides());
  if (!overrides) return refuse(std::move(overrides).error(), done);
  // php() is null for the other backends, and their max_children is then not checked. This reads
  // input, so it must stay ahead of the move into the closure.
  if (auto refused = worker_budget_refusal(input->backend.php() != nullptr, request.max_children())) {
    return refuse(std::move(*refused), done);
  }
  // Made in a statement of its own, before the call: the closure moves input away, and the order
  // in which a call's arguments are evaluated is not fixed. The other methods keep the same order.
  ForAccount who{input->account};
  // The captures copy the members one by one instead of taking this, so the closure does not touch
  // the service object when it runs later.
  answer<v1::CreateSiteResponse>(
      std::move(call), std::move(who), labels::kSite, &site_status::to_agent_error,
      [host = host_, php = php_host_, adapter = adapter_, input = std::move(*input),
       overrides = std::move(*overrides), max = request.max_children()] {
        return ops::ssl::create_site_without_leftovers(*host, *php, *adapter, input, max,
                                                       overrides);
      },
      [](const sites::CreatedSite& created) {
        v1::CreateSiteOk ok;
        // The document root is the one part of the result this reply carries.
        ok.set_document_root(created.document_root);
        return ok;
      },
      std::move(done), pool);
}

void SitesServiceImpl::update_site_php_version(server::CallHandle call,
                                               const v1::UpdateSitePhpVersionRequest& request,
                                               Done<v1::UpdateSitePhpVersionResponse> done,
                                               server::BlockingPool& pool) const {
  // A request without a description passes null, which validated_site refuses. Calling
  // request.site() unguarded would yield an empty default message instead, and the absence would
  // be reported as an unknown backend type.
  auto input = validated_site(request.account_username(), request.domain(),
                              request.has_site() ? &request.site() : nullptr);
  if (!input) return refuse(std::move(input).error(), done);
  // The site exists already, so it may keep a domain that FTPS presents; its aliases are still
  // compared.
  if (auto refused = site_names_refusal(*input, false)) return refuse(std::move(*refused), done);
  // The version to switch to is the request's own field, separate from any version inside the
  // description checked above.
  auto version = PhpVersion::parse(request.php_version());
  if (!version) return refuse(invalid(version.error().message()), done);
  auto overrides = validated_overrides(request.overrides());
  if (!overrides) return refuse(std::move(overrides).error(), done);
  // Passed as true whatever backend the description names, since the change is to a PHP version
  // and carries a worker budget.
  if (auto refused = worker_budget_refusal(true, request.max_children())) return refuse(std::move(*refused), done);
  sites::PhpVersionChange change{std::move(*version), std::move(*overrides),
                                 request.max_children(), request.remove_previous_pool()};
  ForAccount who{input->account};
  answer<v1::UpdateSitePhpVersionResponse>(
      std::move(call), std::move(who), labels::kSite, &site_status::to_agent_error,
      [host = host_, php = php_host_, adapter = adapter_, input = std::move(*input),
       change = std::move(change)] {
        return sites::update_site_php_version(*host, *php, *adapter, input, change);
      },
      empty_ok<v1::UpdateSitePhpVersionOk>, std::move(done), pool);
}

void SitesServiceImpl::enable_site(server::CallHandle call, const v1::EnableSiteRequest& request,
                                   Done<v1::EnableSiteResponse> done,
                                   server::BlockingPool& pool) const {
  auto input = validated_site(request.account_username(), request.domain(),
                              request.has_site() ? &request.site() : nullptr);
  if (!input) return refuse(std::move(input).error(), done);
  // Names are checked again on enabling because the host's names may have changed since the site
  // was made: an alias that was free then can be refused now.
  if (auto refused = site_names_refusal(*input, false)) return refuse(std::move(*refused), done);
  ForAccount who{input->account};
  answer<v1::EnableSiteResponse>(
      std::move(call), std::move(who), labels::kSite, &site_status::to_agent_error,
      [host = host_, adapter = adapter_, input = std::move(*input)] {
        return sites::enable_site(*host, *adapter, input);
      },
      empty_ok<v1::EnableSiteOk>, std::move(done), pool);
}

void SitesServiceImpl::disable_site(server::CallHandle call, const v1::DisableSiteRequest& request,
                                    Done<v1::DisableSiteResponse> done,
                                    server::BlockingPool& pool) const {
  // Runs the same checks in the same order as enable_site. Neither operation takes the PHP host,
  // so it is not captured.
  auto input = validated_site(request.account_username(), request.domain(),
                              request.has_site() ? &request.site() : nullptr);
  if (!input) return refuse(std::move(input).error(), done);
  if (auto refused = site_names_refusal(*input, false)) return refuse(std::move(*refused), done);
  ForAccount who{input->account};
  answer<v1::DisableSiteResponse>(
      std::move(call), std::move(who), labels::kSite, &site_status::to_agent_error,
      [host = host_, adapter = adapter_, input = std::move(*input)] {
        return sites::disable_site(*host, *adapter, input);
      },
      empty_ok<v1::DisableSiteOk>, std::move(done), pool);
}

void SitesServiceImpl::delete_site(server::CallHandle call, const v1::DeleteSiteRequest& request,
                                   Done<v1::DeleteSiteResponse> done,
                                   server::BlockingPool& pool) const {
  // Only the account and domain are needed. The refusals that validated_site adds for aliases,
  // backend and the host's own names do not apply, so a site can be deleted without its
  // description being sent again.
  auto identity = validated_identity(request.account_username(), request.domain());
  if (!identity) return refuse(std::move(identity).error(), done);
  // The deletion takes the certificate along with the site, so the domain FTPS presents is read
  // for this request and compared before any work starts.
  if (auto refused =
          ftps_material_refusal(identity->domain, ops::ftps::read_held_ftps_domain())) {
    return refuse(std::move(*refused), done);
  }
  // Empty text leaves this unset, which the operation receives as no retired version. Text that
  // does not parse refuses the whole deletion, so nothing has been removed by then.
  std::optional<PhpVersion> retired;
  if (!request.retired_php_version().empty()) {
    auto version = PhpVersion::parse(request.retired_php_version());
    if (!version) return refuse(invalid(version.error().message()), done);
    retired = std::move(*version);
  }
  // A deleted account's sites stay under its name until they are deleted.
  ForAccount who{identity->account, ForAccount::Check::HostingOrGone};
  answer<v1::DeleteSiteResponse>(
      std::move(call), std::move(who), labels::kSite, &site_status::to_agent_error,
      [host = host_, php = php_host_, adapter = adapter_, identity = std::move(*identity),
       retired = std::move(retired)] {
        return ops::ssl::delete_site_with_certificate(*host, *php, *adapter, identity.account,
                                                      identity.domain, retired);
      },
      empty_ok<v1::DeleteSiteOk>, std::move(done), pool);
}

void SitesServiceImpl::reload_web_server(server::CallHandle call,
                                         const v1::ReloadWebServerRequest&,
                                         Done<v1::ReloadWebServerResponse> done,
                                         server::BlockingPool& pool) const {
  // There are no fields to check and no account concerned, so answer is called without a
  // ForAccount.
  answer<v1::ReloadWebServerResponse>(
      std::move(call), labels::kSite, &site_status::to_agent_error,
      [host = host_, adapter = adapter_] { return sites::reload_web_server(*host, *adapter); },
      empty_ok<v1::ReloadWebServerOk>, std::move(done), pool);
}

void SitesServiceImpl::tail_site_log(server::CallHandle call,
                                     const v1::TailSiteLogRequest& request,
                                     std::shared_ptr<ItemWriter<v1::TailSiteLogResponse>> items,
                                     server::BlockingPool& pool) const {
  // A refusal on a stream is a single error item followed by the end of the stream. Capturing by
  // reference is sound because the lambda is called only before this method returns.
  auto refuse_stream = [&](v1::AgentError error) {
    v1::TailSiteLogResponse item;
    *item.mutable_error() = std::move(error);
    items->write(item);
    items->finish();
  };
  auto identity = validated_identity(request.account_username(), request.domain());
  if (!identity) return refuse_stream(std::move(identity).error());
  // Kind 2 sets error_log further down and kind 1 leaves it false, so another number has to be
  // stopped here or it would be served as kind 1.
  if (request.kind() != 1 && request.kind() != 2) {
    return refuse_stream(invalid("unknown site log kind " + std::to_string(request.kind())));
  }
  // The sink reaches the stream through three callbacks: one tries to write an item and reports
  // the result, one tells whether the caller is still there, and the clock spends its wait on room
  // in the stream. They hold their own copies of items and call, because they are used after this
  // method has returned. A null call counts as not cancelled.
  auto sink = std::make_shared<StreamLogSink>(
      [items](const v1::TailSiteLogResponse& item) { return items->try_write(item); },
      [call] { return !(call && call->cancelled()); },
      std::make_unique<RoomWaitClock>(
          [items](std::chrono::milliseconds step) { (void)items->wait_for_room(step); }));
  ForAccount who{identity->account, ForAccount::Check::Hosting, ForAccount::Share::Follow};
  run_blocking(
      call, std::move(who), labels::kSite, &site_status::to_agent_error,
      [host = host_, identity = std::move(*identity), error_log = request.kind() == 2,
       history = request.history_lines(), sink] {
        // The same host object fills two parameters of the operation, hence the repeated argument.
        return sites::tail_site_log(*host, *host, identity.account, identity.domain, error_log, history,
                                    *sink);
      },
      [sink, items](Outcome<TailEnd> outcome) {
        // The last item, if the outcome calls for one, goes out through the sink before the stream
        // is finished. finish() runs for either kind of outcome, as nothing else ends the stream
        // once the work has been handed over.
        if (auto final_item = tail_terminal(outcome)) sink->terminal(*final_item);
        items->finish();
      },
      pool);
}

void register_sites_service(server::RouteTable& routes,
                            std::shared_ptr<const SitesServiceImpl> impl) {
  // gRPC paths have the form /package.Service/Method, so the prefix and the method names must
  // match the service definition exactly or a call finds no route.
  const std::string prefix = "/qorin.agent.v1.SitesService/";
  routes.add(prefix + "CreateSite", method_route(impl, &SitesServiceImpl::create_site));
  routes.add(prefix + "UpdateSitePhpVersion",
             method_route(impl, &SitesServiceImpl::update_site_php_version));
  routes.add(prefix + "EnableSite", method_route(impl, &SitesServiceImpl::enable_site));
  routes.add(prefix + "DisableSite", method_route(impl, &SitesServiceImpl::disable_site));
  routes.add(prefix + "DeleteSite", method_route(impl, &SitesServiceImpl::delete_site));
  // The writer is moved behind a shared_ptr because the sink's callbacks and the final step all
  // hold it. The request lives only until this lambda returns, which is why tail_site_log copies
  // the fields its work needs.
  routes.add(prefix + "TailSiteLog",
             server_streaming<v1::TailSiteLogRequest, v1::TailSiteLogResponse>(
                 [impl](server::CallHandle call, v1::TailSiteLogRequest request,
                        ItemWriter<v1::TailSiteLogResponse> items) {
                   impl->tail_site_log(
                       std::move(call), request,
                       std::make_shared<ItemWriter<v1::TailSiteLogResponse>>(std::move(items)));
                 },
                 kTailStreamCapacity));
  routes.add(prefix + "ReloadWebServer", method_route(impl, &SitesServiceImpl::reload_web_server));
}

}  // namespace qorin::agent::services
